// The command processor's draw and dispatch entries and the guest passes
// emulated with transfers instead of drawn.
#include "common/quarn_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// These pointers let a thread work from its own register copies. They start as null on each
// thread, which selects the live state held by liverpool.
thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;
thread_local const AmdGpu::CbDbExtent* Rasterizer::pipe_target_hints = nullptr;

// Returns a reference, so without stage_regs the caller sees later register changes too.
const AmdGpu::Regs& Rasterizer::GuestRegs() const {
    return stage_regs != nullptr ? *stage_regs : liverpool->register_file;
}

// The index must be below kNumColorBuffers: with pipe_target_hints set, the next entry is the
// depth hint.
AmdGpu::CbDbExtent Rasterizer::ColorHint(u32 index) const {
    return pipe_target_hints != nullptr ? pipe_target_hints[index]
                                        : liverpool->color_target_extents[index];
}

// The depth hint is stored directly behind the color hints in the same array.
AmdGpu::CbDbExtent Rasterizer::DepthHint() const {
    return pipe_target_hints != nullptr ? pipe_target_hints[AmdGpu::Regs::kNumColorBuffers]
                                        : liverpool->depth_target_extent;
}

// The draw is counted before it can be dropped, so the statistic covers requests rather than
// recorded draws. The pipe is drained before the pipeline lookup and the recording on this thread.
void Rasterizer::Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) {
    QuarnStats::draws.fetch_add(1, std::memory_order_relaxed);
    // Without the draw pipe every draw is recorded on this thread.
    DrainDrawPipe(260, 2351, "Draw");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline({}, prepared);
    // DrawRecord receives the prepared draw that the cache reports after this lookup, not the one
    // passed in, so nothing may look up another pipeline in between.
    const PreparedDraw* used = pipeline_cache->LastPreparedDraw();
    if (pipeline == nullptr) {
        NoteDroppedDraw();
        return;
    }
    DrawRecord(pipeline, used, is_indexed, index_offset);
}

// Follows the same steps as Draw but has no prepared draw to offer.
void Rasterizer::DrawIndirect(bool is_indexed, VAddr arguments_base, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 vertex_base_register,
                              u16 instance_base_register) {
    QuarnStats::draws.fetch_add(1, std::memory_order_relaxed);
    DrainDrawPipe(260, 0, "DrawIndirect");
    scheduler.PopPendingOperations();
    if (!FilterDraw()) {
        return;
    }
    // The registers that receive the vertex and instance offsets take part in the pipeline lookup,
    // so they must be known before it.
    const DrawIndirectParams params{.vertex_offset_reg = vertex_base_register,
                                    .instance_offset_reg = instance_base_register};
    GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline(params, nullptr);
    if (pipeline == nullptr) {
        NoteDroppedDraw();
        return;
    }
    DrawIndirectRecord(pipeline, is_indexed,
                       IndirectDraw{.address = arguments_base + offset,
                                    .count_address = count_address,
                                    .stride = stride,
                                    .max_count = max_count});
}

// Unlike the draws, a dispatch passes no filter, and one without a pipeline is left out without
// NoteDroppedDraw.
void Rasterizer::DispatchDirect() {
    QuarnStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    DrainDrawPipe(261, 0, "DispatchDirect");
    const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
    if (pipeline == nullptr) {
        return;
    }
    DispatchRecord(pipeline);
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    QuarnStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    DrainDrawPipe(261, 0, "DispatchIndirect");
    const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
    if (pipeline == nullptr) {
        return;
    }
    // As with indirect draws, the recording side gets one final address instead of a base and an
    // offset.
    DispatchIndirectRecord(pipeline, address + offset, size);
}

bool PlausibleTarget(const VideoCore::ImageInfo&, u32, const char*) {
    return true;
}

bool SkippedShader(u64, u64, u64) {
    return false;
}

bool Rasterizer::FilterDrawPasses(const AmdGpu::Regs&) {
    return false;
}

// True lets the draw go on. On false Draw and DrawIndirect return before looking up a pipeline,
// and without NoteDroppedDraw.
bool Rasterizer::FilterDraw() {
    return true;
}

void Rasterizer::EliminateFastClear() {}

void Rasterizer::Resolve() {}

void Rasterizer::DepthStencilCopy(bool, bool) {}

void Rasterizer::NoteDroppedDraw() {}

} // namespace Vulkan
