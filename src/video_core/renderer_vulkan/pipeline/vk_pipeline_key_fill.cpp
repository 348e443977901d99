/*
 * Derives the register-dependent part of a graphics pipeline key from the GPU's register file, so
 * that draws with the same effective state get the same key. FillFromRegisters clears the key,
 * works out depth, raster and target state and returns a RegisterPass. FillColorOutputs takes that
 * pass and completes blending, write masks and sample counts; num_color_attachments and
 * color_output_mask must be set between the two, as the first does not fill them. State that
 * cannot affect a draw is left at its cleared value. The remaining functions translate vertex
 * formats and turn away draws that cannot be expressed.
 */
#include <algorithm>
#include <atomic>
#include <string_view>

#include <fmt/format.h>

#include "common/in_pieces.h"
#include "common/log.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_key_fill.h"

namespace Vulkan {

namespace {

// Distance in registers between the same register of neighbouring colour targets: kCbColorInfo of
// target 2 is at 0xA31C + 30 = 0xA33A.
constexpr u32 kKeyColorStride = 15;
constexpr u32 kCbColorInfo = 0xA31C;
constexpr u32 kCbColorAttrib = 0xA31D;
constexpr u32 kKeyPrimRectList = 0x11;
constexpr u32 kCompareAlways = 7;
constexpr u32 kCompareNever = 0;

// Extracts a field shifted down to bit 0: KeyBits(0xF0, 4, 3) is 7. The count must stay below 32,
// where the shift would be undefined.
constexpr u32 KeyBits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1u);
}

constexpr bool KeyBit(u32 value, u32 bit) {
    return ((value >> bit) & 1u) != 0;
}

u32 KeyReg(const AmdGpu::Regs& regs, u32 index) {
    return regs.reg_array[index];
}

u32 ColorReg(const AmdGpu::Regs& regs, u32 base, u32 target) {
    return regs.reg_array[base + kKeyColorStride * target];
}

bool DepthPresent(const AmdGpu::Regs& regs) {
    return KeyReg(regs, AmdGpu::Reg::DbZReadBase) != 0 &&
           KeyBits(KeyReg(regs, AmdGpu::Reg::DbZInfo), 0, 2) != 0;
}

bool StencilPresent(const AmdGpu::Regs& regs) {
    return KeyReg(regs, AmdGpu::Reg::DbStencilReadBase) != 0 &&
           KeyBit(KeyReg(regs, AmdGpu::Reg::DbStencilInfo), 0);
}

// A target counts as bound only with an address, a nonzero format and at least one channel enabled
// in its four bits of the target mask. Both passes use this same test, so they agree on which key
// entries are in use.
bool IsTargetBound(const AmdGpu::Regs& regs, u32 target) {
    return ColorReg(regs, AmdGpu::Reg::CbColor0Base, target) != 0 &&
           KeyBits(ColorReg(regs, kCbColorInfo, target), 2, 5) != 0 &&
           KeyBits(KeyReg(regs, AmdGpu::Reg::CbTargetMask), 4 * target, 4) != 0;
}

bool IsTexelFormatNorm(u32 raw_format) {
    return raw_format == 4 || raw_format == 11 || raw_format == 13 || raw_format == 14;
}

u32 RemapDataFormat(u32 raw_format) {
    switch (raw_format) {
    case 7:
        return 6;
    case 18:
        return 17;
    case 8:
        return 9;
    default:
        return raw_format;
    }
}

// Several number types share one result; NumConversion keeps apart those that need different
// handling. Types 2 and 4 both give 4 here, but only type 2 gets conversion 1. Type 0 with raw
// format 4 also gives 4, with conversion 6. The two functions have to be changed together.
u32 RemapNumFormat(u32 number_type, u32 raw_format) {
    switch (number_type) {
    case 0:
        return IsTexelFormatNorm(raw_format) ? 4 : 0;
    case 1:
        return 1;
    case 2:
    case 4:
        return 4;
    case 3:
    case 5:
        return 5;
    case 7:
        return raw_format == 1 ? 4 : 7;
    default:
        return number_type;
    }
}

u32 NumConversion(u32 number_type, u32 raw_format) {
    if (number_type == 0 && IsTexelFormatNorm(raw_format)) {
        return 6;
    }
    if (number_type == 2) {
        return 1;
    }
    if (number_type == 3) {
        return 2;
    }
    return 0;
}

