#pragma once

#include <array>
#include <cstddef>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// What the merge pass writes into the scene colour.
enum class MergeMode : u32 {
    Upscaled = 0, // the upscaled colour
    Reactive = 1, // the reactive mask in red over the darkened frame
    Motion = 2,   // motion vectors and moving objects over the frame's luma
};

// Push constants of the passes, as the shaders declare them.
struct MergeConstants {
    MergeMode mode;
};
static_assert(sizeof(MergeConstants) == 4);

struct ReactiveConstants {
    f32 scale;
    f32 max_value;
    f32 threshold;
};
static_assert(sizeof(ReactiveConstants) == 12);

struct SharpenConstants {
    f32 strength;
};
static_assert(sizeof(SharpenConstants) == 4);

struct TaaConstants {
    std::array<f32, 2> jitter;
    u32 reset_history;
    u32 mode; // diagnostics level in bits 0-7, variant bits in bits 8-12
    std::array<f32, 4> proj;
    std::array<f32, 4> prev_proj;
    std::array<f32, 4> previous_z;
};
static_assert(sizeof(TaaConstants) == 64);
static_assert(offsetof(TaaConstants, reset_history) == 8);
static_assert(offsetof(TaaConstants, mode) == 12);
static_assert(offsetof(TaaConstants, proj) == 16);
static_assert(offsetof(TaaConstants, prev_proj) == 32);
static_assert(offsetof(TaaConstants, previous_z) == 48);

// The views each pass reads and writes; every image is in the general layout.
struct MergeViews {
    vk::ImageView upscaled; // rgba16f storage
    vk::ImageView scene;    // rgba16f storage, read and written
    vk::ImageView reactive; // r8 storage
    vk::ImageView motion;   // sampled
    vk::ImageView objects;  // sampled
};

struct ReactiveViews {
    vk::ImageView opaque;   // rgba16f storage
    vk::ImageView scene;    // rgba16f storage
    vk::ImageView reactive; // storage, written
};

struct TaaViews {
    vk::ImageView color;        // sampled
    vk::ImageView depth;        // sampled
    vk::ImageView motion;       // sampled
    vk::ImageView history;      // sampled, last frame's next_history
    vk::ImageView result;       // rgba16f storage
    vk::ImageView next_history; // rgba32f storage
    vk::ImageView diagnostic;   // rgba16f storage, written with diagnostics on
};

// The temporal upscaler's own compute passes: merge, reactive mask,
// sharpening (into an HDR or an 8-bit target) and TAA. Each is one pipeline
// with a push-descriptor set and its push constants; the Record functions
// bind, push and dispatch 8x8 groups over the extent given. Barriers around
// the passes are the caller's.
class UpscalerPasses {
public:
    explicit UpscalerPasses(vk::Device device);
    ~UpscalerPasses();
    UpscalerPasses(const UpscalerPasses&) = delete;
    UpscalerPasses& operator=(const UpscalerPasses&) = delete;

    void RecordMerge(vk::CommandBuffer cmdbuf, const MergeViews& views, MergeMode mode,
                     vk::Extent2D extent) const;
    void RecordReactive(vk::CommandBuffer cmdbuf, const ReactiveViews& views,
                        const ReactiveConstants& constants, vk::Extent2D extent) const;
    void RecordSharpen(vk::CommandBuffer cmdbuf, vk::ImageView resolved, vk::ImageView result,
                       bool ldr_target, f32 strength, vk::Extent2D extent) const;
    void RecordTaa(vk::CommandBuffer cmdbuf, const TaaViews& views, const TaaConstants& constants,
                   vk::Extent2D extent) const;

    // A set layout and the pipeline layout over it.
    struct Layout {
        vk::UniqueDescriptorSetLayout set_layout;
        vk::UniquePipelineLayout pipeline_layout;
    };

private:
    Layout merge_layout;
    vk::UniquePipeline merge;
    Layout reactive_layout;
    vk::UniquePipeline reactive;
    Layout sharpen_layout;
    vk::UniquePipeline sharpen;
    vk::UniquePipeline sharpen_ldr;
    Layout taa_layout;
    vk::UniqueSampler taa_sampler;
    vk::UniquePipeline taa;
};

} // namespace Vulkan
