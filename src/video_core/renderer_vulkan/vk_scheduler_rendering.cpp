/*
 * Opens and closes rendering passes in the scheduler's command stream. BeginRendering closes the
 * open pass, records a barrier if the next pass shares attachments with the previous one, then
 * records a self-contained closure built from the RenderState. The member flags and render_state
 * change at record time, so they describe what has been recorded, which the recorder thread may
 * not have replayed yet. EndRendering leaves render_state in place, so the next pass can still be
 * compared with one that is already closed.
 */
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Whether a pass that continues on the attachments of the previous one waits
// for that pass's writes. NVIDIA's driver orders them by itself.
bool AttachmentSyncEnabled(const Instance& instance) {
    // Decided on the first call and kept for the whole process, whichever instance is passed
    // later. Just the first character of the variable counts: "0" and "01" turn it off, "1" turns
    // it on, and an unset or empty value leaves the choice to the driver check.
    static const bool enabled = [&instance] {
        const char* value = std::getenv("QUARN_ATTACHMENT_SYNC");
        const bool on = (value != nullptr && value[0] != '\0')
                            ? value[0] != '0'
                            : instance.GetDriverId() != vk::DriverId::eNvidiaProprietary;
        std::printf("GPU: rendering continued on the same attachments waits for their earlier "
                    "writes: %s (QUARN_ATTACHMENT_SYNC)\n",
                    on ? "on" : "off");
        std::fflush(stdout);
        return on;
    }();
    return enabled;
}

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

} // namespace

// Shared means the same view handle, whatever the colour slot: previous views {A, B} and next {B}
// give colour-attachment output.
vk::PipelineStageFlags2 SharedAttachmentStages(const RenderState& previous,
                                               const RenderState& next) {
    vk::PipelineStageFlags2 stages{};
    for (u32 i = 0; i < previous.num_color_attachments; ++i) {
        const vk::ImageView view = previous.color_attachments[i].image_view;
        // Unbound slots hold null views, which would otherwise match each other.
        if (!view) {
            continue;
        }
        for (u32 j = 0; j < next.num_color_attachments; ++j) {
            if (next.color_attachments[j].image_view == view) {
                stages |= Stage::eColorAttachmentOutput;
            }
        }
    }
    // Depth and stencil use one view, so a depth-only pass followed by a stencil-only pass on it
    // still counts as sharing.
    const bool previous_depth = previous.has_depth || previous.has_stencil;
    const bool next_depth = next.has_depth || next.has_stencil;
    if (previous_depth && next_depth && previous.depth_image_view &&
        previous.depth_image_view == next.depth_image_view) {
        // Depth and stencil writes can happen in either test stage, so both bits are set together;
        // AttachmentBarrier relies on that and tests the early one alone.
        stages |= Stage::eEarlyFragmentTests | Stage::eLateFragmentTests;
    }
    return stages;
}

namespace {

vk::MemoryBarrier2 AttachmentBarrier(vk::PipelineStageFlags2 stages) {
    vk::AccessFlags2 src_access{};
    vk::AccessFlags2 dst_access{};
    if (stages & Stage::eColorAttachmentOutput) {
        // The source side lists writes alone; the destination adds reads because loading and
        // blending read the attachment.
        src_access |= Access::eColorAttachmentWrite;
        dst_access |= Access::eColorAttachmentRead | Access::eColorAttachmentWrite;
    }
    if (stages & Stage::eEarlyFragmentTests) {
        src_access |= Access::eDepthStencilAttachmentWrite;
        dst_access |=
            Access::eDepthStencilAttachmentRead | Access::eDepthStencilAttachmentWrite;
    }
    return vk::MemoryBarrier2{
        .srcStageMask = stages,
        .srcAccessMask = src_access,
        .dstStageMask = stages,
        .dstAccessMask = dst_access,
    };
}

// A pass begin that carries its attachment records by value, so that
// recording it is one fixed-size copy; the pointers are set where it runs.
struct BeginRenderingCommand {
    vk::RenderingInfo info;
    std::array<vk::RenderingAttachmentInfo, 8> color_attachments;
    vk::RenderingAttachmentInfo depth_attachment;
    vk::RenderingAttachmentInfo stencil_attachment;

