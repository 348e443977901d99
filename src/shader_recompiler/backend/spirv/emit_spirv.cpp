/*
 * Turns a structured shader program into the word stream of one SPIR-V module. EmitSPIRV reserves
 * a label for each block and walks the syntax list, and the opcode switch sends each instruction
 * through templates that convert its arguments to what the matching emitter expects. The entry
 * point, the capabilities and the float modes are then declared from what the shader uses and what
 * the profile supports. Phi operands are filled in last, because they can name values that are
 * emitted after the phi itself. A single EmitContext carries the module through these steps, and
 * label and result ids are also written into the program's own blocks and instructions.
 */
#include "shader_recompiler/backend/spirv/emit_spirv.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/stage_state.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/types.h"

namespace Shader::Backend::SPIRV {

namespace {

using IR::Attribute;

// --- Float-control warnings, each logged once per process.

enum class FloatWarning : u32 {
    // The enumerators index both kFloatWarnings and g_float_warned, so a new one must take the
    // same position in the message table and stay before Count. Fp16DenormPreserve is 4, for
    // example, and picks the fifth message.
    Fp32DenormFlush,
    DenormModesDiffer,
    Fp16DenormFlush,
    Fp64DenormFlush,
    Fp16DenormPreserve,
    Fp64DenormPreserve,
    Fp32RoundToZero,
    RoundingModesDiffer,
    Fp16RoundToZero,
    Fp64RoundToZero,
    Fp32InfNanPreserve,
    Fp16InfNanPreserve,
    Fp64InfNanPreserve,
    Count,
};

// Count fixes the size: one message too many does not compile, but one too few compiles and leaves
// the last entry as an empty string.
constexpr std::array<std::string_view, static_cast<std::size_t>(FloatWarning::Count)>
    kFloatWarnings{
        "Float32 denorm flushing is not supported by the GPU",
        "Float32 and Float16/64 denorm modes are different but the GPU does not support that",
        "Float16 denorm flushing is not supported by the GPU",
        "Float64 denorm flushing is not supported by the GPU",
        "Float16 denorm preserving is not supported by the GPU",
        "Float64 denorm preserving is not supported by the GPU",
        "Float32 rounding to zero is not supported by the GPU",
        "Float32 and Float16/64 rounding modes are different but the GPU does not support that",
        "Float16 rounding to zero is not supported by the GPU",
        "Float64 rounding to zero is not supported by the GPU",
        "Float32 signed zero/inf/nan preserve mode is not supported by the GPU",
        "Float16 signed zero/inf/nan preserve mode is not supported by the GPU",
        "Float64 signed zero/inf/nan preserve mode is not supported by the GPU",
    };

// Shared by all shaders translated in the process, so a warning raised by one shader stays silent
// for the next ones.
std::array<std::once_flag, static_cast<std::size_t>(FloatWarning::Count)> g_float_warned;

// std::call_once keeps this correct when several threads translate shaders at once: one of them
// logs and the others wait for it, then carry on.
void WarnOnce(FloatWarning warning) {
    const auto index = static_cast<std::size_t>(warning);
    std::call_once(g_float_warned[index], [index] {
        LOG_WARNING("Render.Vulkan", "{}", kFloatWarnings[index]);
    });
}

// --- Entry point and execution modes.

void DeclareTessellationEvalModes(EmitContext& ctx, Id main) {
    // Adds three modes to the entry point, one each for the domain, the spacing and the winding,
    // taken from raw register-style numbers. A domain or spacing outside the listed cases stops in
    // UNREACHABLE_MSG.
    const TessEvalState tes = TessEval(ctx.runtime_info);
    switch (tes.tess_type) {
    case 0:
        ctx.AddExecutionMode(main, spv::ExecutionModeIsolines);
        break;
    case 1:
        ctx.AddExecutionMode(main, spv::ExecutionModeTriangles);
        break;
    case 2:
        ctx.AddExecutionMode(main, spv::ExecutionModeQuads);
        break;
    default:
        UNREACHABLE_MSG("Tessellation primitive {}", "");
    }
    switch (tes.partitioning) {
    case 0:
        ctx.AddExecutionMode(main, spv::ExecutionModeSpacingEqual);
        break;
    case 1:
        LOG_WARNING("Render.Vulkan", "Tessellation partitioning Pow2 has no Vulkan equivalent, "
                                     "falling back to SpacingEqual");
        ctx.AddExecutionMode(main, spv::ExecutionModeSpacingEqual);
        break;
    case 2:
        ctx.AddExecutionMode(main, spv::ExecutionModeSpacingFractionalOdd);
        break;
    case 3:
        ctx.AddExecutionMode(main, spv::ExecutionModeSpacingFractionalEven);
        break;
    default:
        UNREACHABLE_MSG("Tessellation spacing {}", "");
    }
    // Topology 3 selects counter-clockwise winding, and any other value, 2 for example, gives
    // clockwise.
    ctx.AddExecutionMode(main, tes.topology == 3 ? spv::ExecutionModeVertexOrderCcw
                                                 : spv::ExecutionModeVertexOrderCw);
}

// Several primitive numbers share one mode because a geometry shader receives separate primitives
// however they were assembled: 2 and 3 both arrive as lines, and 4, 6 and 17 as triangles.
spv::ExecutionMode GetInputPrimitiveType(u32 primitive) {
    switch (primitive) {
    case 1:
        return spv::ExecutionModeInputPoints;
    case 2:
    case 3:
        return spv::ExecutionModeInputLines;
    case 4:
    case 6:
    case 17:
        return spv::ExecutionModeTriangles;
    case 10:
        return spv::ExecutionModeInputLinesAdjacency;
    case 12:
        return spv::ExecutionModeInputTrianglesAdjacency;
    default:
        UNREACHABLE_MSG("Unknown input primitive type {}", primitive);
    }
}

// The numbering differs from that of the input primitives: 1 means a line strip here but points in
// GetInputPrimitiveType, so the two tables can't be merged.
spv::ExecutionMode GetOutputPrimitiveType(u32 primitive) {
    switch (primitive) {
    case 0:
        return spv::ExecutionModeOutputPoints;
    case 1:
        return spv::ExecutionModeOutputLineStrip;
    case 2:
        return spv::ExecutionModeOutputTriangleStrip;
    default:
        UNREACHABLE_MSG("Unknown output primitive type {}", primitive);
    }
}

// Each stage sets its execution model and adds the modes that go with it. The entry point itself
// is added after the switch, once the model is known, with the interface list as it stands at that
// moment.
void DefineEntryPoint(EmitContext& ctx, Id main) {
    const Info& info = ctx.info;
    spv::ExecutionModel model{};
    switch (ctx.sw_stage) {
    case SwStage::Fragment:
        model = spv::ExecutionModelFragment;
        ctx.AddExecutionMode(main, ctx.profile.lower_left_origin != 0
                                       ? spv::ExecutionModeOriginLowerLeft
                                       : spv::ExecutionModeOriginUpperLeft);
        if (info.discard) {
            ctx.AddCapability(spv::CapabilityDemoteToHelperInvocation);
        }
        // SPIR-V requires this mode when a fragment shader writes its depth; otherwise the
        // fixed-function depth would be assumed.
        if (WritesAttribute(info, Attribute::Depth)) {
            ctx.AddExecutionMode(main, spv::ExecutionModeDepthReplacing);
        }
        break;
    case SwStage::TessellationControl:
        model = spv::ExecutionModelTessellationControl;
        ctx.AddCapability(spv::CapabilityTessellation);
        ctx.AddExecutionMode(main, spv::ExecutionModeOutputVertices,
                             {TessControl(ctx.runtime_info).OutputControlPoints()});
        break;
    case SwStage::TessellationEval:
        model = spv::ExecutionModelTessellationEvaluation;
        DeclareTessellationEvalModes(ctx, main);
        break;
    case SwStage::Vertex:
        model = spv::ExecutionModelVertex;
        break;
    case SwStage::Geometry: {
        model = spv::ExecutionModelGeometry;
        const auto& geometry = ctx.runtime_info.hw_info.geometry;
        ctx.AddExecutionMode(main, GetInputPrimitiveType(geometry.in_primitive));
        // The first output primitive entry decides the mode for the whole shader, since an entry
        // point can have one output primitive mode.
        ctx.AddExecutionMode(main, GetOutputPrimitiveType(geometry.out_primitive[0]));
        ctx.AddExecutionMode(main, spv::ExecutionModeOutputVertices, {geometry.output_vertices});
        ctx.AddExecutionMode(main, spv::ExecutionModeInvocations, {geometry.num_invocations});
        break;
    }
    case SwStage::Compute: {
        model = spv::ExecutionModelGLCompute;
        const auto& size = ctx.runtime_info.hw_info.compute.workgroup_size;
        // The split divides the x size alone. A 64x1x1 group with a split of 2 is declared as
        // 32x1x1. The division is integral, so x has to be a multiple of the split for the
        // invocations to add up to the original group.
        ctx.AddExecutionMode(main, spv::ExecutionModeLocalSize,
                             {size[0] / ctx.workgroup_split, size[1], size[2]});
        break;
    }
    default:
        UNREACHABLE_MSG("Stage {}", static_cast<u32>(info.hw_stage));
    }
    ctx.AddEntryPoint(model, main, "main", ctx.interfaces);
}

// Derives capabilities and extensions from what the shader uses, limited by the profile where
// support is optional. The fixed list at the top is requested for each shader; the rest depends on
// the usage flags, the attributes and the stage.
void SetupCapabilities(EmitContext& ctx) {
    const Info& info = ctx.info;
    const Profile& profile = ctx.profile;
    for (const spv::Capability capability :
         {spv::CapabilityImage1D, spv::CapabilitySampled1D, spv::CapabilityImageQuery,
          spv::CapabilityInt8, spv::CapabilityInt16, spv::CapabilityInt64,
          spv::CapabilityStorageBuffer8BitAccess, spv::CapabilityStorageBuffer16BitAccess}) {
        ctx.AddCapability(capability);
    }
    if (info.f16_ops) {
        ctx.AddCapability(spv::CapabilityFloat16);
    }
    if (info.f64_ops) {
        ctx.AddCapability(spv::CapabilityFloat64);
    }
    if (info.image_write) {
        // The two WithoutFormat capabilities allow storage images to be read and written when
        // their image type declares no format.
        ctx.AddCapability(spv::CapabilityStorageImageExtendedFormats);
        ctx.AddCapability(spv::CapabilityStorageImageReadWithoutFormat);
        ctx.AddCapability(spv::CapabilityStorageImageWriteWithoutFormat);
        if (profile.support_image_load_store_lod) {
            ctx.AddExtension("SPV_AMD_shader_image_load_store_lod");
            ctx.AddCapability(spv::CapabilityImageReadWriteLodAMD);
        }
    }
    if (info.image_gather) {
        ctx.AddCapability(spv::CapabilityImageGatherExtended);
    }
    if (info.image_query) {
        ctx.AddCapability(spv::CapabilityImageQuery);
    }
    // One capability covers images and buffers alike, so it is enough that one kind is both used
    // and supported. Use without support declares nothing here.
    if ((info.image_float_minmax && profile.support_image_fp32_atomic_min_max) ||
        (info.buffer_float_minmax && profile.support_buffer_fp32_atomic_min_max)) {
        ctx.AddExtension("SPV_EXT_shader_atomic_float_min_max");
        ctx.AddCapability(spv::CapabilityAtomicFloat32MinMaxEXT);
    }
    if (info.lane_id) {
        ctx.AddCapability(spv::CapabilityGroupNonUniform);
    }
    if (info.quad_broadcast) {
        ctx.AddCapability(spv::CapabilityGroupNonUniformQuad);
    }
    if (info.group_shuffle) {
        ctx.AddCapability(spv::CapabilityGroupNonUniformShuffle);
    }
    // The SubgroupLtMask built-in belongs to the ballot capability, so reading it needs the
    // declaration even when the shader has no ballot operation.
    if (info.group_ballot || ReadsFirstComponent(info, Attribute::SubgroupLtMask)) {
        ctx.AddCapability(spv::CapabilityGroupNonUniformBallot);
    }
    // Lack of clock support is logged and translation goes on, unlike the 64-bit atomics further
    // down, which assert.
    if (info.shader_clock) {
        if (profile.support_subgroup_clock) {
            ctx.AddExtension("SPV_KHR_shader_clock");
            ctx.AddCapability(spv::CapabilityShaderClockKHR);
        } else {
            LOG_WARNING("Render.Recompiler",
                        "Shader requires support for ShaderClockKHR capability that your Vulkan "
                        "instance does not advertise. Results may vary");
        }
    }
    if (ctx.sw_stage == SwStage::Geometry) {
        ctx.AddCapability(spv::CapabilityGeometry);
    } else if (ctx.sw_stage == SwStage::Vertex) {
        ctx.AddExtension("SPV_KHR_shader_draw_parameters");
        ctx.AddCapability(spv::CapabilityDrawParameters);
    }
    // This test looks at the hardware stage, while the stage tests before and after it look at the
    // software stage.
    if (ctx.hw_stage == HwStage::Fragment) {
        // The AMD extension wins when both are supported, and the KHR barycentric path is the
        // fallback. At most one of the two extensions is therefore declared.
        const bool amd_vertex = profile.support_explicit_vertex_parameter != 0;
        const bool khr_barycentric = !amd_vertex && profile.support_fragment_barycentric;
        if (amd_vertex) {
            ctx.AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
        } else if (khr_barycentric) {
            ctx.AddExtension("SPV_KHR_fragment_shader_barycentric");
            ctx.AddCapability(spv::CapabilityFragmentBarycentricKHR);
            ctx.AddCapability(spv::CapabilityInterpolationFunction);
        }
        const u32 input_address = ctx.runtime_info.hw_info.fragment.input_address;
        // Sample rate shading is requested when any one of three conditions holds. The mask 0x11
        // tests bits 0 and 4 of the input address: 0x10 passes and 0x02 does not. The smooth
        // sample barycentric counts on the KHR path alone.
        if (ReadsFirstComponent(info, Attribute::SampleIndex) || (input_address & 0x11) != 0 ||
            (khr_barycentric && ReadsFirstComponent(info, Attribute::BaryCoordSmoothSample))) {
            ctx.AddCapability(spv::CapabilitySampleRateShading);
        }
        // Reading the layer in a fragment shader needs a capability that provides the Layer
        // built-in, and Geometry is one of them, although this is not a geometry stage.
        if (ReadsAttribute(info, Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::CapabilityGeometry);
        }
        if (WritesFirstComponent(info, Attribute::StencilRef) &&
            profile.support_stencil_export) {
            ctx.AddExtension("SPV_EXT_shader_stencil_export");
            ctx.AddCapability(spv::CapabilityStencilExportEXT);
        }
    }
    // Stages ahead of the geometry stage need dedicated capabilities to write the layer or the
    // viewport index. In a geometry shader the layer already comes with the Geometry capability,
    // so only the viewport index needs an extra one.
    switch (ctx.sw_stage) {
    case SwStage::TessellationControl:
    case SwStage::TessellationEval:
    case SwStage::Vertex:
        if (ctx.sw_stage != SwStage::Vertex) {
            ctx.AddCapability(spv::CapabilityTessellation);
        }
        if (WritesAttribute(info, Attribute::RenderTargetIndex)) {
            ctx.AddCapability(spv::CapabilityShaderLayer);
        }
        if (WritesAttribute(info, Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::CapabilityShaderViewportIndex);
        }
        break;
    case SwStage::Geometry:
        if (WritesAttribute(info, Attribute::ViewportIndex)) {
            ctx.AddCapability(spv::CapabilityMultiViewport);
        }
        break;
    default:
        break;
    }
    if (ctx.UsesDeviceAddresses()) {
        ctx.AddExtension("SPV_KHR_physical_storage_buffer");
        ctx.AddCapability(spv::CapabilityPhysicalStorageBufferAddresses);
    }
    // A single bit in the type mask means shared memory is accessed as one type and needs no
    // explicit layout. With two or more bits, such as 0b101, the same memory is viewed as
    // different types, and the extension allows those views to overlap.
    if (std::popcount(SharedMemoryTypes(info)) > 1 &&
        profile.support_workgroup_explicit_layout_16bit) {
        ctx.AddExtension("SPV_KHR_workgroup_memory_explicit_layout");
        ctx.AddCapability(spv::CapabilityWorkgroupMemoryExplicitLayoutKHR);
        ctx.AddCapability(spv::CapabilityWorkgroupMemoryExplicitLayout16BitAccessKHR);
    }
    // Each assertion checks support only for the kind of atomic the shader uses: a shader with
    // buffer atomics alone passes without shared memory support. Both kinds share one capability.
    if (info.buffer_atomics64 || info.workgroup_atomics64) {
        ASSERT_MSG(!info.buffer_atomics64 || profile.support_buffer_int64_atomics,
                   "Shader requires support for atomic Int64 buffer operations that your Vulkan "
                   "instance does not advertise");
        ASSERT_MSG(!info.workgroup_atomics64 || profile.support_shared_int64_atomics,
                   "Shader requires support for atomic Int64 shared memory operations that your "
                   "Vulkan instance does not advertise");
        ctx.AddCapability(spv::CapabilityInt64Atomics);
    }
}

// --- Float controls.

// A denormal or rounding mode, with the capability of the same name.
void DeclareFloatMode(EmitContext& ctx, Id main, spv::ExecutionMode mode, u32 width) {
    // The capability does not depend on the width, which goes into the execution mode alone.
    // Round-to-zero for 16 and for 64 bits therefore names the same capability twice with two
    // different modes.
    switch (mode) {
    case spv::ExecutionModeDenormFlushToZero:
        ctx.AddCapability(spv::CapabilityDenormFlushToZero);
        break;
    case spv::ExecutionModeDenormPreserve:
        ctx.AddCapability(spv::CapabilityDenormPreserve);
        break;
    case spv::ExecutionModeRoundingModeRTZ:
        ctx.AddCapability(spv::CapabilityRoundingModeRTZ);
        break;
    default:
        // Signed zero, infinity and NaN preservation does not go through here;
        // SetupInfNanPreserveMode adds its capability itself.
        UNREACHABLE_MSG("Float mode {}", static_cast<u32>(mode));
    }
    ctx.AddExecutionMode(main, mode, {width});
}

// Handles the 32-bit mode first, then the one setting that 16-bit and 64-bit floats share. A mode
// the device can't honour is warned about and left undeclared, so translation still succeeds.
void SetupDenormFlushMode(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    const RuntimeInfo& runtime = ctx.runtime_info;
    if (runtime.denorm32 == 0) {
        if (profile.support_fp32_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::ExecutionModeDenormFlushToZero, 32);
        } else {
            WarnOnce(FloatWarning::Fp32DenormFlush);
        }
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown FP denorm mode {}", runtime.denorm32);
    }
    // Use of either width is enough to continue, and from here on both widths are declared or
    // warned about together.
    if (!ctx.info.f16_ops && !ctx.info.f64_ops) {
        return;
    }
    // Without separate control the device can't combine two modes. With denorm32 at 0 and denorm64
    // at 3, the 32-bit flush declared above stays and the wider and narrower types get no mode at
    // all.
    if (runtime.denorm64 != runtime.denorm32 && !profile.support_separate_denorm_behavior) {
        WarnOnce(FloatWarning::DenormModesDiffer);
        return;
    }
    if (runtime.denorm64 == 3) {
        if (profile.support_fp16_denorm_preserve) {
            DeclareFloatMode(ctx, main, spv::ExecutionModeDenormPreserve, 16);
        } else {
            WarnOnce(FloatWarning::Fp16DenormPreserve);
        }
        if (profile.support_fp64_denorm_preserve) {
            DeclareFloatMode(ctx, main, spv::ExecutionModeDenormPreserve, 64);
        } else {
            WarnOnce(FloatWarning::Fp64DenormPreserve);
        }
    } else if (runtime.denorm64 == 0) {
        if (profile.support_fp16_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::ExecutionModeDenormFlushToZero, 16);
        } else {
            WarnOnce(FloatWarning::Fp16DenormFlush);
        }
        if (profile.support_fp64_denorm_flush) {
            DeclareFloatMode(ctx, main, spv::ExecutionModeDenormFlushToZero, 64);
        } else {
            WarnOnce(FloatWarning::Fp64DenormFlush);
        }
    } else {
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 denorm mode {}", runtime.denorm64);
    }
}

