#pragma once

#include <array>
#include <cstddef>

#include "common/types.h"
#include "shader_recompiler/stage.h"
#include "video_core/amdgpu/types.h"

// The pipeline state of one stage that changes generated code. The pipeline
// cache keys compiled permutations on it and stores it raw, so the layout is
// fixed to the byte.
namespace Shader {

// What a vertex-stage output component carries besides a parameter.
enum class Output : u8 {
    None = 0,
    PointSize = 1,
    EdgeFlag = 2,
    KillFlag = 3,
    GsCutFlag = 4,
    RenderTargetIndex = 5,
    ViewportIndex = 6,
    CullDist0 = 7,
    CullDist7 = 14,
    ClipDist0 = 15,
    ClipDist7 = 22,
    Undefined = 23,
};

// Position slots 1 to 3, four components each.
using OutputMap = std::array<std::array<Output, 4>, 3>;
static_assert(sizeof(OutputMap) == 12);

// One colour target as the export translation sees it.
struct PsColorBuffer {
    u32 data_format : 6;
    u32 num_format : 4;
    u32 num_conversion : 3;
    u32 export_format : 4;
    u32 needs_fixup : 1;
    u32 : 6;
    AmdGpu::CompMapping swizzle;
    u8 reserved;

    bool operator==(const PsColorBuffer& other) const;
};
static_assert(sizeof(PsColorBuffer) == 8);
static_assert(offsetof(PsColorBuffer, swizzle) == 3);

// Hull stage: the strides and output base are the first, second and fourth
// dwords of the tessellation constant buffer; the control-point count and
// domain come from the GPU's hull configuration.
struct SwTessControlRuntimeInfo {
    u32 input_cp_stride;
    u32 num_input_cp;
    u32 output_cp_count;
    // 0 isoline, 1 triangle, 2 quad.
    u32 domain;
    u8 flag;
    u32 output_cp_stride;
    u32 output_base;
};

// Domain stage: the last word is the stride of the hull's output control
// points it reads.
struct SwTessEvalRuntimeInfo {
    u32 tess_type;
    u32 topology;
    u32 partitioning;
    u32 output_cp_stride;

    bool operator==(const SwTessEvalRuntimeInfo&) const = default;
};

struct SwVertexRuntimeInfo {
    u32 step_rate_0;
    u32 step_rate_1;
    // Register offsets of the indirect draw's base vertex and base instance.
    u16 base_vertex_offset;
    u16 base_instance_offset;
    // Primitives emulated through tessellation.
    u8 tess_emulated_primitive;
};

struct HwFragmentRuntimeInfo {
    u32 input_enable;
    u32 input_address;
    u32 input_count;
    std::array<u32, 32> input_semantics;
    std::array<PsColorBuffer, 8> targets;
    u32 depth_export_format;
    u8 sample_count;
    u8 depth_exports;
    u8 front_face_all_bits;
    u8 second_source_blend;
    // Set by the pipeline cache: clip distances arrive as one more input and
    // the stage discards what they put outside.
    u8 emulate_clip_distances;
    u8 selection_flag;

    bool operator==(const HwFragmentRuntimeInfo& other) const;
};

struct HwVertexRuntimeInfo {
    u32 num_outputs;
    OutputMap outputs;
    std::array<u8, 2> flags;
    u32 clip_plane_enable;
    u8 extra_flag;
};

struct HwGeometryRuntimeInfo {
    u32 num_outputs;
    OutputMap outputs;
    u32 num_invocations;
    u32 output_vertices;
    u32 in_vertex_data_size;
    u32 out_vertex_data_size;
    u32 in_primitive;
    std::array<u32, 4> out_primitive;
    u32 mode;
    VAddr vs_copy;
    u64 vs_copy_dwords;
    u64 vs_copy_hash;
};

// The export and local stages carry one word.
struct HwStageWordRuntimeInfo {
    u32 value;
};

struct HwComputeRuntimeInfo {
    u32 lds_bytes;
    std::array<u32, 3> workgroup_size;
    std::array<u8, 3> tgid_enable;

