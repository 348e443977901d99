#include "video_core/renderer_vulkan/upscaling/vk_upscaling.h"

#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {

void InstallUpscaling() {
    UpscalingMakers& makers = Upscaling();
    makers.object_motion = [](const UpscalingContext& context) -> std::unique_ptr<ObjectMotion> {
        return std::make_unique<ObjectMotionImpl>(context.instance, context.scheduler);
    };
}

} // namespace Vulkan
