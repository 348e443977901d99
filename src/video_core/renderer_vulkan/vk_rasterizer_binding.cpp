// What a draw or dispatch binds: the resources of every stage, and the
// reset of the per-draw binding lists once the draw is recorded.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bit;
using GuestBits::Bits;
using GuestBits::RegFloat;


} // namespace

// The counter is one budget for draws and dispatches and for every limit. Once kMaxBindingReports
// lines have been logged, refusals go on without a message. Relaxed order is enough because only
// the count itself matters.
void RefuseBinding(bool compute, const char* what, u64 count, u64 limit) {
    static std::atomic<u32> reports{0};
    if (reports.fetch_add(1, std::memory_order_relaxed) < kMaxBindingReports) {
        LOG_ERROR("Render.Vulkan", "{} refused: its shaders bind {} {}, more than {}",
                  compute ? "Dispatch" : "Draw", count, what, limit);
    }
}

// Each call spends one report from a budget separate from RefuseBinding's, so call it only when a
// message is about to be logged.
bool TakeGarbageReport() {
    static std::atomic<u32> reports{0};
    return reports.fetch_add(1, std::memory_order_relaxed) < kMaxBindingReports;
}

// Works in two passes: the first adds up what all stages need and checks it against the fixed
// limits, the second fills the lists. Checking first means an oversized draw is turned away before
// anything is bound. On false the lists have been emptied by ForgetBindings and nothing may be
// recorded from them.
bool Rasterizer::BindResources(const Pipeline* pipeline) {
    DrawState& state = *draw;
    state.set_writes.clear();
    state.num_buffer_infos = 0;
    state.num_image_infos = 0;
    state.num_bound_buffers = 0;
    state.textures_refused = false;

    // Graphics stages lie below kComputeStage and compute stages from it upwards, so one loop
    // serves both kinds of pipeline.
    const std::size_t first_stage = pipeline->is_compute ? kComputeStage : 0;
    const std::size_t end_stage = pipeline->is_compute ? kMaxShaderStages : kComputeStage;
    u64 buffers = 0;
    u64 images = 0;
    u64 user_data = 0;
    for (std::size_t stage = first_stage; stage < end_stage; ++stage) {
        const Shader::Info* info = pipeline->stages[stage];
        if (info == nullptr) {
            continue;
        }
        buffers += info->buffers.size();
        for (const Shader::ImageResource& image : info->images) {
            // One image resource may need several descriptors, depending on its sharp, so
            // resources can't simply be counted as buffers are. Samplers are added to the same sum
            // because both share one limit.
            images += ImageDescriptorCount(image, image.GetSharp(*info));
        }
        images += info->samplers.size();
        // Each set bit stands for one user-data register: a mask of 0b1011 adds 3.
        user_data += static_cast<u64>(std::popcount(info->user_data_used));
    }
    // The cast gives null for a compute pipeline, which leaves both vertex figures at 0.
    const auto* graphics = dynamic_cast<const GraphicsPipeline*>(pipeline);
    u64 vertex_inputs = 0;
    u32 highest_location = 0;
    if (graphics != nullptr && graphics->fetch_shader) {
        vertex_inputs = graphics->fetch_shader->attributes.size();
        for (const auto& attribute : graphics->fetch_shader->attributes) {
            highest_location = std::max<u32>(highest_location, attribute.input_index);
        }
    }
    const bool compute = pipeline->is_compute;
    if (buffers > DrawState::kMaxBufferInfos) {
        RefuseBinding(compute, "buffers", buffers, DrawState::kMaxBufferInfos);
    } else if (images > DrawState::kMaxImageInfos) {
        RefuseBinding(compute, "image and sampler descriptors", images, DrawState::kMaxImageInfos);
    } else if (user_data > Shader::PushData::kNumUserData) {
        RefuseBinding(compute, "user-data registers", user_data, Shader::PushData::kNumUserData);
    } else if (vertex_inputs > kMaxVertexInputs || highest_location >= kMaxVertexInputs) {
        // Locations may have gaps, so the count alone is not enough. Two attributes at locations 0
        // and 5 are reported as max(2, 5 + 1) = 6.
        RefuseBinding(compute, "vertex buffers", std::max<u64>(vertex_inputs, highest_location + 1),
               kMaxVertexInputs);
    } else {
        const AmdGpu::Regs& regs = GuestRegs();
        const u32 vte = regs.reg_array[Reg::PaClVteCntl];
        Shader::PushData& push = state.push_data;
        push = {};
        // A transform part whose enable bit is clear falls back to its neutral value, 0 for an
        // offset and 1 for a scale. With vte = 0x5 both scales come from the registers and both
        // offsets are 0.
        push.xoffset = Bit(vte, 1) ? RegFloat(regs, Reg::PaClVportXScale + 1) : 0.0f;
        push.yoffset = Bit(vte, 3) ? RegFloat(regs, Reg::PaClVportXScale + 3) : 0.0f;
        push.xscale = Bit(vte, 0) ? RegFloat(regs, Reg::PaClVportXScale) : 1.0f;
        push.yscale = Bit(vte, 2) ? RegFloat(regs, Reg::PaClVportXScale + 2) : 1.0f;

        // Bindings and write_index live outside the loop so that each stage continues the
        // numbering where the previous one stopped.
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        for (std::size_t stage = first_stage; stage < end_stage; ++stage) {
            const Shader::Info* info = pipeline->stages[stage];
            if (info == nullptr) {
                continue;
            }
            // BindBuffers stores writes by index and does not grow the vector, so room for this
            // stage must exist first.
            state.set_writes.resize(state.set_writes.size() + info->buffers.size() +
                                    info->images.size() + info->samplers.size());
            info->PushUd(bindings, push);
            BindBuffers(*info, nullptr, bindings, push, write_index);
            BindTextures(*info, nullptr, bindings, write_index, state.barrier_needed, false);
            // A refusal can come after earlier stages were bound, so control falls through to
            // ForgetBindings, which drops those too.
            if (state.textures_refused) {
                break;
            }
        }
        if (!state.textures_refused) {
            return true;
        }
    }
    ForgetBindings();
    return false;
}