void FillColorTarget(const AmdGpu::Regs& regs, u32 target, ColorTargetKey& entry) {
    const u32 info = ColorReg(regs, kCbColorInfo, target);
    const u32 raw_format = KeyBits(info, 2, 5);
    u32 number_type = KeyBits(info, 8, 3);
    // Replaced before the remapping, so both helpers see 9: it passes through RemapNumFormat
    // unchanged and gets conversion 0.
    if (number_type == 6) {
        number_type = 9;
    }
    const u32 export_format = KeyBits(KeyReg(regs, AmdGpu::Reg::SpiShaderColFormat), 4 * target, 4);
    entry.Set(RemapDataFormat(raw_format), RemapNumFormat(number_type, raw_format),
              NumConversion(number_type, raw_format), export_format);
    // FillColorOutputs reads this swizzle again when it moves the write mask bits.
    const AmdGpu::CompMapping swizzle = regs.GetColorBuffer(target).Swizzle();
    entry.swizzle = {static_cast<u8>(swizzle.r), static_cast<u8>(swizzle.g),
                     static_cast<u8>(swizzle.b), static_cast<u8>(swizzle.a)};
}

// Tells whether a draw may get the extra motion target in slot 7, which FillColorOutputs fills.
// Five bound targets are enough; with the stencil gate on, one will do if depth control bits 0 and
// 2 are both set. With colour output off the count is 0, so the answer is false.
bool MotionCandidate(const AmdGpu::Regs& regs, u32 bound_targets) {
    if (Shader::MotionVectors::positions_address.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    const u32 depth_control = KeyReg(regs, AmdGpu::Reg::DbDepthControl);
    const bool gate = Shader::MotionVectors::stencil_gate.load(std::memory_order_relaxed);
    const bool enough_targets = bound_targets >= 5 || (gate && bound_targets != 0 &&
                                                       KeyBit(depth_control, 0) && KeyBit(depth_control, 2));
    // Slot 7 would be overwritten, so it must have no address or no format. Its target mask bits
    // do not matter here.
    const bool target7_free = ColorReg(regs, AmdGpu::Reg::CbColor0Base, 7) == 0 ||
                              KeyBits(ColorReg(regs, kCbColorInfo, 7), 2, 5) == 0;
    const bool single_sample_depth =
        DepthPresent(regs) && KeyBits(KeyReg(regs, AmdGpu::Reg::DbZInfo), 2, 2) == 0;
    return enough_targets && target7_free && single_sample_depth &&
           !KeyBit(KeyReg(regs, AmdGpu::Reg::PaClClipCntl), 16) &&
           KeyBits(KeyReg(regs, AmdGpu::Reg::VgtPrimitiveType), 0, 5) != kKeyPrimRectList &&
           KeyReg(regs, AmdGpu::Reg::VgtShaderStagesEn) == 0;
}

} // Anonymous namespace

