#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

// What the scheduler uses of subsystems built on top of it. Each later
// subsystem installs its part when the runtime loads; until then the
// scheduler behaves as when that service has nothing to do.

namespace Vulkan {

class Instance;
class Scheduler;

// One face's stencil operations as vkCmdSetStencilOp takes them.
struct StencilOps {
    vk::StencilOp fail_op = vk::StencilOp::eKeep;
    vk::StencilOp pass_op = vk::StencilOp::eKeep;
    vk::StencilOp depth_fail_op = vk::StencilOp::eKeep;
    vk::CompareOp compare_op = vk::CompareOp::eAlways;

    bool operator==(const StencilOps&) const = default;
};

// The dynamic state last recorded into a scheduler's command buffer, one
// dirty bit per item. The rasterizer derives the values of each draw here and
// commits only the items whose bit is set; the scheduler marks every item
// dirty whenever a new command buffer begins, and whoever records dynamic
// state of its own into the command buffer calls Invalidate afterwards.
struct DynamicState {
    // Items in commit order; the value is the item's dirty bit.
    enum Item : u32 {
        kViewports,
        kScissors,
        kDepthTestEnabled,
        kDepthWriteEnabled,
        kDepthCompareOp,
        kDepthBoundsTestEnabled,
        kDepthBounds,
        kDepthBiasEnabled,
        kDepthBias,
        kStencilTestEnabled,
        kStencilFront,
        kStencilFrontReference,
        kStencilFrontWriteMask,
        kStencilFrontCompareMask,
        kStencilBack,
        kStencilBackReference,
        kStencilBackWriteMask,
        kStencilBackCompareMask,
        kPrimitiveRestartEnabled,
        kRasterizerDiscardEnabled,
        kCullMode,
        kFrontFace,
        kBlendConstants,
        kColorWriteMasks,
        kLineWidth,
        kFeedbackLoopAspect,
        kItemCount,
    };
    static constexpr u32 kAllItems = (1u << kItemCount) - 1;
    static constexpr u32 kMaxViewports = 16;

    struct DepthBounds {
        f32 min = 0.0f;
        f32 max = 1.0f;
        bool operator==(const DepthBounds&) const = default;
    };
    struct DepthBias {
        f32 constant_factor = 0.0f;
        f32 clamp = 0.0f;
        f32 slope_factor = 0.0f;
        bool operator==(const DepthBias&) const = default;
    };

    u32 dirty = kAllItems;

    u32 num_viewports = 0;
    std::array<vk::Viewport, kMaxViewports> viewports{};
    u32 num_scissors = 0;
    std::array<vk::Rect2D, kMaxViewports> scissors{};
    bool depth_test_enabled = false;
    bool depth_write_enabled = false;
    vk::CompareOp depth_compare_op = vk::CompareOp::eAlways;
    bool depth_bounds_test_enabled = false;
    DepthBounds depth_bounds{};
    bool depth_bias_enabled = false;
    DepthBias depth_bias{};
    bool stencil_test_enabled = false;
    StencilOps stencil_front{};
    u32 stencil_front_reference = 0;
    u32 stencil_front_write_mask = 0;
    u32 stencil_front_compare_mask = 0;
    StencilOps stencil_back{};
    u32 stencil_back_reference = 0;
    u32 stencil_back_write_mask = 0;
    u32 stencil_back_compare_mask = 0;
    bool primitive_restart_enabled = false;
    bool rasterizer_discard_enabled = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<f32, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, 8> color_write_masks{};
    f32 line_width = 1.0f;
    u8 feedback_loop_aspect = 0;
    // The graphics pipeline the last recorded draw left bound, null when
    // another binding may have come since: a draw of the same pipeline
    // leaves it in place.
    vk::Pipeline graphics_pipeline{};
    // The vertex input last recorded with the vertex-input dynamic state,
    // none when another binding may have come since.
    static constexpr u32 kMaxVertexInputs = 32;
    bool vertex_input_recorded = false;
    u32 num_vertex_bindings = 0;
    u32 num_vertex_attributes = 0;
    std::array<vk::VertexInputBindingDescription2EXT, kMaxVertexInputs> vertex_bindings{};
    std::array<vk::VertexInputAttributeDescription2EXT, kMaxVertexInputs> vertex_attributes{};
    // The index buffer binding last recorded, none when another binding may
    // have come since.
    bool index_buffer_recorded = false;
    vk::Buffer index_buffer{};
    u64 index_offset = 0;
    vk::IndexType index_type = vk::IndexType::eUint16;

