#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// The temporal upscaler as the presenter sees it: whether its host output
// stands in for a display buffer. Until an upscaler runs it never does.
class TemporalUpscaler {
public:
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