// Follows the same plan as the denormal setup: the 32-bit mode first, then the mode shared by
// 16-bit and 64-bit floats. Nearest-even adds no execution mode, and round-to-zero is the one mode
// that is declared.
void SetupRoundingMode(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    const RuntimeInfo& runtime = ctx.runtime_info;
    const auto round32 = static_cast<AmdGpu::FpRoundMode>(runtime.round32);
    switch (round32) {
    case AmdGpu::FpRoundMode::NearestEven:
        break;
    case AmdGpu::FpRoundMode::ToZero:
        if (profile.support_fp32_round_to_zero) {
            DeclareFloatMode(ctx, main, spv::ExecutionModeRoundingModeRTZ, 32);
        } else {
            WarnOnce(FloatWarning::Fp32RoundToZero);
        }
        break;
    default:
        LOG_WARNING("Render.Vulkan", "Unimplemented FP rounding mode {}",
                    round32 == AmdGpu::FpRoundMode::PlusInf ? "PlusInf" : "MinInf");
        break;
    }
    if (!ctx.info.f16_ops && !ctx.info.f64_ops) {
        return;
    }
    // The raw settings are compared before the shared mode is looked at, so a difference drops it
    // even when it is nearest-even and would have declared nothing.
    if (runtime.round64 != runtime.round32 && !profile.support_separate_rounding_mode) {
        WarnOnce(FloatWarning::RoundingModesDiffer);
        return;
    }
    switch (static_cast<AmdGpu::FpRoundMode>(runtime.round64)) {
    case AmdGpu::FpRoundMode::NearestEven:
        break;
    case AmdGpu::FpRoundMode::ToZero:
        // Here each width is tested by itself, so a shader with 16-bit operations alone neither
        // declares nor warns about 64-bit rounding.
        if (ctx.info.f16_ops) {
            if (profile.support_fp16_round_to_zero) {
                DeclareFloatMode(ctx, main, spv::ExecutionModeRoundingModeRTZ, 16);
            } else {
                WarnOnce(FloatWarning::Fp16RoundToZero);
            }
        }
        if (ctx.info.f64_ops) {
            if (profile.support_fp64_round_to_zero) {
                DeclareFloatMode(ctx, main, spv::ExecutionModeRoundingModeRTZ, 64);
            } else {
                WarnOnce(FloatWarning::Fp64RoundToZero);
            }
        }
        break;
    default:
        LOG_WARNING("Render.Vulkan", "Unknown Float16/64 rounding mode {}", runtime.round64);
        break;
    }
}