// Reduces the registers to the depth and stencil state that can affect a draw. A test that is
// switched on but can neither reject nor write anything does not make the attachment necessary,
// and leaving it out lets such draws share a key.
EffectiveDepthStencil GetEffectiveDepthStencilState(const AmdGpu::Regs& regs) {
    const u32 control = KeyReg(regs, AmdGpu::Reg::DbDepthControl);
    const bool depth_present = DepthPresent(regs);
    const bool stencil_present = StencilPresent(regs);

    const bool depth_candidate = KeyBit(control, 1) && depth_present;
    const u32 depth_func = KeyBits(control, 4, 3);
    bool depth_write = false;
    bool depth_matters = false;
    if (depth_candidate) {
        depth_write = KeyBit(control, 2);
        // A compare function of 7 passes everything, so without writes it does not need the depth
        // buffer by itself. Bits 30 and 31 of the control register shift this: the first cancels a
        // rejecting compare, the second makes any function but 0 count.
        depth_matters = depth_write || (depth_func != kCompareAlways && !KeyBit(control, 30)) ||
                        (KeyBit(control, 31) && depth_func != kCompareNever);
    }

    const u32 stencil_control = KeyReg(regs, AmdGpu::Reg::DbStencilControl);
    const bool back_enable = KeyBit(control, 7);
    const bool front_writes = KeyBits(KeyReg(regs, AmdGpu::Reg::DbStencilRefMask), 16, 8) != 0 &&
                              KeyBits(stencil_control, 0, 12) != 0;
    const bool back_writes = back_enable &&
                             KeyBits(KeyReg(regs, AmdGpu::Reg::DbStencilRefMaskBf), 16, 8) != 0 &&
                             KeyBits(stencil_control, 12, 12) != 0;
    // The stencil test counts if a face can reject or can write. The back face has a say only when
    // its own enable bit is set.
    const bool stencil_test =
        KeyBit(control, 0) && stencil_present &&
        (KeyBits(control, 8, 3) != kCompareAlways ||
         (back_enable && KeyBits(control, 20, 3) != kCompareAlways) || front_writes || back_writes);

    const u32 render_override = KeyReg(regs, AmdGpu::Reg::DbRenderOverride);
    const bool forced_depth =
        depth_present && KeyBit(render_override, 29) &&
        (KeyBit(render_override, 27) || KeyBit(KeyReg(regs, AmdGpu::Reg::DbRenderControl), 4) ||
         KeyBits(render_override, 19, 2) != 0);
    const bool forced_stencil =
        stencil_present && KeyBit(render_override, 30) && KeyBit(render_override, 28);
    const bool depth_bounds = KeyBit(control, 3) && depth_present;

    const bool enabled = depth_matters || depth_write || forced_depth || forced_stencil ||
                         stencil_test || depth_bounds;
    EffectiveDepthStencil result{};
    result.enabled = enabled;
    // Follows the candidate rather than depth_matters: a test that had no effect on its own stays
    // on when, for example, stencil keeps the attachment enabled.
    result.depth_test = depth_candidate && enabled;
    result.depth_write = depth_write;
    result.depth_bounds = depth_bounds && enabled;
    result.stencil_test = stencil_test;
    return result;
}

