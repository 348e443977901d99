// What a draw or dispatch binds and sets before its command: resources,
// the rendering pass, vertex and index buffers and the dynamic state.
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

bool Rasterizer::BindResources(const Pipeline*) {
    return false;
}

RenderState Rasterizer::BeginRendering(const GraphicsPipeline*) {
    return RenderState{};
}

void Rasterizer::ResolveVertexBuffers(const GraphicsPipeline*, const PreparedDraw*) {}

void Rasterizer::EmitVertexBuffers() {}

void Rasterizer::EmitIndexBuffer() {}

void Rasterizer::BindIndexBuffer(u32) {}

void Rasterizer::UpdateDynamicState(const GraphicsPipeline*, bool) const {}

void Rasterizer::MarkPass(const GraphicsPipeline*, const RenderState&) {}

vk::Pipeline Rasterizer::SquarePass(const GraphicsPipeline&) const {
    return {};
}

void Rasterizer::ResetBindings(bool) {
    draw->bound_images.clear();
}

void Rasterizer::StartFrame() {}

void Rasterizer::NoteFrameStart() {}

} // namespace Vulkan