void SetupInfNanPreserveMode(EmitContext& ctx, Id main) {
    const Profile& profile = ctx.profile;
    // Support for any one width adds the capability, once, ahead of the modes for the separate
    // widths. The lambda below therefore adds execution modes only.
    if (profile.support_fp16_signed_zero_inf_nan_preserve ||
        profile.support_fp32_signed_zero_inf_nan_preserve ||
        profile.support_fp64_signed_zero_inf_nan_preserve) {
        ctx.AddCapability(spv::CapabilitySignedZeroInfNanPreserve);
    }
    const auto declare = [&](u8 supported, u32 width, FloatWarning warning) {
        if (supported) {
            ctx.AddExecutionMode(main, spv::ExecutionModeSignedZeroInfNanPreserve, {width});
        } else {
            WarnOnce(warning);
        }
    };
    // The 32-bit mode is requested without a usage test, while the other two widths depend on the
    // shader using them.
    declare(profile.support_fp32_signed_zero_inf_nan_preserve, 32,
            FloatWarning::Fp32InfNanPreserve);
    if (ctx.info.f16_ops) {
        declare(profile.support_fp16_signed_zero_inf_nan_preserve, 16,
                FloatWarning::Fp16InfNanPreserve);
    }
    if (ctx.info.f64_ops) {
        declare(profile.support_fp64_signed_zero_inf_nan_preserve, 64,
                FloatWarning::Fp64InfNanPreserve);
    }
}

