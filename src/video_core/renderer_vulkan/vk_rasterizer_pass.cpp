// The rendering pass a draw begins or continues, its pass marks and the
// squaring pass of scaled MIN/MAX blends.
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

// Builds the attachment list and render area from the targets already stored in the draw state, so
// those must be filled in first. The area starts at the upper limits and shrinks to the smallest
// attachment, while each attached image is moved to the layout it is drawn in. Besides the
// returned state it updates barrier_needed, and it may replace a colour target's slot.
RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    DrawState& draw_state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    const AmdGpu::Regs& regs = GuestRegs();
    const vk::PhysicalDeviceLimits& limits = scheduler.GetInstance().GetProperties().limits;

    RenderState state{};
    // The sizes are 16-bit, so a larger device limit is capped at 65535 instead of wrapping in the
    // cast.
    state.width = static_cast<u16>(std::min<u32>(limits.maxFramebufferWidth, 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(limits.maxFramebufferHeight, 0xFFFF));
    // Stands for "no attachment has limited the layers yet" and becomes 1 at the end if none did.
    state.num_layers = 0xFFFF;
    const u32 mask = pipeline->key.color_output_mask;
    // Position of the highest set bit plus one, not the number of set bits: mask 0x5 has 29
    // leading zeros and gives 3, so target 2 keeps its index despite the gap at 1.
    state.num_color_attachments = mask == 0 ? 0 : static_cast<u16>(32 - std::countl_zero(mask));
    const auto limit_area = [&state](u32 width, u32 height, u32 layers) {
        // A mip shift can bring a size to 0, as 4 >> 3 does, so width and height count as at least
        // 1.
        state.width = static_cast<u16>(std::min<u32>(state.width, std::max<u32>(width, 1)));
        state.height = static_cast<u16>(std::min<u32>(state.height, std::max<u32>(height, 1)));
        state.num_layers = static_cast<u16>(std::min<u32>(state.num_layers, layers));
    };

    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        DrawState::Target& target = draw_state.color_targets[i];
        if (!target.first) {
            continue;
        }
        VideoCore::Image* image = &textures.GetImage(target.first);
        textures.TouchImage(*image);
        // The stored slot of a relocated image is stale, so the image is found again from its
        // description. The new slot must replace the old one in the target, and the image pointer
        // must be fetched again, because all later steps use them.
        if (image->binding_marks.relocated) {
            image->binding_marks = {};
            target.first = textures.FindImage(target.second, false);
            if (draw_state.bound_images.size() < DrawState::kMaxBoundImages) {
                draw_state.bound_images.push_back(target.first);
            }
            image = &textures.GetImage(target.first);
            textures.TouchImage(*image);
        }
        textures.UpdateImage(target.first);
        // A sample count of 0 in the pipeline key is passed on as one sample.
        runtime.SetBackingSamples(image, std::max<u32>(pipeline->key.color_samples[i], 1), true);
        const VideoCore::ImageView& view = textures.FindRenderTarget(target.first, target.second);
        const VideoCore::SubresourceRange& range = view.info.range;
        vk::ImageLayout layout = vk::ImageLayout::eColorAttachmentOptimal;
        std::optional<VideoCore::SubresourceRange> transit_range = range;
        // The draw also samples this image, so a single layout has to serve both attachment and
        // texture. Without a range the transition is not narrowed to the attached subresources.
        if (image->binding_marks.bound_texture) {
            layout = vk::ImageLayout::eGeneral;
            transit_range.reset();
        }
        // Accumulated with |= so that a later target needing no barrier cannot cancel the need
        // found for an earlier one.
        draw_state.barrier_needed |= runtime.Transit(
            image, layout, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
            transit_range);
        // The image's size is that of level 0, so the attached level's size comes from a shift:
        // 1920 wide at base level 2 gives 480.
        limit_area(image->info.width >> range.base_level, image->info.height >> range.base_level,
                   range.layers);
        state.color_attachments[i] = {
            .image_view = *view.image_view, .image_layout = layout, .clear_value = {}, .clear = 0};
        image->usage.render_target = 1;
    }

    DrawState::Target& depth = draw_state.depth_target;
    if (depth.first) {
        const VideoCore::ImageView& view = textures.FindDepthTarget(depth.first, depth.second);
        VideoCore::Image& image = textures.GetImage(depth.first);
        textures.TouchImage(image);
        const u32 control = regs.reg_array[Reg::DbDepthControl];
        // The view's storage flag tells here whether depth is written, and decides between
        // writable and read-only depth layouts.
        const bool depth_writes = view.info.is_storage;
        vk::ImageLayout layout;
        if (!image.info.props.has_stencil) {
            layout = depth_writes ? vk::ImageLayout::eDepthAttachmentOptimal
                                  : vk::ImageLayout::eDepthReadOnlyOptimal;
        } else if (depth_writes) {
            layout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
        } else {
            // Depth is read-only here, and bit 0 of the depth control decides whether stencil
            // stays writable beside it.
            layout = Bit(control, 0) ? vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal
                                     : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
        }
        draw_state.barrier_needed |=
            runtime.Transit(&image, layout,
                            vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                vk::PipelineStageFlagBits2::eLateFragmentTests,
                            vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                                vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                            view.info.range);
        limit_area(image.info.width, image.info.height, view.info.range.layers);
        state.depth_image_view = *view.image_view;
        state.depth_layout = layout;
        // The view and layout are filled in for any depth target, but depth counts as attached
        // only with a nonzero read address and a nonzero format in the low two bits of DbZInfo.
        state.has_depth =
            regs.reg_array[Reg::DbZReadBase] != 0 && Bits(regs.reg_array[Reg::DbZInfo], 0, 2) != 0;
        // A stencil the host image lacks is not attached.
        state.has_stencil = regs.reg_array[Reg::DbStencilReadBase] != 0 &&
                            Bit(regs.reg_array[Reg::DbStencilInfo], 0) &&
                            image.info.props.has_stencil;
        image.usage.depth_target = 1;
    }
    if (state.num_layers == 0xFFFF) {
        state.num_layers = 1;
    }
    return state;
}