    // Replace the lists (at most kMaxViewports entries; more is a caller
    // fault); the item is dirty when the count or any value differs, floats
    // compared with ==.
    void SetViewports(std::span<const vk::Viewport> list);
    void SetScissors(std::span<const vk::Rect2D> list);
    // Whether a draw with this vertex input must record it: it differs from
    // the one last recorded, or none was since the last invalidation. Notes
    // it recorded. At most kMaxVertexInputs of each; more is a caller fault.
    bool RecordsVertexInput(std::span<const vk::VertexInputBindingDescription2EXT> bindings,
                            std::span<const vk::VertexInputAttributeDescription2EXT> attributes);
    // Whether a draw with this index buffer binding must record it: it differs
    // from the one last recorded, or none was since the last invalidation.
    // Notes it recorded.
    bool RecordsIndexBuffer(vk::Buffer buffer, u64 offset, vk::IndexType type);

    // Stores a value, marking the item dirty when it differs (== for floats,
    // so a NaN always counts as a change).
    template <typename T>
    void Set(Item item, T& member, const T& value) {
        if (!(member == value)) {
            member = value;
            dirty |= 1u << item;
        }
    }

    void Invalidate() {
        dirty = kAllItems;
        graphics_pipeline = vk::Pipeline{};
        vertex_input_recorded = false;
        index_buffer_recorded = false;
    }
    bool IsDirty(Item item) const {
        return (dirty & (1u << item)) != 0;
    }

    // Records every dirty item, one Scheduler::Record per command, into the
    // scheduler the getter returns (called once per command). Items gated on
    // another (the compare op on the depth test, the bias values on the bias
    // enable, the stencil items on the stencil test) keep their bit until the
    // gate is on; items the device lacks are dropped, except the feedback
    // loop, which stays dirty.
    template <typename Getter>
    void CommitWith(bool depth_bounds_support, bool color_write_mask_support,
                    bool feedback_loop_support, Getter&& getter) {
        using Callable = std::remove_reference_t<Getter>;
        CommitThrough(
            depth_bounds_support, color_write_mask_support, feedback_loop_support,
            [](void* context) -> Scheduler& { return (*static_cast<Callable*>(context))(); },
            const_cast<void*>(static_cast<const void*>(std::addressof(getter))));
    }

    // The same commit recorded straight into cmd (nothing is recorded for a
    // null cmd, though the bits are cleared as usual), with the device
    // support read from the instance.
    void Commit(const Instance& instance, const vk::CommandBuffer& cmd);

private:
    void CommitThrough(bool depth_bounds_support, bool color_write_mask_support,
                       bool feedback_loop_support, Scheduler& (*get)(void*), void* context);
};

// What the device offers of the optional dynamic state.
struct DynamicStateSupport {
    bool depth_bounds = false;
    bool color_write_mask = false;
    bool feedback_loop = false;

    static DynamicStateSupport Of(const Instance& instance);
};

// The copy pool that guest-memory copies go through (the buffer cache's).
class HostCopyPool {
public:
    virtual ~HostCopyPool() = default;
    // Hands the calling thread's batch of copies to the pool.
    virtual void FlushBatch() = 0;
    // True when the calling thread's batch is empty and nothing is queued.
    virtual bool Idle() = 0;
    // Flushes the batch, then runs the callback once every copy queued so far
    // has finished (on the calling thread at once when none is pending).
    virtual void AfterCopies(std::function<void()> callback) = 0;
    // Flushes the batch and waits for every queued copy.
    virtual void WaitAsync() = 0;
};

// Installs the copy pool; null restores the behaviour of an idle pool.
void InstallHostCopyPool(HostCopyPool* pool);
HostCopyPool* InstalledHostCopyPool();

// The GPU timestamp profiler, when profiling is on.
class TimestampProfiler {
public:
    virtual ~TimestampProfiler() = default;
    // The scheduler whose command buffers the profiler writes into.
    virtual const Scheduler* ProfiledScheduler() const = 0;
    // Whether a label text is stored under the key.
    virtual bool HasLabel(u64 key) const = 0;
    // Stores the label text under the key unless the key is already known.
    virtual void AddLabel(u64 key, const char* text) = 0;
    // The key last passed to WriteTimestamp; 0 before the first.
    virtual u64 LastWrittenKey() const = 0;
    // Records a timestamp with that label into the profiled scheduler.
    virtual void WriteTimestamp(u64 key) = 0;
};

// Null when profiling is off.
void InstallTimestampProfiler(TimestampProfiler* profiler);
TimestampProfiler* InstalledTimestampProfiler();

} // namespace Vulkan