// --- Instruction dispatch.

template <typename Arg>
Arg ConvertArg(EmitContext& ctx, const IR::Value& value) {
    // The parameter type written in the emitter's signature decides what it receives: Id gives the
    // SPIR-V id of the value, IR::Value passes it through untouched, and the plain types take the
    // raw 32-bit payload. An emitter that declares u32 must therefore be fed an immediate, not a
    // computed value.
    if constexpr (std::is_same_v<Arg, Id>) {
        return ctx.Def(value);
    } else if constexpr (std::is_same_v<Arg, IR::Value>) {
        return value;
    } else if constexpr (std::is_same_v<Arg, u32>) {
        return value.RawPayload32();
    } else if constexpr (std::is_same_v<Arg, bool>) {
        // The low bit alone counts: a payload of 3 is true and one of 2 is false.
        return (value.RawPayload32() & 1) != 0;
    } else if constexpr (std::is_same_v<Arg, IR::Attribute> || std::is_same_v<Arg, IR::Patch> ||
                         std::is_same_v<Arg, IR::ScalarReg>) {
        return static_cast<Arg>(value.RawPayload32());
    } else {
        // The condition depends on Arg, so it fails only when an emitter has a parameter type that
        // no branch handles, and then at compile time.
        static_assert(std::is_same_v<Arg, void>, "emitter parameter without a conversion");
    }
}