    bool operator==(const HwComputeRuntimeInfo& other) const;
};

// Every field is zero unless the builder sets it.
struct RuntimeInfo {
    SwStage sw_stage{};
    HwStage hw_stage{};
    u32 denorm32 = 0;
    u32 denorm64 = 0;
    u32 round32 = 0;
    u32 round64 = 0;
    u32 user_sgpr_count = 0;
    u32 vgpr_comp_count = 0;
    u32 vgpr_alloc = 0;

    union SwInfo {
        std::array<u8, 28> raw{};
        SwTessControlRuntimeInfo tess_control;
        SwTessEvalRuntimeInfo tess_eval;
        SwVertexRuntimeInfo vertex;
    } sw_info;

    union HwInfo {
        std::array<u8, 216> raw{};
        HwFragmentRuntimeInfo fragment;
        HwVertexRuntimeInfo vertex;
        HwGeometryRuntimeInfo geometry;
        HwStageWordRuntimeInfo export_stage;
        HwStageWordRuntimeInfo local;
        HwComputeRuntimeInfo compute;
    } hw_info;

    bool operator==(const RuntimeInfo& other) const;
    bool HasSameSwInfo(const RuntimeInfo& other) const;
    bool HasSameHwInfo(const RuntimeInfo& other) const;
};

static_assert(sizeof(RuntimeInfo) == 280);
static_assert(offsetof(RuntimeInfo, vgpr_alloc) == 32);
static_assert(offsetof(RuntimeInfo, sw_info) == 36);
static_assert(offsetof(RuntimeInfo, hw_info) == 64);
static_assert(sizeof(RuntimeInfo::SwInfo) == 28);
static_assert(sizeof(RuntimeInfo::HwInfo) == 216);
static_assert(offsetof(SwTessControlRuntimeInfo, flag) == 16);
static_assert(offsetof(SwTessControlRuntimeInfo, output_base) == 24);
static_assert(offsetof(SwTessControlRuntimeInfo, output_cp_stride) == 20);
static_assert(sizeof(SwTessEvalRuntimeInfo) == 16);
static_assert(offsetof(SwVertexRuntimeInfo, base_instance_offset) == 10);
static_assert(offsetof(SwVertexRuntimeInfo, tess_emulated_primitive) == 12);
static_assert(offsetof(HwFragmentRuntimeInfo, input_semantics) == 12);
static_assert(offsetof(HwFragmentRuntimeInfo, targets) == 140);
static_assert(offsetof(HwFragmentRuntimeInfo, depth_export_format) == 204);
static_assert(offsetof(HwFragmentRuntimeInfo, sample_count) == 208);
static_assert(offsetof(HwFragmentRuntimeInfo, selection_flag) == 213);
static_assert(offsetof(HwVertexRuntimeInfo, outputs) == 4);
static_assert(offsetof(HwVertexRuntimeInfo, flags) == 16);
static_assert(offsetof(HwVertexRuntimeInfo, clip_plane_enable) == 20);
static_assert(offsetof(HwVertexRuntimeInfo, extra_flag) == 24);
static_assert(offsetof(HwGeometryRuntimeInfo, num_invocations) == 16);
static_assert(offsetof(HwGeometryRuntimeInfo, in_primitive) == 32);
static_assert(offsetof(HwGeometryRuntimeInfo, out_primitive) == 36);
static_assert(offsetof(HwGeometryRuntimeInfo, mode) == 52);
static_assert(offsetof(HwGeometryRuntimeInfo, vs_copy) == 56);
static_assert(offsetof(HwGeometryRuntimeInfo, vs_copy_hash) == 72);
static_assert(offsetof(HwComputeRuntimeInfo, workgroup_size) == 4);
static_assert(offsetof(HwComputeRuntimeInfo, tgid_enable) == 16);

} // namespace Shader
