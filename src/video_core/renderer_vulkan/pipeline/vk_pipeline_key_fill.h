#pragma once

#include <atomic>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"

namespace AmdGpu {
struct Regs;
}

// The register side of a graphics key refresh, in the two passes that run
// before and after the draw's stages are resolved.
namespace Vulkan::KeyFill {

// What the first pass found out.
struct RegisterPass {
    EffectiveDepthStencil depth_stencil{};
    // CB_COLOR_CONTROL's colour mode is non-zero.
    bool color_mode = false;
    // Bound colour targets, 0 with colour mode 0.
    u32 bound_targets = 0;
    // The draw may take the object-motion variant.
    bool motion_candidate = false;
};

// Zeroes the key and fills everything the registers alone decide: depth and
// raster flags, patch control points, rop3, sample counts, the shader mask
// and the colour target entries of the bound targets.
RegisterPass FillFromRegisters(const AmdGpu::Regs& regs, GraphicsPipelineKey& key);

struct MixedSamples {
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
};

// Once the stages have set num_color_attachments and color_output_mask:
// blend controls, write masks and sample counts of the written targets, the
// object-motion target, and the sample-count normalisation.
void FillColorOutputs(const AmdGpu::Regs& regs, const RegisterPass& pass, bool motion,
                      MixedSamples mixed, GraphicsPipelineKey& key);

// Logs the warning once per process and kind.
void WarnRejected(std::atomic<bool>& warned, std::string_view what);

// Whether a vertex buffer looks like the position stream of an object whose
// motion is tracked.
bool IsMotionPositionBuffer(u32 stride, u32 type, u64 size);

// A vertex attribute's V# formats as the key records them.
u32 VertexDataFormat(u32 raw_format);
u32 VertexNumberFormat(u32 number_format, u32 raw_format);

// False, with one warning per process, for tessellation state no pipeline
// can take: a tessellator output topology with VGT_TF_PARAM bit 7 set.
bool TessellationDrawable(const AmdGpu::Regs& regs);

} // namespace Vulkan::KeyFill
