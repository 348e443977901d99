#include "video_core/renderer_vulkan/upscaling/vk_upscaling.h"

#include <memory>

#include "video_core/renderer_vulkan/upscaling/vk_camera_motion_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets_impl.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {

namespace {

std::unique_ptr<SceneTargets> MakeSceneTargets(const UpscalingContext& context) {
    return std::make_unique<SceneTargetsImpl>(context.instance, context.scheduler,
                                              context.runtime, context.textures);
}

std::unique_ptr<CameraMotion> MakeCameraMotion(const UpscalingContext& context) {
    auto camera = std::make_unique<CameraMotionImpl>(context.instance, context.scheduler,
                                                     context.textures, context.runtime);
    camera->object_motion = context.object_motion;
    return camera;
}

} // namespace

void InstallUpscaling() {
    UpscalingMakers& makers = Upscaling();
    makers.scene_targets = MakeSceneTargets;
    makers.camera_motion = MakeCameraMotion;
}

} // namespace Vulkan
