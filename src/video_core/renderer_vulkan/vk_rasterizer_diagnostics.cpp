// Diagnostics of draw recording: GPU checkpoints, the HUD trace, the mesh
// dump and the frame capture's notes. None changes what is drawn.
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"

namespace Vulkan {

void Rasterizer::TraceHudDraw(const GraphicsPipeline*, bool, u32) {}

void Rasterizer::DumpMesh(const GraphicsPipeline*, bool) {}

void Rasterizer::CheckpointBindings() {}

void Rasterizer::NoteDrawForCapture(const GraphicsPipeline*, bool, u32) {}

void Rasterizer::NoteIndirectDrawForCapture(const GraphicsPipeline*, const IndirectDraw&) {}

} // namespace Vulkan