void Rasterizer::MarkPass(const GraphicsPipeline*, const RenderState&) {}

// Returns the pipeline for the squaring pass of a scaled MIN/MAX blend, or a null handle when that
// pass must not run: it is switched off, the pipeline has none, or the draw writes depth or
// stencil.
vk::Pipeline Rasterizer::SquarePass(const GraphicsPipeline& pipeline) const {
    // The variable is read on the first call and the answer kept for the process; only a value
    // starting with '0' turns the pass off.
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_SQUARE_PASS");
        return value == nullptr || value[0] != '0';
    }();
    if (!enabled || !pipeline.squaring_pipeline) {
        return {};
    }
    const AmdGpu::Regs& regs = GuestRegs();
    const u32 control = regs.reg_array[Reg::DbDepthControl];
    // Bit 0 alone counts as a stencil write, while depth needs bits 1 and 2 together and a depth
    // target with address and format. Control 0x2 therefore lets the pass run, and 0x6 with such a
    // target stops it.
    const bool writes_depth_stencil =
        Bit(control, 0) ||
        (Bit(control, 1) && Bit(control, 2) && regs.reg_array[Reg::DbZReadBase] != 0 &&
         Bits(regs.reg_array[Reg::DbZInfo], 0, 2) != 0);
    if (writes_depth_stencil) {
        static std::atomic<bool> warned{false};
        // The exchange returns the previous value, so just one caller logs even when several
        // threads get here together.
        if (!warned.exchange(true)) {
            LOG_WARNING("Render.Vulkan",
                        "Scaled MIN/MAX blend not squared: the draw writes depth or stencil");
        }
        return {};
    }
    return *pipeline.squaring_pipeline;
}

} // namespace Vulkan
