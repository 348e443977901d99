#pragma once

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
struct Image;
struct ImageViewInfo;
} // namespace VideoCore

namespace Vulkan {

// The render-resolution proxies of the game's scene targets. While they are
// registered, the runtime asks them before an image is used to bring its
// native contents up to date from newer proxies (and to mark the proxies
// stale when the use writes), and the rendering-pass set-up asks which
// targets have proxies and draws a reduced pass into them. Without a
// registered set nothing has a proxy.
class SceneTargets {
public:
    virtual ~SceneTargets() = default;

    virtual void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) = 0;

    // The scene-debug trigger fired for the current frame.
    bool debug_frame = false;

    struct Extent {
        u32 width = 0;
        u32 height = 0;
    };
    // A proxy handed out in place of a guest render target or texture: the
    // layout is the one the proxy is in when the caller's commands run.
    struct ProxyView {
        vk::Image image{};
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        vk::ImageUsageFlags usage{};
    };

    // The size the scene is rasterised at.
    virtual Extent RasterSize() const {
        return {};
    }
    // Changes the raster size: newer proxies are copied back and all proxies
    // dropped. False when the size is unchanged.
    virtual bool SetSize(Extent /*size*/) {
        return false;
    }
    // Whether the image may have a render-resolution proxy.
    virtual bool Eligible(const VideoCore::Image& /*image*/) const {
        return false;
    }
    // Whether the image is a full-size scene target that Eligible accepts.
    virtual bool EligibleScene(const VideoCore::Image& /*image*/) const {
        return false;
    }
    // The proxy's size at the mip level.
    virtual Extent ProxySize(const VideoCore::Image& /*image*/, u32 /*level*/) const {
        return {};
    }
    // The proxy's view for the guest view, moved to attachment use and
    // recorded as written.
    virtual ProxyView Attachment(Common::SlotId /*slot*/,
                                 const VideoCore::ImageViewInfo& /*view*/) {
        return {};
    }
    // The level-0 proxy of the image in the slot for the upscaler's passes,
    // filled when stale, in the general layout for the stage and access.
    virtual ProxyView Read(Common::SlotId /*slot*/, const VideoCore::ImageViewInfo& /*view*/,
                           vk::PipelineStageFlags2 /*stage*/, vk::AccessFlags2 /*access*/) {
        return {};
    }
};

} // namespace Vulkan
