#pragma once

#include <memory>

#include "common/types.h"

namespace AmdGpu {
class Liverpool;
}
namespace VideoCore {
class BufferCache;
class TextureCache;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class SceneTargets;
class ObjectMotion;
class CameraMotion;
class TemporalUpscaler;

// What the rasterizer hands to the makers of its upscaling and motion parts.
// The parts are made in the order of the fields below; each maker sees the
// parts made before it (null when none was made).
struct UpscalingContext {
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    VideoCore::BufferCache& buffers;
    VideoCore::TextureCache& textures;
    AmdGpu::Liverpool* liverpool;
    SceneTargets* scene_targets = nullptr;
    ObjectMotion* object_motion = nullptr;
    CameraMotion* camera_motion = nullptr;
};

// The makers the upscaling library installs at load time. A maker left empty
// (or one that answers null) leaves the rasterizer its inert stand-in: no
// scene-target proxies, no motion, no upscaler.
struct UpscalingMakers {
    std::unique_ptr<SceneTargets> (*scene_targets)(const UpscalingContext&) = nullptr;
    std::unique_ptr<ObjectMotion> (*object_motion)(const UpscalingContext&) = nullptr;
    std::unique_ptr<CameraMotion> (*camera_motion)(const UpscalingContext&) = nullptr;
    std::unique_ptr<TemporalUpscaler> (*temporal_upscaler)(const UpscalingContext&) = nullptr;
};

// The process's makers; set before a rasterizer is built.
inline UpscalingMakers& Upscaling() {
    static UpscalingMakers makers;
    return makers;
}

} // namespace Vulkan