template <auto func, bool pass_inst, typename Result, typename... Params, std::size_t... I>
void CallConverted(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    // A braced list converts the arguments from first to last.
    const std::tuple<std::decay_t<Params>...> args{
        ConvertArg<std::decay_t<Params>>(ctx, inst->Arg(I))...};
    const auto call = [&]() -> Result {
        if constexpr (pass_inst) {
            return func(ctx, inst, std::get<I>(args)...);
        } else {
            return func(ctx, std::get<I>(args)...);
        }
    };
    if constexpr (std::is_same_v<Result, void>) {
        call();
    } else {
        // Recording the id is what lets later instructions refer to this result. Emitters that
        // return void leave the instruction's definition as it was.
        inst->SetDefinition(call().value);
    }
}

// Drops the leading IR::Inst* from the parameter list, so that it does not use up an argument
// index. For an emitter taking (ctx, inst, Id), Rest holds one type and it is converted from
// Arg(0).
template <auto func, typename Result, typename First, typename... Rest>
void CallWithInst(EmitContext& ctx, IR::Inst* inst) {
    CallConverted<func, true, Result, Rest...>(ctx, inst, std::index_sequence_for<Rest...>{});
}

// The unnamed function pointer exists for deduction: it yields Result and Params from the
// emitter's signature, which func alone does not spell out.
template <auto func, typename Result, typename... Params>
void InvokeSignature(EmitContext& ctx, IR::Inst* inst, Result (*)(EmitContext&, Params...)) {
    // The extra void at the end of the tuple keeps tuple_element_t valid when Params is empty,
    // because the whole condition is instantiated even if its first half is false.
    if constexpr (sizeof...(Params) > 0 &&
                  std::is_same_v<std::tuple_element_t<0, std::tuple<Params..., void>>, IR::Inst*>) {
        CallWithInst<func, Result, Params...>(ctx, inst);
    } else {
        CallConverted<func, false, Result, Params...>(ctx, inst,
                                                      std::index_sequence_for<Params...>{});
    }
}