namespace KeyFill {

RegisterPass FillFromRegisters(const AmdGpu::Regs& regs, GraphicsPipelineKey& key) {
    // Must come first: many fields below are written only when their state is in use, and the
    // others rely on being cleared.
    Common::ClearInPieces(key);
    RegisterPass pass{};
    pass.depth_stencil = GetEffectiveDepthStencilState(regs);
    const bool enabled = pass.depth_stencil.enabled != 0;

    const u32 z_info = KeyReg(regs, AmdGpu::Reg::DbZInfo);
    // Bits 0-1 take the depth format, bit 2 the stencil format and bit 3 the inverse of override
    // bit 16. Formats 3 and 1 with that bit clear give 3 + 4 + 8 = 15. With depth and stencil not
    // enabled the formats stay 0, so leftover buffers do not split the key.
    u32 depth_flags = 0;
    if (enabled && KeyReg(regs, AmdGpu::Reg::DbZReadBase) != 0) {
        depth_flags |= KeyBits(z_info, 0, 2);
    }
    if (enabled && KeyReg(regs, AmdGpu::Reg::DbStencilReadBase) != 0) {
        depth_flags |= KeyBits(KeyReg(regs, AmdGpu::Reg::DbStencilInfo), 0, 1) << 2;
    }
    if (!KeyBit(KeyReg(regs, AmdGpu::Reg::DbRenderOverride), 16)) {
        depth_flags |= 1u << 3;
    }
    key.depth_flags = depth_flags;

    const u32 mode_cntl = KeyReg(regs, AmdGpu::Reg::PaSuScModeCntl);
    const u32 clip_cntl = KeyReg(regs, AmdGpu::Reg::PaClClipCntl);
    // The mode field is read only when its two enable bits are not both 0; otherwise the value is
    // 2.
    const u32 polygon_mode = KeyBits(mode_cntl, 3, 2) != 0 ? KeyBits(mode_cntl, 5, 2) : 2;
    // Packs the primitive type in bits 0-4, the polygon mode in 5-6 and three flags in 7-9.
    // Primitive type 4 with polygon mode 2 and all tested clip and mode bits clear gives 4 + 64 +
    // 512 = 580.
    u32 raster_flags = KeyBits(KeyReg(regs, AmdGpu::Reg::VgtPrimitiveType), 0, 5);
    raster_flags |= polygon_mode << 5;
    raster_flags |= KeyBits(clip_cntl, 19, 1) << 7;
    raster_flags |= KeyBits(mode_cntl, 19, 1) << 8;
    raster_flags |= u32{!KeyBit(clip_cntl, 26) && !KeyBit(clip_cntl, 27)} << 9;
    key.raster_flags = raster_flags;

    const u32 stages = KeyReg(regs, AmdGpu::Reg::VgtShaderStagesEn);
    // Taken only when stage bit 2 is set, so a leftover patch size does not make different keys
    // for draws without tessellation.
    key.patch_control_points = KeyBit(stages, 2) ? KeyBits(KeyReg(regs, AmdGpu::Reg::VgtLsHsConfig), 8, 6) : 0;
    const u32 color_control = KeyReg(regs, AmdGpu::Reg::CbColorControl);
    key.rop3 = KeyBits(color_control, 16, 8);
    // The register holds the logarithm: 2 means 4 samples. Without an enabled attachment the count
    // is 1. num_samples starts from it and FillColorOutputs may raise it.
    const u8 depth_samples = enabled ? static_cast<u8>(1u << KeyBits(z_info, 2, 2)) : 1;
    key.num_samples = depth_samples;
    key.depth_samples = depth_samples;
    key.cb_shader_mask = KeyReg(regs, AmdGpu::Reg::CbShaderMask);

    pass.color_mode = KeyBits(color_control, 4, 3) != 0;
    if (pass.color_mode) {
        // Counted in a loop of its own, because MotionCandidate needs the final number.
        for (u32 i = 0; i < GraphicsPipelineKey::kMaxTargets; ++i) {
            pass.bound_targets += IsTargetBound(regs, i) ? 1 : 0;
        }
    }
    pass.motion_candidate = MotionCandidate(regs, pass.bound_targets);
    if (pass.color_mode) {
        for (u32 i = 0; i < GraphicsPipelineKey::kMaxTargets; ++i) {
            if (IsTargetBound(regs, i)) {
                FillColorTarget(regs, i, key.color_targets[i]);
            }
        }
    }
    return pass;
}

// Runs after FillFromRegisters on the same key: it reads the swizzles and depth_samples stored
// there. Blend controls, masks and sample counts of targets it skips keep the values they had.
void FillColorOutputs(const AmdGpu::Regs& regs, const RegisterPass& pass, bool motion,
                      MixedSamples mixed, GraphicsPipelineKey& key) {
    u32 counted = 0;
    u8 last_count = 0;
    bool same_counts = true;
    const u32 target_mask = KeyReg(regs, AmdGpu::Reg::CbTargetMask);
    const u32 attachments = std::min<u32>(key.num_color_attachments, GraphicsPipelineKey::kMaxTargets);
    if (pass.color_mode && attachments != 0) {
        for (u32 i = 0; i < attachments; ++i) {
            if (!IsTargetBound(regs, i)) {
                continue;
            }
            ColorTargetKey& entry = key.color_targets[i];
            if (!KeyBit(key.color_output_mask, i)) {
                // The target is bound but the shader does not write it, so its format is dropped
                // and cannot tell two otherwise equal keys apart.
                entry = {};
                continue;
            }
            const u32 blend = KeyReg(regs, AmdGpu::Reg::CbBlend0Control + i);
            if (KeyBit(blend, 30) && !KeyBit(ColorReg(regs, kCbColorInfo, i), 16)) {
                key.blend_controls[i] = blend;
            }
            const u32 nibble = KeyBits(target_mask, 4 * i, 4);
            u32 write_mask = 0;
            for (u32 c = 0; c < 4; ++c) {
                if (!KeyBit(nibble, c)) {
                    continue;
                }
                // Moves each enabled channel to the component its swizzle selects, where 4 to 7
                // stand for bits 0 to 3. Mask 0b0011 with swizzle {6, 5, 4, 7} sets bits 2 and 1,
                // giving 0b0110. A select below 4 names no component, so the channel keeps its own
                // bit.
                const u32 select = entry.swizzle[c];
                write_mask |= select >= 4 ? 1u << (select - 4) : 1u << c;
            }
            key.write_masks[i] = write_mask;
            const u8 count = static_cast<u8>(1u << KeyBits(ColorReg(regs, kCbColorAttrib, i), 15, 2));
            key.color_samples[i] = count;
            key.num_samples = std::max(key.num_samples, count);
            // Comparing neighbours is enough: if no pair differs, all counts are equal and
            // last_count stands for every counted target.
            if (counted != 0 && count != last_count) {
                same_counts = false;
            }
            last_count = count;
            ++counted;
        }
    }

    // Comes after the loop, so the values for slot 7 are not overwritten by it. The target is not
    // included in counted and has no part in the comparison of sample counts.
    if (motion) {
        key.motion_target = 1;
        key.color_output_mask |= 1u << 7;
        key.num_color_attachments = GraphicsPipelineKey::kMaxTargets;
        ColorTargetKey& entry = key.color_targets[7];
        const u32 kept = entry.Field() & ~0x3FFu;
        // Replaces the low ten bits with 14 + (7 << 6) = 462 and keeps the higher ones.
        entry.SetField(kept | 14u | (7u << 6));
        entry.swizzle = {4, 5, 6, 7};
        key.write_masks[7] = 0xF;
        key.color_samples[7] = 1;
    }

    if (counted == 0) {
        return;
    }
    const u8 depth_samples = key.depth_samples;
    // Equal counts are replaced only if they differ from an enabled depth attachment and neither
    // extension allows the mix: 4-sample targets with 1-sample depth all become 1. Unequal counts
    // are replaced unless the AMD extension is there. A motion candidate has single-sample depth,
    // so slot 7 keeps its 1.
    const bool normalise =
        same_counts ? pass.depth_stencil.enabled && last_count != depth_samples &&
                          !mixed.nv_framebuffer_mixed_samples &&
                          !mixed.amd_mixed_attachment_samples
                    : !mixed.amd_mixed_attachment_samples;
    if (normalise) {
        key.color_samples.fill(depth_samples);
        key.num_samples = depth_samples;
    }
}

// From 640 bytes any size up to 16384 passes except 864; from 96 to 639 only multiples of 48 do.
// So 144 passes, 100 does not, and 640 passes without being a multiple.
bool IsMotionPositionBuffer(u32 stride, u32 type, u64 size) {
    if (stride != 16 || type != 0 || size > 16384 || size == 864) {
        return false;
    }
    return size >= 640 || (size >= 96 && size % 48 == 0);
}


// The exchange returns the old value, so of several threads only one logs. Each reason needs a
// flag of its own that outlives the call, hence the static flags in the callers.
void WarnRejected(std::atomic<bool>& warned, std::string_view what) {
    if (!warned.exchange(true, std::memory_order_relaxed)) {
        LOG_WARNING("Render.Vulkan", "Draw skipped: {}", what);
    }
}

// Unlike RemapDataFormat, this leaves format 18 as it is.
u32 VertexDataFormat(u32 raw_format) {
    return raw_format == 7 ? 6 : raw_format == 8 ? 9 : raw_format;
}

// Type 6 becomes 5 here, while colour targets turn it into 9; the other types share the colour
// mapping.
u32 VertexNumberFormat(u32 number_format, u32 raw_format) {
    return number_format == 6 ? 5 : RemapNumFormat(number_format, raw_format);
}

bool TessellationDrawable(const AmdGpu::Regs& regs) {
    // The tessellator has no output topology with bit 7 of VGT_TF_PARAM set.
    if (!KeyBit(KeyReg(regs, AmdGpu::Reg::VgtShaderStagesEn), 2) ||
        !KeyBit(KeyReg(regs, AmdGpu::Reg::VgtTfParam), 7)) {
        return true;
    }
    static std::atomic<bool> warned{false};
    WarnRejected(warned, "tessellation topology with VGT_TF_PARAM bit 7 set");
    return false;
}

} // namespace KeyFill

bool PipelineCache::FetchAttributesFit(const PipelineSelection& selection) {
    // A draw without a fetch shader has nothing to fit, and exactly kMaxAttributes is still
    // accepted. One more would exceed what the key can describe, so false tells the caller to skip
    // the draw.
    if (!selection.fetch_shader ||
        selection.fetch_shader->attributes.size() <= GraphicsPipelineKey::kMaxAttributes) {
        return true;
    }
    static std::atomic<bool> warned{false};
    KeyFill::WarnRejected(warned, fmt::format("the fetch shader has {} vertex attributes, at most {} fit",
                                     selection.fetch_shader->attributes.size(),
                                     GraphicsPipelineKey::kMaxAttributes));
    return false;
}

} // namespace Vulkan
