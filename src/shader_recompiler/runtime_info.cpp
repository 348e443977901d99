/*
 * Decides whether two pipeline states count as the same shader permutation. RuntimeInfo's
 * comparison checks the stages and common registers first, then the software and hardware unions,
 * where the stage picks the member to read. Fields are compared by name or through a mask, not as
 * one raw block, so padding and fields that are deliberately left out cannot split a permutation.
 * A field added to one of these structs must be added here too if it changes generated code.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "shader_recompiler/runtime_info.h"
#include "shader_recompiler/switches.h"

namespace Shader {

namespace {

// What a target compares by: its first 18 bits (formats, conversion, export
// format and the fix-up flag) and its four swizzle bytes, in one word.
constexpr u64 kColorBufferKeyMask = ((u64{1} << 18) - 1) | (u64{0xFFFF'FFFF} << 24);
// The mask relies on this layout: the swizzle starts at byte 3, which is bit 24 of a little-endian
// word, and fills bits 24 to 55. Bits 18 to 23 and the reserved byte stay out of the key.
static_assert(offsetof(PsColorBuffer, swizzle) == 3 && sizeof(AmdGpu::CompMapping) == 4);

// Copying the eight bytes gives one word to mask without breaking the aliasing rules. Targets that
// differ only in reserved get the same key.
u64 ColorBufferKey(const PsColorBuffer& buffer) {
    u64 word;
    std::memcpy(&word, &buffer, sizeof(word));
    return word & kColorBufferKeyMask;
}

// All targets at once, without a branch per target.
bool SameTargets(const std::array<PsColorBuffer, 8>& a, const std::array<PsColorBuffer, 8>& b) {
    // Each XOR leaves a bit set where two keys differ, and the OR collects them, so zero at the
    // end means that all eight pairs match.
    u64 differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        differ |= ColorBufferKey(a[i]) ^ ColorBufferKey(b[i]);
    }
    return differ == 0;
}

// Only the low half of the input masks counts: 0x10002 and 0x2 compare equal.
constexpr u32 kLow16 = 0xFFFF;

} // namespace

// Uses the same key as SameTargets, so comparing one target and comparing the whole array cannot
// disagree.
bool PsColorBuffer::operator==(const PsColorBuffer& other) const {
    return ColorBufferKey(*this) == ColorBufferKey(other);
}

bool HwFragmentRuntimeInfo::operator==(const HwFragmentRuntimeInfo& other) const {
    if (!SameTargets(targets, other.targets) ||
        (input_enable & kLow16) != (other.input_enable & kLow16) ||
        (input_address & kLow16) != (other.input_address & kLow16) ||
        input_count != other.input_count || depth_export_format != other.depth_export_format ||
        sample_count != other.sample_count || depth_exports != other.depth_exports ||
        front_face_all_bits != other.front_face_all_bits ||
        second_source_blend != other.second_source_blend || emulate_clip_distances != other.emulate_clip_distances ||
        selection_flag != other.selection_flag) {
        return false;
    }
    // The count field is wider than the table behind it.
    const u32 count = std::min<u32>(input_count, static_cast<u32>(input_semantics.size()));
    // The counts are already known to be equal, so one bound serves both sides. Entries past it
    // are ignored: with a count of 3, the first 12 bytes decide.
    return std::memcmp(input_semantics.data(), other.input_semantics.data(),
                       count * sizeof(u32)) == 0;
}

bool HwComputeRuntimeInfo::operator==(const HwComputeRuntimeInfo& other) const {
    if (workgroup_size != other.workgroup_size || tgid_enable != other.tgid_enable) {
        return false;
    }
    // The LDS size separates permutations only while LdsSizeIsKey() holds; otherwise two shaders
    // that differ in nothing else compare equal.
    return !LdsSizeIsKey() || lds_bytes == other.lds_bytes;
}

// The stages must be compared before the unions: both helpers switch on this object's stage alone
// and read the same member from other. The && chain stops at the first difference, so they run
// only when the stages agree.
bool RuntimeInfo::operator==(const RuntimeInfo& other) const {
    return hw_stage == other.hw_stage && sw_stage == other.sw_stage &&
           denorm32 == other.denorm32 && denorm64 == other.denorm64 &&
           round32 == other.round32 && round64 == other.round64 &&
           user_sgpr_count == other.user_sgpr_count && vgpr_comp_count == other.vgpr_comp_count &&
           vgpr_alloc == other.vgpr_alloc && HasSameSwInfo(other) && HasSameHwInfo(other);
}

// Call it only when both sides have the same sw_stage, since other's stage is not looked at.
bool RuntimeInfo::HasSameSwInfo(const RuntimeInfo& other) const {
    switch (sw_stage) {
    case SwStage::TessellationControl: {
        const SwTessControlRuntimeInfo& a = sw_info.tess_control;
        const SwTessControlRuntimeInfo& b = other.sw_info.tess_control;
        // Compared field by field because the three bytes after flag are padding, whose content a
        // raw comparison would include.
        return a.input_cp_stride == b.input_cp_stride && a.num_input_cp == b.num_input_cp &&
               a.output_cp_count == b.output_cp_count && a.domain == b.domain && a.flag == b.flag &&
               a.output_cp_stride == b.output_cp_stride && a.output_base == b.output_base;
    }
    case SwStage::TessellationEval:
        return sw_info.tess_eval == other.sw_info.tess_eval;
    case SwStage::Vertex: {
        const SwVertexRuntimeInfo& a = sw_info.vertex;
        const SwVertexRuntimeInfo& b = other.sw_info.vertex;
        return a.step_rate_0 == b.step_rate_0 && a.step_rate_1 == b.step_rate_1 &&
               a.base_vertex_offset == b.base_vertex_offset &&
               a.base_instance_offset == b.base_instance_offset &&
               a.tess_emulated_primitive == b.tess_emulated_primitive;
    }
    // The remaining stages have no software state to compare, so leftover bytes in the union do
    // not matter.
    default:
        return true;
    }
}

// As with HasSameSwInfo, both sides must already have the same hw_stage.
bool RuntimeInfo::HasSameHwInfo(const RuntimeInfo& other) const {
    switch (hw_stage) {
    case HwStage::Fragment:
        return hw_info.fragment == other.hw_info.fragment;
    case HwStage::Vertex: {
        const HwVertexRuntimeInfo& a = hw_info.vertex;
        const HwVertexRuntimeInfo& b = other.hw_info.vertex;
        return a.num_outputs == b.num_outputs && a.outputs == b.outputs && a.flags == b.flags &&
               a.clip_plane_enable == b.clip_plane_enable && a.extra_flag == b.extra_flag;
    }
    case HwStage::Geometry: {
        // The copy shader counts by its key: its address and size, like the
        // ring sizes and mode, do not make another permutation.
        const HwGeometryRuntimeInfo& a = hw_info.geometry;
        const HwGeometryRuntimeInfo& b = other.hw_info.geometry;
        // The input and output vertex data sizes are the ring sizes left out here. A copy shader
        // at another address still matches as long as its hash is equal.
        return a.num_outputs == b.num_outputs && a.outputs == b.outputs &&
               a.num_invocations == b.num_invocations && a.output_vertices == b.output_vertices &&
               a.in_primitive == b.in_primitive && a.out_primitive == b.out_primitive &&
               a.vs_copy_hash == b.vs_copy_hash;
    }
    // The export and local stages have a single word each, so its value is the whole comparison.
    case HwStage::Export:
        return hw_info.export_stage.value == other.hw_info.export_stage.value;
    case HwStage::Local:
        return hw_info.local.value == other.hw_info.local.value;
    // Nothing in the hardware union is compared for a hull stage; differences have to show in the
    // common fields or the software union.
    case HwStage::Hull:
        return true;
    case HwStage::Compute:
        return hw_info.compute == other.hw_info.compute;
    }
    // The switch has no default, so a stage value without a case ends up here and counts as equal.
    return true;
}

} // namespace Shader
