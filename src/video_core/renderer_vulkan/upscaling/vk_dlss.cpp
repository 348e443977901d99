#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"

namespace Vulkan::Dlss {

s32 QualityForScale(f32 scale) {
    // Comparisons with NaN are false: a NaN scale falls through to 0.
    if (scale >= 2.9f) {
        return 4;
    }
    if (scale >= 1.95f) {
        return 3;
    }
    if (scale >= 1.65f) {
        return 2;
    }
    if (scale > 1.01f) {
        return 1;
    }
    return 0;
}

} // namespace Vulkan::Dlss
