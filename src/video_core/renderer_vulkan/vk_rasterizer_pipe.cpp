// The draw pipe's two ends in the rasterizer: packing draws and in-order
// work on the GPU command thread, running them on the draw-pipe thread,
// drains and the predicates that tell the threads apart.
#include "video_core/renderer_vulkan/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

bool Rasterizer::RunInOrder(AmdGpu::InOrderHandler handler, const void* payload,
                            u32 payload_bytes, u64 host_mask_bits) {
    return NullRasterizer::RunInOrder(handler, payload, payload_bytes, host_mask_bits);
}

void Rasterizer::DrainDrawPipe(u32, u32, std::string_view) {}

void Rasterizer::RetireSubmission() {}

bool Rasterizer::UseDrawPipe() const {
    return false;
}

u64 Rasterizer::DrawPipeWritePosition() const {
    return 0;
}

u64 Rasterizer::DrawPipeReadPosition() const {
    return 0;
}

bool Rasterizer::OnDrawPipeThread() const {
    return false;
}

AmdGpu::DrawPreparation* Rasterizer::Preparation() {
    return preparation.get();
}

} // namespace Vulkan
