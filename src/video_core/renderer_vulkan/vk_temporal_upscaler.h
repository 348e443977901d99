#pragma once

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// The temporal upscaler as the presenter and the rasterizer see it: whether
// its host output stands in for a display buffer, and what draws and
// dispatches tell it about the frame. No upscaler runs yet: it is disabled,
// never stands in and never composites.
class TemporalUpscaler {
public:
    bool enabled = false;
    // It draws the final composite itself at a pixel shader.
    bool composites_at_pixel_shader = false;
    // The sub-pixel jitter of the current frame, two floats; 0 for none.
    u64 jitter = 0;

    bool OnComposite(u64 /*pixel_hash*/, Common::SlotId /*color0*/) {
        return false;
    }
    void OnDraw(u64 /*vertex_hash*/, Common::SlotId /*color0*/, Common::SlotId /*depth*/,
                bool /*full_viewport*/) {}
    void OnColorTarget(Common::SlotId /*color0*/) {}
    void OnSceneColor(Common::SlotId /*color0*/) {}
    void OnBlendedSceneDraw() {}
    void OnSceneComposite() {}
    void OnDispatch(u64 /*compute_hash*/) {}
    void OnDisplayStorageWrite(u64 /*address*/) {}
    // Texture LOD bias of scene textures while upscaling; none while no
    // upscaler runs.
    f32 SceneMipBias() const {
        return 0.0f;
    }
    // Starts a frame; true when the motion history is to advance twice.
    bool StartFrame() {
        return false;
    }

    struct Display {
        vk::Image image{};
        u32 width = 0;
        u32 height = 0;
    };

    // True, with the host image filled in, when the upscaler's output stands
    // for the display buffer at the address.
    bool DisplayOverride(VAddr /*address*/, Display& /*display*/) const {
        return false;
    }
};

} // namespace Vulkan
