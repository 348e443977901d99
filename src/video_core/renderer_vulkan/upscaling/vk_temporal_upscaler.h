#pragma once

#include <optional>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
struct ImageViewInfo;
}

namespace Vulkan {

// The temporal upscaler as the presenter and the rasterizer see it: whether
// its host output stands in for a display buffer, and what draws and
// dispatches tell it about the frame. The base class is the inert form the
// rasterizer keeps while no upscaling library is installed: it is disabled,
// never stands in and never composites.
class TemporalUpscaler {
public:
    virtual ~TemporalUpscaler() = default;

    bool enabled = false;
    // It draws the final composite itself at a pixel shader.
    bool composites_at_pixel_shader = false;
    // The sub-pixel jitter of the current frame, two floats; 0 for none.
    u64 jitter = 0;
    // The scene is rendered without jitter whatever the jitter offset holds.
    bool no_jitter = false;

    virtual bool OnComposite(u64 /*pixel_hash*/, Common::SlotId /*color0*/) {
        return false;
    }
    virtual void OnDraw(u64 /*vertex_hash*/, Common::SlotId /*color0*/, Common::SlotId /*depth*/,
                bool /*full_viewport*/) {}
    virtual void OnColorTarget(Common::SlotId /*color0*/) {}
    virtual void OnSceneColor(Common::SlotId /*color0*/) {}
    virtual void OnBlendedSceneDraw() {}
    virtual void OnSceneComposite() {}
    virtual void OnDispatch(u64 /*compute_hash*/) {}
    virtual void OnDisplayStorageWrite(u64 /*address*/) {}
    // Texture LOD bias of scene textures while upscaling; none while no
    // upscaler runs.
    virtual f32 SceneMipBias() const {
        return 0.0f;
    }
    // Starts a frame; true when the motion history is to advance twice.
    virtual bool StartFrame() {
        return false;
    }

    // A host image a rendering pass draws into instead of a guest target.
    struct Target {
        vk::ImageView view{};
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        u32 width = 0;
        u32 height = 0;
        // The upscaler's output-size UI layer (or its UI depth).
        u8 output_size = 0;
    };

    // The per-frame state of the UI composition, which a remembered
    // rendering pass depends on.
    struct UiState {
        bool output_layer_active = false;
        bool display_redirect_open = false;
        bool upscaled = false;
        bool depth_redirected = false;
        Common::SlotId ui_color{};
        Common::SlotId ui_depth{};

        bool operator==(const UiState&) const = default;
    };
    UiState ui_state{};

    // What a running upscaler decides per frame; the stand-in answers from
    // these fields: no raster scaling, and no redirect unless one is set.
    bool raster_scaling = false;
    std::optional<Target> color_redirect;
    std::optional<Target> depth_redirect;

    // Whether the scene is rasterised at a size other than the guest's.
    virtual bool RasterScaling() const {
        return raster_scaling;
    }
    // True, with `target` filled, when the pass draws into a host image
    // instead of guest colour target 0.
    virtual bool RedirectColor(Common::SlotId /*slot*/, const VideoCore::ImageViewInfo& /*view*/,
                               Target& target) {
        if (!color_redirect) {
            return false;
        }
        target = *color_redirect;
        return true;
    }
    // The same for the depth target.
    virtual bool RedirectDepth(Common::SlotId /*slot*/, Target& target, bool /*color_redirected*/) {
        if (!depth_redirect) {
            return false;
        }
        target = *depth_redirect;
        return true;
    }

    // True, with `view` and `layout` filled, when a texture binding of the
    // guest image reads a host image instead.
    virtual bool RedirectSampled(Common::SlotId /*slot*/, const VideoCore::ImageViewInfo& /*view*/,
                                 vk::ImageView& /*image_view*/, vk::ImageLayout& /*layout*/) {
        return false;
    }

    struct Display {
        vk::Image image{};
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
    };

    // True, with the host image filled in, when the upscaler's output stands
    // for the display buffer at the address. The image is in the general
    // layout, and whoever reads it leaves it there.
    virtual bool DisplayOverride(VAddr /*address*/, Display& /*display*/) const {
        return false;
    }
};

} // namespace Vulkan
