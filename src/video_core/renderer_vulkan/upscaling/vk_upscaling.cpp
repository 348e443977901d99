#include "video_core/renderer_vulkan/upscaling/vk_upscaling.h"

#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {

void InstallUpscaling() {
    [[maybe_unused]] UpscalingMakers& makers = Upscaling();
}

} // namespace Vulkan