template <auto func>
void Invoke(EmitContext& ctx, IR::Inst* inst) {
    InvokeSignature<func>(ctx, inst, func);
}

// The switch is generated from opcodes.inc, one case per opcode. A new opcode needs a function
// named Emit plus its name, or this does not compile. The call after the switch catches values
// outside the enumeration.
void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    switch (inst->GetOpcode()) {
#define OPCODE(name, ...)                                                                          \
    case IR::Opcode::name:                                                                         \
        return Invoke<&Emit##name>(ctx, inst);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
    }
    UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(inst->GetOpcode()));
}

// Gives the SPIR-V type of a phi. Vector types are indexed by component count minus one, so U32x3
// is u32_id[2]. A phi of any type not listed stops here.
Id TypeId(const EmitContext& ctx, IR::Type type) {
    switch (type) {
    case IR::Type::U1:
        return ctx.bool_id[0];
    case IR::Type::U32:
        return ctx.u32_id[0];
    case IR::Type::U64:
        return ctx.u64_id;
    case IR::Type::F32:
        return ctx.f32_id[0];
    case IR::Type::U32x2:
        return ctx.u32_id[1];
    case IR::Type::U32x3:
        return ctx.u32_id[2];
    case IR::Type::U32x4:
        return ctx.u32_id[3];
    default:
        UNREACHABLE_MSG("Phi node type {}", type);
    }
}

// --- Function body.

