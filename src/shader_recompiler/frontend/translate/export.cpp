/*
 * Lowers export instructions to writes of IR attributes. EmitExport routes by target number:
 * colour targets and depth have their own paths, and other targets are written component by
 * component. The colour and depth paths first collect up to four optional components, from packed
 * halves or whole registers, so that an absent component leaves its output unwritten rather than
 * zero. Formats, swizzles and number conversions come from the runtime info, so the resulting IR
 * depends on the state the shader is compiled for.
 */
#include "shader_recompiler/frontend/translate/export.h"

#include <bit>

#include "common/assert.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/reinterpret.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

using AmdGpu::ShaderExportFormat;

// Tells how to interpret the two 16-bit halves in each source dword of a compressed export.
// Formats that are not four 16-bit channels end in the unreachable branch.
AmdGpu::NumberFormat NumberFormatCompressed(ShaderExportFormat format) {
    switch (format) {
    case ShaderExportFormat::ABGR_FP16:
        return AmdGpu::NumberFormat::Float;
    case ShaderExportFormat::ABGR_UNORM16:
        return AmdGpu::NumberFormat::Unorm;
    case ShaderExportFormat::ABGR_SNORM16:
        return AmdGpu::NumberFormat::Snorm;
    case ShaderExportFormat::ABGR_UINT16:
        return AmdGpu::NumberFormat::Uint;
    case ShaderExportFormat::ABGR_SINT16:
        return AmdGpu::NumberFormat::Sint;
    default:
        UNREACHABLE_MSG("Unimplemented compressed export format {}", static_cast<u32>(format));
    }
}

// Drops enabled components that the format does not carry. Bit i stands for source register i, so
// AR_32 keeps bits 0 and 3: a full mask 0b1111 becomes 0b1001, and alpha still comes from the
// fourth source.
u8 MaskFromExportFormat(u8 enable_mask, ShaderExportFormat format) {
    switch (format) {
    case ShaderExportFormat::R_32:
        return enable_mask & 0b0001;
    case ShaderExportFormat::GR_32:
        return enable_mask & 0b0011;
    case ShaderExportFormat::AR_32:
        return enable_mask & 0b1001;
    case ShaderExportFormat::ABGR_32:
        return enable_mask;
    default:
        UNREACHABLE_MSG("Unimplemented uncompressed export format {}", static_cast<u32>(format));
    }
}

namespace {

using Components = std::array<std::optional<IR::F32>, 4>;

} // namespace

void Translator::EmitExport(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    // With the valid-mask bit set, pixels whose execution bit is clear are discarded. This comes
    // before the dispatch, so it also holds for an export that goes on to write nothing.
    if (info.hw_stage == HwStage::Fragment && exp.vm) {
        ir->Discard(ir->LogicalNot(ir->GetExec()));
    }
    const u32 target = exp.target;
    // Target numbers are compared directly with attribute values, so the enum must keep the
    // hardware numbering.
    if (target <= static_cast<u32>(IR::Attribute::RenderTarget7)) {
        return ExportRenderTarget(inst);
    }
    if (target == static_cast<u32>(IR::Attribute::Depth)) {
        return ExportDepth(inst);
    }
    ASSERT_MSG(!exp.compr, "Compressed exports only supported for render targets");
    const auto attribute = static_cast<IR::Attribute>(target);
    const bool is_position = attribute >= IR::Attribute::Position0 &&
                             attribute <= IR::Attribute::Position3;
    const bool emulated_primitive = info.sw_stage == SwStage::Vertex &&
                                    runtime_info.sw_info.vertex.tess_emulated_primitive != 0;
    for (u32 i = 0; i < 4; ++i) {
        if (((exp.en >> i) & 1) == 0) {
            continue;
        }
        const IR::F32 value = ir->GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.sources[i].raw));
        // Positions go through ExportPosition, which also receives the vertex state and the
        // emulated primitive flag; other attributes are stored unchanged.
        if (is_position) {
            IR::ExportPosition(*ir, runtime_info.hw_info.vertex, emulated_primitive, attribute, i,
                               value);
        } else {
            ir->SetAttribute(attribute, value, i);
        }
    }
}

// The halves of a compressed export's two source dwords; with high_last false
// the second dword's high half is left out.
static Components UnpackCompressed(IR::IREmitter& ir, const GcnInst& inst,
                                   AmdGpu::NumberFormat format, bool high_last) {
    Components c;
    const auto halves = [&](u32 source) {
        const IR::U32 packed =
            ir.GetVectorReg<IR::U32>(static_cast<IR::VectorReg>(inst.sources[source].raw));
        return ir.Unpack2x16(format, packed);
    };
    // Each packed pair is governed by one enable bit, 0 for the first dword and 2 for the second;
    // bits 1 and 3 are not consulted. An enable mask of 0b0011 therefore yields components 0 and
    // 1.
    if (inst.control.exp.en & 0b0001) {
        const IR::Value pair = halves(0);
        c[0] = IR::F32{ir.CompositeExtract(pair, 0)};
        c[1] = IR::F32{ir.CompositeExtract(pair, 1)};
    }
    if (inst.control.exp.en & 0b0100) {
        const IR::Value pair = halves(1);
        c[2] = IR::F32{ir.CompositeExtract(pair, 0)};
        if (high_last) {
            c[3] = IR::F32{ir.CompositeExtract(pair, 1)};
        }
    }
    return c;
}

