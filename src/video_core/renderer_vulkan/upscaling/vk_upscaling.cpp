#include "video_core/renderer_vulkan/upscaling/vk_upscaling.h"

#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {

namespace {

// The upscaler draws the scene through the scene targets' proxies; without
// them the rasterizer keeps its inert stand-in.
std::unique_ptr<TemporalUpscaler> MakeTemporalUpscaler(const UpscalingContext& context) {
    if (context.scene_targets == nullptr || context.camera_motion == nullptr) {
        return nullptr;
    }
    return std::make_unique<TemporalUpscalerImpl>(context.instance, context.scheduler,
                                                  context.textures, context.runtime,
                                                  *context.camera_motion, *context.scene_targets);
}

} // namespace

void InstallUpscaling() {
    UpscalingMakers& makers = Upscaling();
    makers.temporal_upscaler = MakeTemporalUpscaler;
}

} // namespace Vulkan
