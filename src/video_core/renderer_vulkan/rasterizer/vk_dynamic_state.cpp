// The commit of the dynamic state: one command per dirty item, in item order,
// with the gates and the device support deciding what is recorded.
#include <algorithm>
#include <cstring>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"

namespace Vulkan {

namespace {

using Face = vk::StencilFaceFlagBits;
using Item = DynamicState::Item;

// vkCmdSetAttachmentFeedbackLoopEnableEXT, which the headers here predate.
using SetFeedbackLoopEnable = void(VKAPI_PTR*)(VkCommandBuffer, VkImageAspectFlags);

// Looked up by name at run time. The result can be null, for a null device or a driver that does
// not know the name, and the closure that calls it tests for that.
SetFeedbackLoopEnable FeedbackLoopCommand(vk::Device device) {
    if (!device) {
        return nullptr;
    }
    return reinterpret_cast<SetFeedbackLoopEnable>(
        device.getProcAddr("vkCmdSetAttachmentFeedbackLoopEnableEXT"));
}

// The face mask of a pair of stencil items: both faces in one command when
// both changed to the same value.
template <typename T, typename Emit>
void CommitStencilPair(DynamicState& state, Item front_item, const T& front, Item back_item,
                       const T& back, Emit&& emit) {
    // With both items dirty and both references 128, one command covers the two faces; with 128
    // and 64 there are two commands. With only the back dirty, the command names the back alone,
    // even if the values are equal.
    const bool front_dirty = state.IsDirty(front_item);
    const bool back_dirty = state.IsDirty(back_item);
    if (front_dirty && back_dirty && front == back) {
        emit(Face::eFrontAndBack, front);
    } else {
        if (front_dirty) {
            emit(Face::eFront, front);
        }
        if (back_dirty) {
            emit(Face::eBack, back);
        }
    }
    // Emitting does not touch the bits, so both are cleared here, whichever was set.
    state.dirty &= ~((1u << front_item) | (1u << back_item));
}

// Hands each command's closure to `record`, which records or runs it.
template <typename Record>
void CommitItems(DynamicState& state, const DynamicStateSupport& support,
                 SetFeedbackLoopEnable feedback_command, Record&& record) {
    // Tests and clears one dirty bit. Because of this side effect its place in a condition
    // matters: a closed gate written before it leaves the item dirty for a later commit, while a
    // test written after it cannot bring the bit back.
    const auto take = [&state](Item item) {
        if (!state.IsDirty(item)) {
            return false;
        }
        state.dirty &= ~(1u << item);
        return true;
    };
    if (take(Item::kViewports)) {
        // The closures hold copies and no reference to the state, so one that runs after later
        // setters still records what was current at this commit. The whole array is copied, but
        // the command reads just the first count entries.
        record([count = state.num_viewports, list = state.viewports](vk::CommandBuffer cmd) {
            cmd.setViewportWithCount(count, list.data());
        });
    }
    if (take(Item::kScissors)) {
        record([count = state.num_scissors, list = state.scissors](vk::CommandBuffer cmd) {
            cmd.setScissorWithCount(count, list.data());
        });
    }
    if (take(Item::kDepthTestEnabled)) {
        record([on = state.depth_test_enabled](vk::CommandBuffer cmd) {
            cmd.setDepthTestEnable(on);
        });
    }
    if (take(Item::kDepthWriteEnabled)) {
        record([on = state.depth_write_enabled](vk::CommandBuffer cmd) {
            cmd.setDepthWriteEnable(on);
        });
    }
    // The compare operation has no effect while the depth test is off, so the gate comes first and
    // the item waits. If the test is off for ten commits and then enabled, the last operation set
    // is recorded at that commit.
    if (state.depth_test_enabled && take(Item::kDepthCompareOp)) {
        record([op = state.depth_compare_op](vk::CommandBuffer cmd) { cmd.setDepthCompareOp(op); });
    }
    if (take(Item::kDepthBoundsTestEnabled) && support.depth_bounds) {
        record([on = state.depth_bounds_test_enabled](vk::CommandBuffer cmd) {
            cmd.setDepthBoundsTestEnable(on);
        });
    }
    // The order of the three conditions counts: with the bounds test off the range stays dirty;
    // with it on the bit is cleared, and only then does missing support suppress the command.
    if (state.depth_bounds_test_enabled && take(Item::kDepthBounds) && support.depth_bounds) {
        record([bounds = state.depth_bounds](vk::CommandBuffer cmd) {
            cmd.setDepthBounds(bounds.min, bounds.max);
        });
    }
    if (take(Item::kDepthBiasEnabled)) {
        record([on = state.depth_bias_enabled](vk::CommandBuffer cmd) {
            cmd.setDepthBiasEnable(on);
        });
    }
    // A bias changed while biasing is off stays dirty until a commit with it on.
    if (state.depth_bias_enabled && take(Item::kDepthBias)) {
        record([bias = state.depth_bias](vk::CommandBuffer cmd) {
            cmd.setDepthBias(bias.constant_factor, bias.clamp, bias.slope_factor);
        });
    }
    if (take(Item::kStencilTestEnabled)) {
        record([on = state.stencil_test_enabled](vk::CommandBuffer cmd) {
            cmd.setStencilTestEnable(on);
        });
    }
    // While the test is off, all eight stencil items keep their bits, and a later commit with the
    // test on records what changed meanwhile. Each pair is merged on its own: equal operations can
    // go out for both faces while differing references take two commands.
    if (state.stencil_test_enabled) {
        CommitStencilPair(state, Item::kStencilFront, state.stencil_front, Item::kStencilBack,
                          state.stencil_back, [&](Face face, const StencilOps& ops) {
                              record([face, ops](vk::CommandBuffer cmd) {
                                  cmd.setStencilOp(face, ops.fail_op, ops.pass_op,
                                                   ops.depth_fail_op, ops.compare_op);
                              });
                          });
        CommitStencilPair(state, Item::kStencilFrontReference, state.stencil_front_reference,
                          Item::kStencilBackReference, state.stencil_back_reference,
                          [&](Face face, u32 value) {
                              record([face, value](vk::CommandBuffer cmd) {
                                  cmd.setStencilReference(face, value);
                              });
                          });
        CommitStencilPair(state, Item::kStencilFrontWriteMask, state.stencil_front_write_mask,
                          Item::kStencilBackWriteMask, state.stencil_back_write_mask,
                          [&](Face face, u32 value) {
                              record([face, value](vk::CommandBuffer cmd) {
                                  cmd.setStencilWriteMask(face, value);
                              });
                          });
        CommitStencilPair(state, Item::kStencilFrontCompareMask, state.stencil_front_compare_mask,
                          Item::kStencilBackCompareMask, state.stencil_back_compare_mask,
                          [&](Face face, u32 value) {
                              record([face, value](vk::CommandBuffer cmd) {
                                  cmd.setStencilCompareMask(face, value);
                              });
                          });
    }
    if (take(Item::kPrimitiveRestartEnabled)) {
        record([on = state.primitive_restart_enabled](vk::CommandBuffer cmd) {
            cmd.setPrimitiveRestartEnable(on);
        });
    }
    if (take(Item::kRasterizerDiscardEnabled)) {
        record([on = state.rasterizer_discard_enabled](vk::CommandBuffer cmd) {
            cmd.setRasterizerDiscardEnable(on);
        });
    }
    if (take(Item::kCullMode)) {
        record([mode = state.cull_mode](vk::CommandBuffer cmd) { cmd.setCullMode(mode); });
    }
    if (take(Item::kFrontFace)) {
        record([face = state.front_face](vk::CommandBuffer cmd) { cmd.setFrontFace(face); });
    }
    if (take(Item::kBlendConstants)) {
        record([constants = state.blend_constants](vk::CommandBuffer cmd) {
            cmd.setBlendConstants(constants.data());
        });
    }
    // The masks are set as one block from attachment 0 on, so a change to one of them records them
    // all.
    if (take(Item::kColorWriteMasks) && support.color_write_mask) {
        record([masks = state.color_write_masks](vk::CommandBuffer cmd) {
            cmd.setColorWriteMaskEXT(0, static_cast<u32>(masks.size()), masks.data());
        });
    }
    if (take(Item::kLineWidth)) {
        record([width = state.line_width](vk::CommandBuffer cmd) { cmd.setLineWidth(width); });
    }
    if (support.feedback_loop && take(Item::kFeedbackLoopAspect)) {
        record([aspect = state.feedback_loop_aspect, feedback_command](vk::CommandBuffer cmd) {
            // The item is already cleared at this point, so with no command found it is simply
            // left out.
            if (feedback_command != nullptr) {
                feedback_command(cmd, aspect);
            }
        });
    }
}

} // namespace

// The color write mask needs the extension and its own feature bit, since a device may offer
// extended dynamic state 3 without that part of it.
DynamicStateSupport DynamicStateSupport::Of(const Instance& instance) {
    return DynamicStateSupport{
        .depth_bounds = instance.GetCoreFeatures().depthBounds == VK_TRUE,
        .color_write_mask =
            instance.IsExtendedDynamicState3Supported() &&
            instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask == VK_TRUE,
        .feedback_loop = instance.IsAttachmentFeedbackLoopSupported(),
    };
}

// Marks the item dirty only on a change, so a repeated list costs a comparison and no command.
// Entries past the new count keep old values, which is why the counts are compared too: going from
// two viewports to the first one alone is a change.
void DynamicState::SetViewports(std::span<const vk::Viewport> list) {
    ASSERT(list.size() <= kMaxViewports);
    const u32 count = static_cast<u32>(list.size());
    // Compared as floating-point values: 0.0 and -0.0 are equal, and a NaN never equals itself, so
    // a list holding one is marked dirty each time.
    if (count == num_viewports && std::equal(list.begin(), list.end(), viewports.begin())) {
        return;
    }
    std::copy(list.begin(), list.end(), viewports.begin());
    num_viewports = count;
    dirty |= 1u << kViewports;
}

void DynamicState::SetScissors(std::span<const vk::Rect2D> list) {
    ASSERT(list.size() <= kMaxViewports);
    const u32 count = static_cast<u32>(list.size());
    // A rectangle is four 32-bit integers without padding, so comparing bytes gives the same
    // answer as comparing fields.
    if (count == num_scissors &&
        std::memcmp(list.data(), scissors.data(), list.size_bytes()) == 0) {
        return;
    }
    std::copy(list.begin(), list.end(), scissors.begin());
    num_scissors = count;
    dirty |= 1u << kScissors;
}

// Tells the caller whether the vertex input command has to be recorded, and if so stores the lists
// as recorded. No dirty bit is involved: a caller that gets true must record the command, or the
// next equal lists are skipped although the command buffer never received them.
bool DynamicState::RecordsVertexInput(
    std::span<const vk::VertexInputBindingDescription2EXT> bindings,
    std::span<const vk::VertexInputAttributeDescription2EXT> attributes) {
    ASSERT(bindings.size() <= kMaxVertexInputs && attributes.size() <= kMaxVertexInputs);
    // While the flag is unset, even lists equal to the stored ones are recorded, two empty ones
    // included.
    if (vertex_input_recorded && bindings.size() == num_vertex_bindings &&
        attributes.size() == num_vertex_attributes &&
        std::equal(bindings.begin(), bindings.end(), vertex_bindings.begin()) &&
        std::equal(attributes.begin(), attributes.end(), vertex_attributes.begin())) {
        return false;
    }
    std::copy(bindings.begin(), bindings.end(), vertex_bindings.begin());
    std::copy(attributes.begin(), attributes.end(), vertex_attributes.begin());
    num_vertex_bindings = static_cast<u32>(bindings.size());
    num_vertex_attributes = static_cast<u32>(attributes.size());
    vertex_input_recorded = true;
    return true;
}

// Same contract as for the vertex input. Buffer, offset and type must all match; the same buffer
// at another offset is a new bind.
bool DynamicState::RecordsIndexBuffer(vk::Buffer buffer, u64 offset, vk::IndexType type) {
    if (index_buffer_recorded && buffer == index_buffer && offset == index_offset &&
        type == index_type) {
        return false;
    }
    index_buffer = buffer;
    index_offset = offset;
    index_type = type;
    index_buffer_recorded = true;
    return true;
}

void DynamicState::CommitThrough(bool depth_bounds_support, bool color_write_mask_support,
                                 bool feedback_loop_support, Scheduler& (*get)(void*),
                                 void* context) {
    if (dirty == 0) {
        return;
    }
    const DynamicStateSupport support{.depth_bounds = depth_bounds_support,
                                      .color_write_mask = color_write_mask_support,
                                      .feedback_loop = feedback_loop_support};
    // Looked up at most once per commit, and only when the item is both supported and dirty, so
    // other commits do not pay for it.
    SetFeedbackLoopEnable feedback_command = nullptr;
    if (feedback_loop_support && IsDirty(kFeedbackLoopAspect)) {
        feedback_command = FeedbackLoopCommand(get(context).GetInstance().GetDevice());
    }
    CommitItems(*this, support, feedback_command,
                [&](auto&& closure) { get(context).Record(std::move(closure)); });
}

void DynamicState::Commit(const Instance& instance, const vk::CommandBuffer& cmd) {
    if (dirty == 0) {
        return;
    }
    const DynamicStateSupport support = DynamicStateSupport::Of(instance);
    const SetFeedbackLoopEnable feedback_command =
        support.feedback_loop && IsDirty(kFeedbackLoopAspect)
            ? FeedbackLoopCommand(instance.GetDevice())
            : nullptr;
    // Runs each command at once on the given buffer. With a null buffer nothing is recorded, yet
    // the dirty bits are cleared in the same way.
    CommitItems(*this, support, feedback_command, [&](auto&& closure) {
        if (cmd) {
            closure(cmd);
        }
    });
}

} // namespace Vulkan
