// Draws and dispatches whose pipeline is known, recorded into the draw
// scheduler.
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"

namespace Vulkan {

void Rasterizer::DrawRecord(const GraphicsPipeline*, const PreparedDraw*, bool, u32) {}

void Rasterizer::DrawIndirectRecord(const GraphicsPipeline*, bool, const IndirectDraw&) {}

void Rasterizer::DispatchRecord(const ComputePipeline*) {}

void Rasterizer::DispatchIndirectRecord(const ComputePipeline*, u64, u32) {}

void Rasterizer::NoteHudDraw(u64, bool) {
    draw->hud_draw = false;
}

} // namespace Vulkan
