#include "video_core/renderer_vulkan/upscaling/vk_upscaling.h"

#include "video_core/renderer_vulkan/upscaling/vk_scene_targets_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {

namespace {

std::unique_ptr<SceneTargets> MakeSceneTargets(const UpscalingContext& context) {
    return std::make_unique<SceneTargetsImpl>(context.instance, context.scheduler,
                                              context.runtime, context.textures);
}

} // namespace

void InstallUpscaling() {
    UpscalingMakers& makers = Upscaling();
    makers.scene_targets = MakeSceneTargets;
}

} // namespace Vulkan