// 0 when the switch is unset, empty, not a number, or 0.
u32 ReadLoopLimit() {
    const char* text = std::getenv("QUARN_SHADER_LOOP_LIMIT");
    if (text == nullptr) {
        return 0;
    }
    const std::string_view view{text};
    unsigned long long value = 0;
    // from_chars accepts no leading space or plus sign, and comparing end with the end of the text
    // rejects trailing characters: "100" is taken, while "100x" counts as 0.
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc{} || end != view.data() + view.size()) {
        return 0;
    }
    return static_cast<u32>(value);
}

// Walks the flat syntax list and writes labels, instructions and structured branches in that
// order. open_block is the block that still lacks a terminator; SPIR-V demands exactly one per
// block, so the nodes below use it to decide whether a branch is still owed.
void EmitBody(EmitContext& ctx, const IR::Program& program, u32 loop_limit) {
    using Type = IR::AbstractSyntaxNode::Type;
    const IR::Block* open_block = nullptr;
    Id loop_counter{};
    for (const IR::AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case Type::Block: {
            IR::Block* const block = node.data.block;
            const Id label{block->definition};
            // The previous block ran straight into this one, and SPIR-V has no fall-through, so an
            // explicit branch closes it.
            if (open_block != nullptr) {
                ctx.OpBranch(label);
            }
            open_block = block;
            ctx.AddLabel(label);
            // Emitters may move current_block when they open labels of their own, so it has to be
            // set before the instructions are emitted.
            ctx.current_block = label;
            // The counter is created in the first block, right after its label, because SPIR-V
            // wants function variables at the start of the entry block. It is one variable for the
            // whole function, and no loop resets it.
            if (loop_limit != 0 && !program.blocks.empty() && block == program.blocks.front()) {
                const Id pointer = ctx.OpTypePointer(spv::StorageClassFunction, ctx.u32_id[0]);
                loop_counter = ctx.AddLocalVariable(pointer, spv::StorageClassFunction,
                                                    ctx.u32_zero_value);
                ctx.Name(loop_counter, "diagnostic_loop_counter");
            }
            for (IR::Inst& inst : *block) {
                EmitInst(ctx, &inst);
            }
            // Keeps the label the block really ended in, which can differ from the one it started
            // with. PatchPhiNodes needs it to name the true predecessor.
            ctx.block_exit_labels[label.value] = ctx.current_block;
            // Skips the reset at the bottom of the loop, so the block stays open for the next
            // node.
            continue;
        }
        case Type::If:
            // The merge instruction must stand directly before the branch. There is no separate
            // else target: a false condition goes straight to the merge block.
            ctx.OpSelectionMerge(Id{node.data.if_node.merge->definition},
                                 spv::SelectionControlMaskNone);
            ctx.OpBranchConditional(ctx.Def(node.data.if_node.cond),
                                    Id{node.data.if_node.body->definition},
                                    Id{node.data.if_node.merge->definition});
            break;
        case Type::EndIf:
            // When the body already ended in a break, a return or the like, its terminator is
            // written and a second branch would be invalid.
            if (open_block != nullptr) {
                ctx.OpBranch(Id{node.data.end_if.merge->definition});
            }
            break;
        case Type::Loop:
            // This ends the loop header: the merge declaration comes immediately before the branch
            // into the body, as SPIR-V requires.
            ctx.OpLoopMerge(Id{node.data.loop.merge->definition},
                            Id{node.data.loop.continue_block->definition},
                            spv::LoopControlMaskNone);
            ctx.OpBranch(Id{node.data.loop.body->definition});
            break;
        case Type::Repeat: {
            Id condition = ctx.Def(node.data.repeat.cond);
            // With a limit set, going round again needs both the shader's own condition and a
            // count below the limit. With a limit of 3, the counts 1 and 2 allow another pass and
            // 3 leaves the loop. All loops draw on the same count, so nested and successive loops
            // share one budget.
            if (loop_counter.IsValid()) {
                const Id u32_type = ctx.u32_id[0];
                const Id count = ctx.OpIAdd(u32_type, ctx.OpLoad(u32_type, loop_counter),
                                            ctx.u32_one_value);
                ctx.OpStore(loop_counter, count);
                const Id below = ctx.OpULessThan(ctx.bool_id[0], count,
                                                 ctx.Constant(u32_type, loop_limit));
                condition = ctx.OpLogicalAnd(ctx.bool_id[0], condition, below);
            }
            ctx.OpBranchConditional(condition, Id{node.data.repeat.loop_header->definition},
                                    Id{node.data.repeat.merge->definition});
            break;
        }
        case Type::Break:
            // A true condition leaves for the merge block, and a false one continues at the skip
            // block.
            ctx.OpBranchConditional(ctx.Def(node.data.break_node.cond),
                                    Id{node.data.break_node.merge->definition},
                                    Id{node.data.break_node.skip->definition});
            break;
        case Type::Return:
            ctx.OpReturn();
            break;
        case Type::Unreachable:
            ctx.OpUnreachable();
            break;
        }
        // Every node other than a block has ended the current block by now, so the next label must
        // not be preceded by another branch.
        open_block = nullptr;
    }
}

