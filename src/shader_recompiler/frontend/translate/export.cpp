#include "shader_recompiler/frontend/translate/export.h"

#include <bit>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

using AmdGpu::ShaderExportFormat;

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
    if (info.hw_stage == HwStage::Fragment && exp.vm) {
        ir->Discard(ir->LogicalNot(ir->GetExec()));
    }
    const u32 target = exp.target;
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
    info.rt_mask |= static_cast<u8>(1u << target);
    const auto& fragment = runtime_info.hw_info.fragment;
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
    const bool bias = profile.driver_is_28 && eight_bit_normalised;
    const std::array<AmdGpu::CompSwizzle, 4> selectors{buffer.swizzle.r, buffer.swizzle.g,
                                                       buffer.swizzle.b, buffer.swizzle.a};
    const auto conversion = static_cast<AmdGpu::NumberConversion>(buffer.num_conversion);
    for (u32 i = 0; i < 4; ++i) {
        const u32 selector = static_cast<u32>(selectors[i]);
        const std::optional<IR::F32>& source = selector < 4 ? c[i] : c[(selector - 4) & 3];
        if (!source) {
            continue;
        }
        IR::F32 value = IR::ApplyWriteNumberConversion(*ir, *source, conversion);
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
    const Components c =
        exp.compr ? UnpackCompressed(*ir, inst, NumberFormatCompressed(format), false)
                  : ReadUncompressed(*ir, inst,
                                     MaskFromExportFormat(exp.en & fragment.depth_exports & 0xF,
                                                          format));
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

namespace Shader::IR {

F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                               const AmdGpu::NumberConversion& conversion) {
    const auto bits = [&](const U32& integer) { return ir.BitCast<F32, U32>(integer); };
    const auto snorm_nz = [&](f32 scale) {
        const F32 clamped{ir.FPClamp(value, ir.Imm32(-1.0f), ir.Imm32(1.0f))};
        const F32 scaled{ir.FPMul(clamped, ir.Imm32(scale))};
        const F32 encoded{ir.FPDiv(F32{ir.FPSub(scaled, ir.Imm32(1.0f))}, ir.Imm32(2.0f))};
        return bits(U32{ir.ConvertFToS(32, encoded)});
    };
    switch (conversion) {
    case AmdGpu::NumberConversion::None:
        return value;
    case AmdGpu::NumberConversion::UintAsUscaled:
        return bits(U32{ir.ConvertFToU(32, value)});
    case AmdGpu::NumberConversion::SintAsSscaled:
        return bits(U32{ir.ConvertFToS(32, value)});
    case AmdGpu::NumberConversion::UnormAsUbnorm:
        return F32{ir.FPDiv(F32{ir.FPAdd(value, ir.Imm32(1.0f))}, ir.Imm32(2.0f))};
    case AmdGpu::NumberConversion::Sint8AsSnormNz:
        return snorm_nz(255.0f);
    case AmdGpu::NumberConversion::Sint16AsSnormNz:
        return snorm_nz(65535.0f);
    case AmdGpu::NumberConversion::Uint32AsUnorm: {
        // 1.0 scales to 2^32, one past the largest unsigned value: it, and
        // anything the clamp leaves at 1.0, saturates instead of wrapping.
        const F32 clamped{ir.FPClamp(value, ir.Imm32(0.0f), ir.Imm32(1.0f))};
        const U32 scaled{ir.ConvertFToU(32, F32{ir.FPMul(clamped, ir.Imm32(4294967296.0f))})};
        const U1 full = ir.FPGreaterThanEqual(clamped, ir.Imm32(1.0f));
        return bits(U32{ir.Select(full, ir.Imm32(0xFFFFFFFFu), scaled)});
    }
    default:
        UNREACHABLE();
    }
}

namespace {

std::string_view NameOf(Output output) {
    static constexpr std::array<std::string_view, 24> kNames{
        "None",      "PointSize", "EdgeFlag",  "KillFlag",  "GsCutFlag", "RenderTargetIndex",
        "ViewportIndex", "CullDist0", "CullDist1", "CullDist2", "CullDist3", "CullDist4",
        "CullDist5", "CullDist6", "CullDist7", "ClipDist0", "ClipDist1", "ClipDist2",
        "ClipDist3", "ClipDist4", "ClipDist5", "ClipDist6", "ClipDist7", "Undefined"};
    const u32 index = static_cast<u32>(output);
    return index < kNames.size() ? kNames[index] : std::string_view{};
}

} // namespace

template <typename HwRuntimeInfo>
void ExportPosition(IREmitter& ir, const HwRuntimeInfo& runtime_info, bool emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value) {
    if (attribute == Attribute::Position0) {
        return ir.SetAttribute(Attribute::Position0, value, comp);
    }
    const u32 slot = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    const Output output = runtime_info.outputs.at(slot).at(comp);
    if (emulated_primitive && (output == Output::PointSize || output == Output::RenderTargetIndex ||
                               output == Output::ViewportIndex)) {
        LOG_WARNING("Render",
                    "{} is exported in vertex shader but tessellation-based primitive emulation "
                    "is active. Not implemented yet.",
                    NameOf(output));
        return;
    }
    const u32 code = static_cast<u32>(output);
    switch (output) {
    case Output::None:
        LOG_WARNING("Render.Recompiler", "The {} component of {} isn't mapped, skipping",
                    "xyzw"[comp], NameOf(attribute));
        return;
    case Output::PointSize:
        return ir.SetAttribute(Attribute::PointSize, value, 0);
    case Output::RenderTargetIndex:
        return ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
    case Output::ViewportIndex:
        return ir.SetAttribute(Attribute::ViewportIndex, value, 0);
    default:
        break;
    }
    if (output >= Output::CullDist0 && output <= Output::CullDist7) {
        return ir.SetAttribute(Attribute::CullDistance, value, code - 7);
    }
    if (output >= Output::ClipDist0 && output <= Output::ClipDist7) {
        return ir.SetAttribute(Attribute::ClipDistance, value, code - 15);
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", NameOf(output), NameOf(attribute));
}

template void ExportPosition<HwVertexRuntimeInfo>(IREmitter&, const HwVertexRuntimeInfo&, bool,
                                                  Attribute, u32, const F32&);

} // namespace Shader::IR
