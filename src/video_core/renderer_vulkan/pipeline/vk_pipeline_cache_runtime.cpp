/*
 * Turns raw console register values into the RuntimeInfo that a shader stage is specialised with,
 * and judges compute thread groups against the limits of the console and the device.
 * BuildRuntimeInfo fills the slot of the software stage in three steps: fields common to all
 * stages, then those of the hardware stage, then those of the software stage. Compute takes a
 * shorter path from its own program registers through ComputeRuntimeInfo. The selection must
 * already hold the registers, the colour targets in its key and, for a local stage, the hull
 * shader's description, because they are read here and not fetched.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/in_pieces.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/movie_shader_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

namespace {

using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;

// Index of the first resource word of hardware stage 0. BuildRuntimeInfo adds kProgramStride for
// each further stage and finds the second word at the next index.
constexpr u32 kSpiShaderPgmRsrc1Ps = 0x2C0A;
constexpr u32 kSpiShaderPgmRsrc2Hs = 0x2D0B;
constexpr u32 kVgtGsVertItemsize = 0xA2D7;
// Compared with the whole stage enable register, so every bit has to match. Read as in
// EmulatesUserClip, it has a local stage in bits 0 and 1 and geometry in bit 5.
constexpr u32 kTessWithGeometry = 0xAD;
constexpr u32 kPrimRectList = 0x11;
constexpr u32 kPrimQuadList = 0x13;
constexpr u32 kSampleCoverageInput = 14;
// Geometry input primitive by the tessellator's output topology (point,
// line, clockwise and counter-clockwise triangles).
constexpr std::array<u32, 4> kTessTopologyPrimitive{1, 2, 4, 4};

// Takes count bits starting at first: Bits(0xC301, 8, 6) is 3. The count must stay below 32, since
// shifting a 32-bit value by its full width is undefined.
constexpr u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1u);
}

constexpr bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1u) != 0;
}

u32 Reg(const AmdGpu::Regs& regs, u32 index) {
    return regs.reg_array[index];
}

VAddr ProgramAddress(const AmdGpu::Regs& regs, HwStage hw) {
    // The register holds the address divided by 256, so 0x80001234 stands for 0x8000123400.
    // Widening to VAddr comes before the shift, which would otherwise push the top eight bits out
    // of a 32-bit value.
    const u32 lo = Reg(regs, AmdGpu::Reg::SpiShaderPgmLoPs + AmdGpu::Regs::kProgramStride * static_cast<u32>(hw));
    return (VAddr{lo} << 8) & 0xFF'FFFF'FFFFull;
}

// Unpacks the fields that sit at the same place in the resource words of every stage. For graphics
// the register count is stored in groups of four, less one: a field of 3 means 16 registers.
void FillCommon(Shader::RuntimeInfo& info, u32 rsrc1, u32 rsrc2, bool compute) {
    info.denorm32 = Bits(rsrc1, 16, 2);
    info.denorm64 = Bits(rsrc1, 18, 2);
    info.round32 = Bits(rsrc1, 12, 2);
    info.round64 = Bits(rsrc1, 14, 2);
    info.user_sgpr_count = Bits(rsrc2, 1, 5);
    info.vgpr_comp_count = compute ? 0 : Bits(rsrc1, 24, 2);
    info.vgpr_alloc = compute ? Bits(rsrc1, 0, 6) * 4 : (Bits(rsrc1, 0, 6) + 1) * 4;
}

bool IsDualSource(u32 factor) {
    return LiverpoolToVK::IsDualSourceBlendFactor(
        static_cast<AmdGpu::BlendControl::BlendFactor>(factor));
}

// Bit 30 turns blending on; without it the factors mean nothing and are not looked at. The colour
// factors always count, but the alpha factors in the upper half apply only when bit 29 asks for
// separate alpha blending.
bool UsesDualSourceBlend(u32 blend) {
    if (!Bit(blend, 30)) {
        return false;
    }
    if (IsDualSource(Bits(blend, 8, 5)) || IsDualSource(Bits(blend, 0, 5))) {
        return true;
    }
    return Bit(blend, 29) && (IsDualSource(Bits(blend, 24, 5)) || IsDualSource(Bits(blend, 16, 5)));
}

// Decides whether the fragment shader has to do the user clipping, which happens only on the
// NVIDIA driver. Planes alone are emulated unless geometry is on, distances alone unless a local
// stage is on, and both together unless both stages are on. Planes and distances with geometry but
// no local stage are therefore emulated, while the same planes alone are not.
bool EmulatesUserClip(const AmdGpu::Regs& regs, bool nvidia) {
    const u32 stages = Reg(regs, AmdGpu::Reg::VgtShaderStagesEn);
    const bool planes = Bits(Reg(regs, AmdGpu::Reg::PaClClipCntl), 0, 6) != 0;
    const bool distances = Bits(Reg(regs, AmdGpu::Reg::PaClVsOutCntl), 0, 8) != 0;
    const bool geometry = Bit(stages, 5);
    const bool local = Bits(stages, 0, 2) != 0;
    if (planes && distances) {
        return nvidia && !(local && geometry);
    }
    if (planes) {
        return nvidia && !geometry;
    }
    if (distances) {
        return nvidia && !local;
    }
    return false;
}

void FillFragment(Shader::HwFragmentRuntimeInfo& fs, const AmdGpu::Regs& regs,
                  const PipelineSelection& selection, bool nvidia) {
    fs.input_enable = Reg(regs, AmdGpu::Reg::SpiPsInputEna);
    fs.input_address = Reg(regs, AmdGpu::Reg::SpiPsInputAddr);
    // The count field reaches 63; the hardware interpolates at most 32 inputs.
    fs.input_count = std::min<u32>(Bits(Reg(regs, AmdGpu::Reg::SpiPsInControl), 0, 6),
                                   static_cast<u32>(fs.input_semantics.size()));
    for (u32 i = 0; i < fs.input_count; ++i) {
        const u32 control = Reg(regs, AmdGpu::Reg::SpiPsInputCntl0 + i);
        // Packs four fields into one byte each: bits 0 to 4, bit 5, bit 10 and bits 8 to 9. A
        // control of 0x523 becomes 0x01010103. Entries past input_count keep their cleared value.
        fs.input_semantics[i] = Bits(control, 0, 5) | (Bits(control, 5, 1) << 8) |
                                (Bits(control, 10, 1) << 16) | (Bits(control, 8, 2) << 24);
    }
    // The key keeps each target in the stage's own layout.
    static_assert(sizeof(fs.targets) == sizeof(selection.key.color_targets));
    for (std::size_t i = 0; i < fs.targets.size(); ++i) {
        fs.targets[i] = std::bit_cast<Shader::PsColorBuffer>(selection.key.color_targets[i]);
    }
    fs.depth_export_format = Reg(regs, AmdGpu::Reg::SpiShaderZFormat);
    // The sample count matters only to a shader that receives the coverage input, which needs both
    // its enable and its address bit. Otherwise it is fixed at 1, so shaders that ignore coverage
    // do not differ by it.
    const bool coverage = Bit(fs.input_enable, kSampleCoverageInput) &&
                          Bit(fs.input_address, kSampleCoverageInput);
    // The register holds the base-two logarithm: a field of 3 gives 8 samples, and the largest, 7,
    // gives 128, which still fits in a u8.
    fs.sample_count =
        coverage ? static_cast<u8>(1u << Bits(Reg(regs, AmdGpu::Reg::PaScAaConfig), 0, 3)) : 1;
    const u32 shader_control = Reg(regs, AmdGpu::Reg::DbShaderControl);
    // Gathers scattered control bits into a small mask: bit 0 stays, bits 1 and 2 share bit 1, bit
    // 8 moves to bit 2 and bit 7 to bit 3. A control of 0x104 gives 6.
    fs.depth_exports = static_cast<u8>(Bits(shader_control, 0, 1) |
                                       u32{Bit(shader_control, 1) || Bit(shader_control, 2)} << 1 |
                                       Bits(shader_control, 8, 1) << 2 |
                                       Bits(shader_control, 7, 1) << 3);
    fs.front_face_all_bits = Bit(Reg(regs, AmdGpu::Reg::SpiBarycCntl), 24);
    fs.second_source_blend = UsesDualSourceBlend(Reg(regs, AmdGpu::Reg::CbBlend0Control));
    fs.emulate_clip_distances = EmulatesUserClip(regs, nvidia);
    fs.selection_flag = selection.motion;
}

void FillVertex(Shader::HwVertexRuntimeInfo& vs, const AmdGpu::Regs& regs,
                const PipelineSelection& selection, bool depth_clip_control) {
    const u32 clip_cntl = Reg(regs, AmdGpu::Reg::PaClClipCntl);
    vs.clip_plane_enable = Bits(clip_cntl, 0, 6);
    vs.num_outputs = MapOutputs(vs.outputs, std::bit_cast<AmdGpu::VsOutputControl>(
                                                Reg(regs, AmdGpu::Reg::PaClVsOutCntl)));
    // Bit 19 clear selects a clip-space depth from -w to w. The flag is raised only when the
    // device has no depth clip control to take that range.
    vs.flags[0] = !depth_clip_control && !Bit(clip_cntl, 19);
    // A rectangle list raises this flag whatever bit 16 of the clip register says.
    vs.flags[1] = Bit(clip_cntl, 16) ||
                  Bits(Reg(regs, AmdGpu::Reg::VgtPrimitiveType), 0, 6) == kPrimRectList;
    vs.extra_flag = selection.motion;
}

void FillGeometry(Shader::HwGeometryRuntimeInfo& gs, const AmdGpu::Regs& regs) {
    gs.num_outputs = MapOutputs(gs.outputs, std::bit_cast<AmdGpu::VsOutputControl>(
                                                Reg(regs, AmdGpu::Reg::PaClVsOutCntl)));
    gs.output_vertices = Bits(Reg(regs, AmdGpu::Reg::VgtGsMaxVertOut), 0, 11);
    const u32 instances = Bits(Reg(regs, AmdGpu::Reg::VgtGsInstanceCnt), 0, 8);
    // The count sits above two low bits, and it applies only when one of those is set. A register
    // of 0x11 gives 4 invocations, while 0x10 and 0x01 both give 1, so the result is never 0.
    gs.num_invocations = (Bits(instances, 0, 2) == 0 || instances < 4) ? 1 : instances >> 2;
    // Behind a tessellator the geometry stage receives what the tessellator puts out, not the
    // primitive type of the draw. The two-bit topology always stays inside the four-entry table.
    if (Reg(regs, AmdGpu::Reg::VgtShaderStagesEn) == kTessWithGeometry) {
        gs.in_primitive = kTessTopologyPrimitive[Bits(Reg(regs, AmdGpu::Reg::VgtTfParam), 5, 2)];
    } else {
        gs.in_primitive = Reg(regs, AmdGpu::Reg::VgtPrimitiveType);
    }
    const AmdGpu::GsOutPrimitiveType out_type = regs.GetGsOutPrimitiveType();
    for (u32 stream = 0; stream < gs.out_primitive.size(); ++stream) {
        gs.out_primitive[stream] = out_type.GetPrimitiveType(stream);
    }
    gs.in_vertex_data_size = Reg(regs, AmdGpu::Reg::VgtEsgsRingItemsize);
    gs.out_vertex_data_size = Reg(regs, kVgtGsVertItemsize);
    gs.mode = Bits(Reg(regs, AmdGpu::Reg::VgtGsMode), 0, 3);

    // With geometry on, the hardware vertex stage runs the copy shader, so its address is found in
    // the vertex registers. If the address is 0 or no program is found there, the copy fields keep
    // their cleared values.
    const VAddr copy = ProgramAddress(regs, HwStage::Vertex);
    const std::optional<AmdGpu::GuestProgram> guest =
        copy != 0 ? AmdGpu::FindGuestProgram(copy, "Geometry copy shader") : std::nullopt;
    if (guest) {
        const u32* const code = guest->code.data();
        const AmdGpu::BinaryInfo& binary = *guest->info;
        // The code ends where its binary information begins, whatever length
        // the information claims.
        const auto before_info =
            static_cast<u64>(reinterpret_cast<const u32*>(&binary) - code);
        const u64 dwords = std::min<u64>(binary.NumDwords(), before_info);
        gs.vs_copy = copy;
        gs.vs_copy_dwords = binary.NumDwords();
        gs.vs_copy_hash = QuarnMovie::ShaderKey(binary.ShaderHash(), code, gs.vs_copy_dwords);
        DumpShader({code, dwords}, gs.vs_copy_hash, HwStage::Vertex, 0, "copy.bin");
    }
}

void FillCompute(Shader::HwComputeRuntimeInfo& cs, const AmdGpu::ComputeProgram& program) {
    cs.workgroup_size = WorkgroupSize(program);
    // Bits 7, 8 and 9 enable the thread group id for x, y and z, each on its own.
    cs.tgid_enable = {static_cast<u8>(Bit(program.rsrc2, 7)), static_cast<u8>(Bit(program.rsrc2, 8)),
                      static_cast<u8>(Bit(program.rsrc2, 9))};
    cs.lds_bytes = program.SharedMemSize();
}

void FillSwStage(Shader::RuntimeInfo& info, const AmdGpu::Regs& regs,
                 const PipelineSelection& selection) {
    const u32 tf_param = Reg(regs, AmdGpu::Reg::VgtTfParam);
    // Switches on the software stage because the hardware stage does not tell them apart: a vertex
    // shader runs as local before tessellation, as export before geometry and as vertex otherwise.
    // Stages not listed have nothing to add.
    switch (info.sw_stage) {
    case SwStage::TessellationControl: {
        auto& tcs = info.sw_info.tess_control;
        const u32 config = Reg(regs, AmdGpu::Reg::VgtLsHsConfig);
        // A config of 0xC301 gives 3 input and 3 output control points: bits 8 to 13 hold the
        // first and bits 14 to 19 the second.
        tcs.num_input_cp = Bits(config, 8, 6);
        tcs.output_cp_count = Bits(config, 14, 6);
        tcs.domain = Bits(tf_param, 0, 2);
        tcs.flag = Bit(Reg(regs, kSpiShaderPgmRsrc2Hs), 7);
        break;
    }
    case SwStage::TessellationEval: {
        auto& tes = info.sw_info.tess_eval;
        // The register holds the type in bits 0 and 1, the partitioning in bits 2 to 4 and the
        // topology in bits 5 to 7, so 0x49 reads as 1, 2 and 2.
        tes.tess_type = Bits(tf_param, 0, 2);
        tes.topology = Bits(tf_param, 5, 3);
        tes.partitioning = Bits(tf_param, 2, 3);
        break;
    }
    case SwStage::Vertex: {
        auto& vs = info.sw_info.vertex;
        const u32 primitive = Bits(Reg(regs, AmdGpu::Reg::VgtPrimitiveType), 0, 6);
        vs.step_rate_0 = Reg(regs, AmdGpu::Reg::VgtInstanceStepRate0);
        vs.step_rate_1 = Reg(regs, AmdGpu::Reg::VgtInstanceStepRate1);
        vs.base_vertex_offset = static_cast<u16>(selection.params.vertex_offset_reg);
        vs.base_instance_offset = static_cast<u16>(selection.params.instance_offset_reg);
        vs.tess_emulated_primitive = primitive == kPrimRectList || primitive == kPrimQuadList;
        break;
    }
    default:
        break;
    }
}

// Groups of four clip or cull distances: clip distance k when its bit is
// set, else cull distance k, else nothing.
std::array<Output, 4> DistanceGroup(const AmdGpu::VsOutputControl& control, u32 first) {
    std::array<Output, 4> group{};
    // Relies on ClipDist0 and CullDist0 each being followed by their other seven enumerators in
    // order. With first at 4, clip bit 5 puts ClipDist0 + 5 into component 1.
    for (u32 k = first; k < first + 4; ++k) {
        if (Bit(control.clip_distance_enable, k)) {
            group[k - first] = static_cast<Output>(static_cast<u32>(Output::ClipDist0) + k);
        } else if (Bit(control.cull_distance_enable, k)) {
            group[k - first] = static_cast<Output>(static_cast<u32>(Output::CullDist0) + k);
        }
    }
    return group;
}

} // Anonymous namespace

// Lists what each component of the extra vertex outputs carries and returns the number of groups.
// Enabled groups are packed without gaps: with only the misc vector and the second distance vector
// on, they take indices 0 and 1 and the result is 2. Entries past the result are not written, so
// callers pass a cleared map. Where two flags claim one component, the edge flag wins over the cut
// flag and the kill flag over the render target index.
u32 MapOutputs(Shader::OutputMap& outputs, const AmdGpu::VsOutputControl& control) {
    u32 groups = 0;
    if (control.vs_out_misc_vec_ena) {
        outputs[groups++] = {
            control.use_vtx_point_size ? Output::PointSize : Output::None,
            control.use_vtx_edge_flag    ? Output::EdgeFlag
            : control.use_vtx_gs_cut_flag ? Output::GsCutFlag
                                          : Output::None,
            control.use_vtx_kill_flag            ? Output::KillFlag
            : control.use_vtx_render_target_indx ? Output::RenderTargetIndex
                                                 : Output::None,
            control.use_vtx_viewport_indx ? Output::ViewportIndex : Output::None,
        };
    }
    if (control.vs_out_ccdist0_vec_ena) {
        outputs[groups++] = DistanceGroup(control, 0);
    }
    if (control.vs_out_ccdist1_vec_ena) {
        outputs[groups++] = DistanceGroup(control, 4);
    }
    return groups;
}

std::array<u32, 3> WorkgroupSize(const AmdGpu::ComputeProgram& program) {
    // The group size is in the low 16 bits of each register; 0x00080040 means 64 threads on that
    // axis.
    return {program.num_thread_x & 0xFFFF, program.num_thread_y & 0xFFFF,
            program.num_thread_z & 0xFFFF};
}

WorkgroupLimits DeviceWorkgroupLimits(const Instance& instance) {
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    return {{limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupSize[1],
             limits.maxComputeWorkGroupSize[2]},
            limits.maxComputeWorkGroupInvocations};
}

// Returns why a thread group cannot run, worded to fit into a log sentence, or nothing when it
// can. The console's limit is tested first, so a size no game could use is not blamed on the
// device.
std::optional<std::string> RefusedWorkgroup(const std::array<u32, 3>& size,
                                            const WorkgroupLimits& device) {
    constexpr u64 kConsoleGroupThreads = 1024;
    // Starting from a u64 makes the whole product 64 bits wide. In 32 bits a size of 32768x32768x4
    // would wrap to 0 and pass.
    const u64 threads = u64{size[0]} * size[1] * size[2];
    if (threads > kConsoleGroupThreads) {
        return fmt::format("more than the console's {} threads", kConsoleGroupThreads);
    }
    const bool axis_fits = size[0] <= device.size[0] && size[1] <= device.size[1] &&
                           size[2] <= device.size[2];
    // Both tests are needed: on a device allowing 128 per axis but 128 threads in all, 64x4x1 fits
    // every axis and is still too large with 256 threads.
    if (!axis_fits || threads > device.invocations) {
        return fmt::format("beyond the device's {}x{}x{} and {} threads", device.size[0],
                           device.size[1], device.size[2], device.invocations);
    }
    return std::nullopt;
}

Shader::RuntimeInfo ComputeRuntimeInfo(const AmdGpu::ComputeProgram& program) {
    Shader::RuntimeInfo info{};
    info.sw_stage = SwStage::Compute;
    info.hw_stage = HwStage::Compute;
    FillCommon(info, program.rsrc1, program.rsrc2, true);
    FillCompute(info.hw_info.compute, program);
    return info;
}

// The slot is chosen by software stage, and the returned reference points into the selection, so
// the next call for the same stage overwrites it.
const Shader::RuntimeInfo& PipelineCache::BuildRuntimeInfo(PipelineSelection& selection,
                                                           HwStage hw, SwStage sw) {
    Shader::RuntimeInfo& info = selection.runtime_infos[static_cast<u32>(sw)];
    if (hw == HwStage::Compute) {
        ASSERT_MSG(selection.cs_regs != nullptr, "Compute lookup without compute registers");
        info = ComputeRuntimeInfo(*selection.cs_regs);
        // ComputeRuntimeInfo has set the compute stage; the caller's value takes its place.
        info.sw_stage = sw;
        return info;
    }
    // The slot still holds the previous lookup. The fill functions leave fields out when a feature
    // is off, and stale values there would make equal states look different.
    Common::ClearInPieces(info);
    info.sw_stage = sw;
    info.hw_stage = hw;
    const AmdGpu::Regs& regs = *selection.regs;
    const u32 rsrc = kSpiShaderPgmRsrc1Ps + AmdGpu::Regs::kProgramStride * static_cast<u32>(hw);
    FillCommon(info, Reg(regs, rsrc), Reg(regs, rsrc + 1), false);

    switch (hw) {
    case HwStage::Fragment:
        FillFragment(info.hw_info.fragment, regs, selection, profile.nvidia_driver != 0);
        break;
    case HwStage::Vertex:
        FillVertex(info.hw_info.vertex, regs, selection, instance.IsDepthClipControlSupported());
        break;
    case HwStage::Geometry:
        FillGeometry(info.hw_info.geometry, regs);
        break;
    case HwStage::Export:
        // The geometry stage reads the same register as its input vertex size, so writer and
        // reader of the ring agree on the item size.
        info.hw_info.export_stage.value = Reg(regs, AmdGpu::Reg::VgtEsgsRingItemsize);
        break;
    // The local stage's stride is found in the constant buffer of the hull shader, so the hull
    // must be looked up first. Without one the value stays cleared.
    case HwStage::Local: {
        const Shader::Info* hull =
            selection.infos[static_cast<u32>(SwStage::TessellationControl)];
        if (hull != nullptr) {
            Shader::TessellationDataConstantBuffer constants{};
            hull->ReadTessConstantBuffer(constants);
            info.hw_info.local.value = constants.ls_stride;
        }
        break;
    }
    default:
        break;
    }
    // Needs sw_stage, which is set right after the clearing above.
    FillSwStage(info, regs, selection);
    return info;
}

} // namespace Vulkan