// Supplies the operands of the phis that EmitPhi deferred, once all values have ids; a loop phi
// can use a value computed further down. The walk pairs phis by position, so program.blocks must
// list them in the order in which EmitBody emitted them.
void PatchPhiNodes(const IR::Program& program, EmitContext& ctx) {
    auto block_it = program.blocks.begin();
    // The dereference needs at least one block in the program, even if it has no phi.
    IR::Block::const_iterator inst_it = (*block_it)->begin();
    ctx.PatchDeferredPhis([&](std::size_t index, Id parent) {
        // Index 0 marks the first operand of the next phi, and higher indices stay on the current
        // one. A phi with two parents arrives as index 0 and then 1, reading Arg(0) and Arg(1).
        if (index == 0) {
            // Step to the next phi, skipping empty blocks and non-phis.
            ++inst_it;
            while (inst_it == (*block_it)->end() || inst_it->GetOpcode() != IR::Opcode::Phi) {
                if (inst_it != (*block_it)->end()) {
                    ++inst_it;
                    continue;
                }
                ++block_it;
                // Running out of blocks means more phis were deferred than the program holds, so
                // the pairing has been lost.
                ASSERT(block_it != program.blocks.end());
                inst_it = (*block_it)->begin();
                if (inst_it != (*block_it)->end() && inst_it->GetOpcode() == IR::Opcode::Phi) {
                    break;
                }
            }
        }
        ASSERT(inst_it != (*block_it)->end());
        // A phi must name the block that actually branches to it. If a parent started at label 10
        // and its instructions ended in label 14, the result is 14. A parent that was not emitted
        // yields an empty id.
        const auto exit = ctx.block_exit_labels.find(parent.value);
        const Id exit_label = exit != ctx.block_exit_labels.end() ? exit->second : Id{};
        return std::pair{ctx.Def(inst_it->Arg(index)), exit_label};
    });
}

} // Anonymous namespace

std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& bindings) {
    EmitContext ctx{profile, runtime_info, program, bindings};
    const Id main_type = ctx.OpTypeFunction(ctx.void_id);
    const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMaskNone, main_type);
    // Labels are reserved for all blocks up front because branches and phis can refer to blocks
    // further on. The ids are written into the blocks although the program is const, so one
    // program must not be emitted by two threads at once.
    for (IR::Block* const block : program.blocks) {
        block->definition = ctx.OpLabel().value;
    }
    EmitBody(ctx, program, ReadLoopLimit());
    ctx.OpFunctionEnd();
    // The entry point follows the body so that it sees the interface list as the body left it.
    DefineEntryPoint(ctx, main);
    SetupCapabilities(ctx);
    ctx.AddExtension("SPV_KHR_float_controls");
    SetupDenormFlushMode(ctx, main);
    SetupRoundingMode(ctx, main);
    SetupInfNanPreserveMode(ctx, main);
    // This has to come after EmitBody, which creates the deferred phis and records the exit
    // labels, and before the module is assembled.
    PatchPhiNodes(program, ctx);
    // The counter advances by the number of registers marked as used, not by the highest one: a
    // mask of 0b1011 adds 3.
    bindings.user_data += static_cast<u32>(std::popcount(ctx.info.user_data_used));
    return ctx.Assemble();
}

// --- Emitters of the body itself.

Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    boost::container::small_vector<Id, 32> parents;
    for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
        parents.push_back(Id{inst->PhiBlock(i)->definition});
    }
    return ctx.DeferredOpPhi(TypeId(ctx, inst->Type()), parents);
}

// Still needed because the opcode switch refers to an emitter for each opcode.
void EmitVoid(EmitContext&) {}

// Emits no instruction of its own: the result shares the id of its operand. The operand must
// already have been emitted, and the assertion catches a reference to a later value.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id.IsValid(), "Forward identity declaration");
    return id;
}

Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id.IsValid(), "Forward identity declaration");
    return id;
}

// These emitters let the opcode switch compile, while reaching one at run time is an error. They
// take the context alone, so no argument is converted before the failure is reported.
#define REMOVED_BEFORE_EMISSION(name)                                                              \
    void Emit##name(EmitContext&) {                                                                \
        UNREACHABLE_MSG("Unreachable instruction");                                                \
    }
REMOVED_BEFORE_EMISSION(GetScc)
REMOVED_BEFORE_EMISSION(GetExec)
REMOVED_BEFORE_EMISSION(GetVcc)
REMOVED_BEFORE_EMISSION(GetVccLo)
REMOVED_BEFORE_EMISSION(GetVccHi)
REMOVED_BEFORE_EMISSION(GetM0)
REMOVED_BEFORE_EMISSION(SetScc)
REMOVED_BEFORE_EMISSION(SetExec)
REMOVED_BEFORE_EMISSION(SetVcc)
REMOVED_BEFORE_EMISSION(SetVccLo)
REMOVED_BEFORE_EMISSION(SetVccHi)
REMOVED_BEFORE_EMISSION(SetM0)
#undef REMOVED_BEFORE_EMISSION

} // namespace Shader::Backend::SPIRV