// Sources are indexed by component, not packed together: mask 0b1001 reads sources 0 and 3 and
// leaves the middle two empty.
static Components ReadUncompressed(IR::IREmitter& ir, const GcnInst& inst, u8 mask) {
    Components c;
    for (u32 i = 0; i < 4; ++i) {
        if ((mask >> i) & 1) {
            c[i] = ir.GetVectorReg<IR::F32>(static_cast<IR::VectorReg>(inst.sources[i].raw));
        }
    }
    return c;
}

void Translator::ExportRenderTarget(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    const u32 target = exp.target;
    // Recorded before the early return, so a target counts as exported even if no component is
    // written. The dispatch limits target to 7, so the bit fits the byte.
    info.rt_mask |= static_cast<u8>(1u << target);
    const auto& fragment = runtime_info.hw_info.fragment;
    // With dual-source blending, export 1 is the second blend input of target 0, so it takes that
    // buffer's format and swizzle. The attribute written below is still number 1.
    const PsColorBuffer& buffer =
        (fragment.second_source_blend && target == 1) ? fragment.targets[0]
                                                      : fragment.targets[target];
    const auto format = static_cast<ShaderExportFormat>(buffer.export_format);
    if (format == ShaderExportFormat::Zero || exp.en == 0) {
        return;
    }
    const Components c =
        exp.compr ? UnpackCompressed(*ir, inst, NumberFormatCompressed(format), true)
                  : ReadUncompressed(*ir, inst, MaskFromExportFormat(exp.en, format));

    const auto num_format = static_cast<AmdGpu::NumberFormat>(buffer.num_format);
    const auto data_format = static_cast<AmdGpu::DataFormat>(buffer.data_format);
    const bool eight_bit_normalised =
        (num_format == AmdGpu::NumberFormat::Unorm || num_format == AmdGpu::NumberFormat::Snorm ||
         num_format == AmdGpu::NumberFormat::Srgb) &&
        (data_format == AmdGpu::DataFormat::Format8 ||
         data_format == AmdGpu::DataFormat::Format8_8 ||
         data_format == AmdGpu::DataFormat::Format8_8_8_8);
    // This driver rounds 8-bit normalised writes up; a bias below half a step
    // brings them back to the GPU's rounding.
    const bool bias = profile.kosmickrisp_driver && eight_bit_normalised;
    const std::array<AmdGpu::CompSwizzle, 4> selectors{buffer.swizzle.r, buffer.swizzle.g,
                                                       buffer.swizzle.b, buffer.swizzle.a};
    const auto conversion = static_cast<AmdGpu::NumberConversion>(buffer.num_conversion);
    for (u32 i = 0; i < 4; ++i) {
        const u32 selector = static_cast<u32>(selectors[i]);
        // Selectors from 4 up name a source component, so 6 makes output i read c[2]. Lower values
        // name no component, and output i then keeps its own.
        const std::optional<IR::F32>& source = selector < 4 ? c[i] : c[(selector - 4) & 3];
        if (!source) {
            continue;
        }
        IR::F32 value = IR::ApplyWriteNumberConversion(*ir, *source, conversion);
        // Applied after the number conversion, because it has to act on the value that will be
        // rounded.
        if (bias) {
            value = IR::F32{ir->FPSub(value, ir->Imm32(std::bit_cast<f32>(0x37039605u)))};
        }
        ir->SetAttribute(static_cast<IR::Attribute>(target), value, i);
    }
}

void Translator::ExportDepth(const GcnInst& inst) {
    const auto& exp = inst.control.exp;
    if (exp.en == 0) {
        return;
    }
    const auto& fragment = runtime_info.hw_info.fragment;
    const auto format = static_cast<ShaderExportFormat>(fragment.depth_export_format);
    // An uncompressed component must be enabled in the instruction, in the depth export state and
    // in the format. Enable 0b0111 with depth_exports 0b0001 leaves depth alone.
    const Components c =
        exp.compr ? UnpackCompressed(*ir, inst, NumberFormatCompressed(format), false)
                  : ReadUncompressed(*ir, inst,
                                     MaskFromExportFormat(exp.en & fragment.depth_exports & 0xF,
                                                          format));
    // The component's place decides its meaning: depth, stencil reference, sample mask. Each
    // output is a scalar, hence component index 0 in the write below.
    constexpr std::array<IR::Attribute, 4> kOutputs{IR::Attribute::Depth, IR::Attribute::StencilRef,
                                                    IR::Attribute::SampleMask,
                                                    IR::Attribute::Null};
    for (u32 i = 0; i < 4; ++i) {
        if (c[i]) {
            ir->SetAttribute(kOutputs[i], *c[i], 0);
        }
    }
}

} // namespace Shader::Gcn