    void operator()(vk::CommandBuffer cmdbuf) {
        // Moving the command into a record chunk leaves these pointers aimed at the object it came
        // from, so they are set again here. For depth and stencil, the old pointer serves merely
        // as a flag that the attachment exists.
        info.pColorAttachments = color_attachments.data();
        if (info.pDepthAttachment != nullptr) {
            info.pDepthAttachment = &depth_attachment;
        }
        if (info.pStencilAttachment != nullptr) {
            info.pStencilAttachment = &stencil_attachment;
        }
        cmdbuf.beginRendering(info);
    }
};

// Needs num_color_attachments to be at most 8, the size of both arrays.
BeginRenderingCommand MakeBeginRendering(const RenderState& state) {
    BeginRenderingCommand command{};
    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        const RenderState::ColorAttachment& color = state.color_attachments[i];
        command.color_attachments[i] = vk::RenderingAttachmentInfo{
            .imageView = color.image_view,
            .imageLayout = color.image_layout,
            .loadOp = color.clear != 0 ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eLoad,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.color = color.clear_value},
        };
    }
    command.info = vk::RenderingInfo{
        .renderArea = {.offset = {0, 0}, .extent = {state.width, state.height}},
        .layerCount = state.num_layers,
        .viewMask = 0,
        .colorAttachmentCount = state.num_color_attachments,
        .pColorAttachments = command.color_attachments.data(),
    };
    if (state.has_depth) {
        // The load op fields hold raw Vulkan enum values, unlike the colour attachments' zero or
        // non-zero clear flag.
        command.depth_attachment = vk::RenderingAttachmentInfo{
            .imageView = state.depth_image_view,
            .imageLayout = state.depth_layout,
            .loadOp = static_cast<vk::AttachmentLoadOp>(state.depth_load_op),
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.depthStencil = {.depth = state.depth_clear}},
        };
        command.info.pDepthAttachment = &command.depth_attachment;
    }
    if (state.has_stencil) {
        command.stencil_attachment = vk::RenderingAttachmentInfo{
            .imageView = state.depth_image_view,
            .imageLayout = state.depth_layout,
            .loadOp = static_cast<vk::AttachmentLoadOp>(state.stencil_load_op),
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.depthStencil = {.stencil = state.stencil_clear}},
        };
        command.info.pStencilAttachment = &command.stencil_attachment;
    }
    return command;
}

} // namespace

void Scheduler::BeginRendering(const RenderState& new_state) {
    // An identical state continues the open pass, so its clears do not run a second time.
    if (is_rendering && render_state == new_state) {
        return;
    }
    // Worked out before render_state is overwritten, but recorded after EndRendering so that the
    // barrier lies between the two passes.
    vk::PipelineStageFlags2 stages{};
    if (render_state_valid && AttachmentSyncEnabled(instance)) {
        stages = SharedAttachmentStages(render_state, new_state);
    }
    EndRendering();
    if (stages) {
        // The barrier is captured by value and the dependency built inside the closure, so its
        // pointer is valid at replay.
        Record([barrier = AttachmentBarrier(stages)](vk::CommandBuffer cmdbuf) {
            const vk::DependencyInfo dependency{
                .memoryBarrierCount = 1,
                .pMemoryBarriers = &barrier,
            };
            cmdbuf.pipelineBarrier2(dependency);
        });
    }
    is_rendering = true;
    render_state_valid = true;
    render_state = new_state;
    Record(MakeBeginRendering(render_state));
}

void Scheduler::EndRendering() {
    if (!is_rendering) {
        return;
    }
    is_rendering = false;
    Record([](vk::CommandBuffer cmdbuf) { cmdbuf.endRendering(); });
    if (pending_breadcrumb != 0) {
        const u64 value = pending_breadcrumb;
        // Zero means nothing is pending. The value is reset before the write, which therefore runs
        // with the pass closed and no breadcrumb outstanding.
        pending_breadcrumb = 0;
        WriteBreadcrumb(value);
    }
}

} // namespace Vulkan