// Ends both paths: a refused binding comes here directly, a recorded one through ResetBindings. It
// also drops the vertex and index ranges, which BindResources does not reset.
void Rasterizer::ForgetBindings() {
    DrawState& state = *draw;
    state.set_writes.clear();
    state.num_buffer_infos = 0;
    state.num_image_infos = 0;
    state.num_bound_buffers = 0;
    state.num_vertex_ranges = 0;
    state.index_range = {};
    VideoCore::TextureCache& textures = GetTextureCache();
    for (const Common::SlotId slot : state.bound_images) {
        // An image may have left the cache since it was bound, so the slot is checked before its
        // marks are cleared.
        if (textures.HasImage(slot)) {
            textures.GetImage(slot).binding_marks = {};
        }
    }
    state.bound_images.clear();
}

// Reports to the runtime what the draw or dispatch accessed, the counterpart of the
// IsBufferAccessed checks in BindBuffers. This has to come before ForgetBindings, which zeroes the
// counts the loops run on.
void Rasterizer::ResetBindings(bool compute) {
    DrawState& state = *draw;
    const vk::PipelineStageFlags2 stage = compute ? vk::PipelineStageFlagBits2::eComputeShader
                                                  : vk::PipelineStageFlagBits2::eAllGraphics;
    for (u32 i = 0; i < state.num_bound_buffers; ++i) {
        const DrawState::BoundBuffer& bound = state.bound_buffers[i];
        runtime.AccessBuffer(bound.buffer, bound.offset, bound.size, stage,
                             bound.written ? vk::AccessFlagBits2::eShaderStorageRead |
                                                 vk::AccessFlagBits2::eShaderStorageWrite
                                           : vk::AccessFlagBits2::eShaderStorageRead);
    }
    if (!compute) {
        for (u32 i = 0; i < state.num_vertex_ranges; ++i) {
            const DrawState::BoundBuffer& bound = state.vertex_ranges[i];
            runtime.AccessBuffer(bound.buffer, bound.offset, bound.size,
                                 vk::PipelineStageFlagBits2::eVertexAttributeInput,
                                 vk::AccessFlagBits2::eVertexAttributeRead);
        }
        // The index range has no buffer when none was bound, and is then left out.
        if (state.index_range.buffer != nullptr) {
            runtime.AccessBuffer(state.index_range.buffer, state.index_range.offset,
                                 state.index_range.size, vk::PipelineStageFlagBits2::eIndexInput,
                                 vk::AccessFlagBits2::eIndexRead);
        }
    }
    ForgetBindings();
}

// Reads color target 0 from the draw state, so it must run while that state still describes the
// pass concerned.
void Rasterizer::StartFrame() {
    draw->display_pending = false;
    camera_motion.OnDisplayPass(draw->color_targets[0].first);
    upscaler.StartFrame();
    object_motion.StartFrame();
    NoteFrameStart();
}

// A statistic only: the relaxed add orders nothing between threads.
void Rasterizer::NoteFrameStart() {
    QuarnStats::gpu_frames.fetch_add(1, std::memory_order_relaxed);
}

} // namespace Vulkan
