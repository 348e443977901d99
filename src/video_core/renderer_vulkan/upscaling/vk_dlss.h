#pragma once

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

// The interface through which the renderer would use a DLSS runtime: the
// hooks of instance and device creation, and the feature (the evaluation
// context) the temporal upscaler creates and evaluates each frame. No runtime
// ships with this build: Get() is null and every caller takes its
// not-available path (a DLSS choice falls back to FSR 3.1).
namespace Vulkan::Dlss {

// One image handed to the runtime.
struct Resource {
    vk::Image image;
    vk::ImageView view;
    vk::Format format;
    vk::ImageAspectFlags aspect;
    u32 width;
    u32 height;
};
static_assert(sizeof(Resource) == 32);

// What a feature is made for.
struct FeatureDesc {
    u32 render_width;
    u32 render_height;
    u32 output_width;
    u32 output_height;
    s32 quality; // from QualityForScale
    bool hdr_input;
};
static_assert(sizeof(FeatureDesc) == 24);

// One evaluation.
struct Frame {
    Resource color;
    Resource depth;
    Resource motion;
    Resource output;
    std::array<f32, 2> jitter;
    bool reset;
    f32 frame_time_delta_ms;
    f32 sharpness;
};
static_assert(sizeof(Frame) == 152);

// A runtime's members; each default is the answer of an absent runtime.
class Runtime {
public:
    virtual ~Runtime() = default;
    virtual void AppendInstanceExtensions(std::vector<const char*>& extensions) {}
    virtual void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                        std::vector<const char*>& extensions) {}
    virtual void Initialize(vk::Instance instance, vk::PhysicalDevice physical_device,
                            vk::Device device) {}
    virtual void Shutdown() {}
    virtual bool Available() const {
        return false;
    }
    // Why the runtime is unavailable; empty when there is nothing to say.
    virtual std::string Problem() const {
        return {};
    }
    virtual bool HasFeature(const FeatureDesc& desc) const {
        return false;
    }
    // Records the feature's creation; false when it was not created.
    virtual bool CreateFeature(vk::CommandBuffer cmdbuf, const FeatureDesc& desc) {
        return false;
    }
    // Records one evaluation; false when nothing was recorded.
    virtual bool Evaluate(vk::CommandBuffer cmdbuf, const Frame& frame) {
        return false;
    }
    virtual void ReleaseFeature() {}
};

// The quality level for an output/render width scale: 0 (none) up to
// 4 (ultra performance); 0 for a NaN scale.
s32 QualityForScale(f32 scale);

// The hooks are defined here, in the header, so that the device layer reaches
// them without linking the upscaling library.
inline std::atomic<Runtime*> g_runtime{nullptr};

// The installed runtime, or null when there is none.
inline Runtime* Get() {
    return g_runtime.load(std::memory_order_acquire);
}

// Installs (or, with null, removes) the runtime; set before the instance is built.
inline void Install(Runtime* runtime) {
    g_runtime.store(runtime, std::memory_order_release);
}

} // namespace Vulkan::Dlss
