// The colour and depth targets of the draw being recorded.
#include <bit>

#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"

namespace Vulkan {

// Resolves each target to a cached image and leaves the result in draw. An empty first means the
// target is unused; its second may then still hold an earlier draw's description, so test first
// before reading second.
void Rasterizer::PrepareRenderState(const GraphicsPipeline* pipeline) {
    const AmdGpu::Regs& regs = GuestRegs();
    VideoCore::TextureCache& textures = GetTextureCache();
    using BindingType = VideoCore::TextureCache::BindingType;

    const auto bind = [&](DrawState::Target& target) {
        target.first = textures.FindImage(target.second, false);
        if (!target.first) {
            return;
        }
        // An image past the cap is still used as a target; it is only missing from bound_images.
        if (draw->bound_images.size() < DrawState::kMaxBoundImages) {
            draw->bound_images.push_back(target.first);
        }
        VideoCore::Image& image = textures.GetImage(target.first);
        textures.TouchImage(image);
        // BindTextures reads this mark to choose a layout for an image that is also sampled, so
        // targets have to be resolved before textures.
        image.binding_marks.bound_attachment = 1;
    };

    const u32 mask = pipeline->key.color_output_mask;
    // One past the highest set bit: mask 0b101 has 29 leading zeros and gives 3. Slot 1 is inside
    // that count and is dropped by the mask test below.
    const u32 count = mask == 0 ? 0 : 32 - static_cast<u32>(std::countl_zero(mask));
    const AmdGpu::ColorControl control = regs.GetColorControl();
    const u32 target_mask = regs.reg_array[AmdGpu::Reg::CbTargetMask];
    for (u32 i = 0; i < AmdGpu::Regs::kNumColorBuffers; ++i) {
        DrawState::Target& target = draw->color_targets[i];
        target.first = {};
        if (i >= count) {
            continue;
        }
        const AmdGpu::ColorBuffer buffer = regs.GetColorBuffer(i);
        // Each target owns four bits of target_mask, so target 2 is tested on bits 8 to 11.
        if (static_cast<u32>(control.mode) == 0 || buffer.base_address == 0 ||
            buffer.info.format == 0 || ((target_mask >> (i * 4)) & 0xF) == 0 ||
            (mask & (1u << i)) == 0) {
            continue;
        }
        target.second = {};
        target.second.info = VideoCore::ImageInfo{buffer, ColorHint(i)};
        target.second.view_info = VideoCore::ImageViewInfo{buffer};
        target.second.type = BindingType::RenderTarget;
        bind(target);
    }

    DrawState::Target& depth = draw->depth_target;
    depth.first = {};
    if (GetEffectiveDepthStencilState(regs).enabled == 0) {
        return;
    }
    const AmdGpu::DepthBuffer buffer = regs.GetDepthBuffer();
    const AmdGpu::DepthView view = regs.GetDepthView();
    // The register holds the address in units of 256 bytes. Widening before the shift keeps the
    // top eight bits.
    const u64 htile = u64{regs.reg_array[AmdGpu::Reg::DbHtileDataBase]} << 8;
    depth.second = {};
    depth.second.info = VideoCore::ImageInfo{buffer, view.slice_max + 1u, htile, DepthHint(), false};
    depth.second.view_info = VideoCore::ImageViewInfo{buffer, view, regs.GetDepthControl()};
    depth.second.type = BindingType::DepthTarget;
    bind(depth);
}

} // namespace Vulkan
