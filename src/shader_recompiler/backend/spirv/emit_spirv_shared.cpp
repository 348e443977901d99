/*
 * Turns single shader operations into SPIR-V by appending instructions through the context; the
 * functions keep no state of their own. Shared accesses go from a byte address to an element
 * pointer through SharedElementPointer, which asserts that the view was declared beforehand. In
 * the lane operations a 64-bit mask enters through BallotOfMask and leaves through EmitBallot,
 * with bit n standing for lane n.
 */
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_shared.h"
#include "shader_recompiler/backend/spirv/stage_state.h"
#include "shader_recompiler/info.h"

// Shared memory, the lane operations of a wave mapped onto the subgroup, and
// undefined values.
namespace Shader::Backend::SPIRV {
namespace {

// SPIR-V numbers the Subgroup scope 3, and instructions take a scope as the id of a constant, not
// as a literal.
Id SubgroupScope(EmitContext& ctx) {
    return ctx.Constant(ctx.u32_id[0], 3u);
}

// The 64-bit lane mask in the low two words of a subgroup ballot.
Id BallotOfMask(EmitContext& ctx, Id mask) {
    const Id halves = ctx.OpBitcast(ctx.u32_id[1], mask);
    // The bitcast puts the low half first, so mask bit 0 is ballot bit 0; the two zero words leave
    // lanes 64 and up unset.
    return ctx.OpCompositeConstruct(ctx.u32_id[3], {halves, ctx.u32_zero_value,
                                                    ctx.u32_zero_value});
}

Id LaneIndex(EmitContext& ctx) {
    ASSERT_MSG(ctx.subgroup_local_invocation_id.IsValid(),
               "Lane operation without the subgroup invocation id");
    return ctx.OpLoad(ctx.u32_id[0], ctx.subgroup_local_invocation_id);
}

} // namespace

Id SharedElementPointer(EmitContext& ctx, const EmitContext::SharedMemoryView& view, Id address,
                        u32 shift) {
    ASSERT_MSG(view.variable.IsValid(), "Shared access of a width the shader does not declare");
    // With shift 2, byte address 22 gives element 5, the one that contains that byte.
    const Id index =
        ctx.OpShiftRightLogical(ctx.u32_id[0], address, ctx.Constant(ctx.u32_id[0], shift));
    // The declaration of the views must follow the same count, since a block needs the extra
    // member index and a plain array must not have it.
    if (std::popcount(SharedMemoryTypes(ctx.info)) > 1) {
        return ctx.OpAccessChain(view.pointer_type, view.variable, {ctx.u32_zero_value, index});
    }
    return ctx.OpAccessChain(view.pointer_type, view.variable, {index});
}

// --- Shared memory.

Id EmitLoadSharedU16(EmitContext& ctx, Id address) {
    // View, shift and result type go together: shift 1, 2 or 3 for elements of 2, 4 or 8 bytes.
    return ctx.OpLoad(ctx.u16_id, SharedElementPointer(ctx, ctx.shared_u16, address, 1));
}
Id EmitLoadSharedU32(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.u32_id[0], SharedElementPointer(ctx, ctx.shared_u32, address, 2));
}
Id EmitLoadSharedU64(EmitContext& ctx, Id address) {
    return ctx.OpLoad(ctx.u64_id, SharedElementPointer(ctx, ctx.shared_u64, address, 3));
}
void EmitWriteSharedU16(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedElementPointer(ctx, ctx.shared_u16, address, 1), value);
}
void EmitWriteSharedU32(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedElementPointer(ctx, ctx.shared_u32, address, 2), value);
}
void EmitWriteSharedU64(EmitContext& ctx, Id address, Id value) {
    ctx.OpStore(SharedElementPointer(ctx, ctx.shared_u64, address, 3), value);
}

// --- Lanes.

Id EmitLaneId(EmitContext& ctx) {
    return LaneIndex(ctx);
}

Id EmitWarpId(EmitContext&) {
    UNREACHABLE();
}

Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id quad_lane) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.u32_id[0], SubgroupScope(ctx), value,
                                              quad_lane);
}

// The lane may differ between invocations, which the broadcast in EmitReadLane does not allow.
Id EmitShuffle(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformShuffle(ctx.u32_id[0], SubgroupScope(ctx), value, lane);
}

// With mask 1, lane 5 reads from lane 4 and lane 4 from lane 5.
Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.u32_id[0], SubgroupScope(ctx), value, mask);
}

Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(ctx.u32_id[0], SubgroupScope(ctx), value, lane);
}

// The value of the lowest lane whose predicate holds, or of lane 0 when none
// does.
Id EmitReadFirstLane(EmitContext& ctx, Id value, Id predicate) {
    const Id scope = SubgroupScope(ctx);
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.u32_id[3], scope, predicate);
    const Id first = ctx.OpGroupNonUniformBallotFindLSB(ctx.u32_id[0], scope, ballot);
    const Id zero = ctx.u32_zero_value;
    const Id no_lanes = ctx.OpConstantComposite(ctx.u32_id[3], {zero, zero, zero, zero});
    // The search has an undefined result on an empty ballot, so the select below replaces it with
    // lane 0. With the predicate true in lanes 3 and 6 the ballot is 0x48 and lane 3 is read.
    const Id any = ctx.OpAny(ctx.bool_id[0], ctx.OpINotEqual(ctx.bool_id[3], ballot, no_lanes));
    const Id lane = ctx.OpSelect(ctx.u32_id[0], any, first, zero);
    return ctx.OpGroupNonUniformShuffle(ctx.u32_id[0], scope, value, lane);
}

// The lane's own value, except in the lane written, which takes the written
// value.
Id EmitWriteLane(EmitContext& ctx, Id value, Id written, Id lane) {
    // No data moves between lanes here; a lane number that matches none leaves all values as they
    // were.
    const Id is_written = ctx.OpIEqual(ctx.bool_id[0], LaneIndex(ctx), lane);
    return ctx.OpSelect(ctx.u32_id[0], is_written, written, value);
}

// Lanes 0 to 63 of the subgroup as bits 0 to 63; higher lanes are dropped.
Id EmitBallot(EmitContext& ctx, Id predicate) {
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.u32_id[3], SubgroupScope(ctx), predicate);
    // If only lanes 0 and 33 hold, the two words are 1 and 2 and the result is 0x0000000200000001.
    const Id low = ctx.OpVectorShuffle(ctx.u32_id[1], ballot, ballot, {0u, 1u});
    return ctx.OpBitcast(ctx.u64_id, low);
}

// The result is undefined for a zero mask.
Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.u32_id[0], SubgroupScope(ctx),
                                              BallotOfMask(ctx, mask));
}

// Gives each lane its own bit of the mask; lanes from 64 up get false.
Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformInverseBallot(ctx.bool_id[0], SubgroupScope(ctx),
                                              BallotOfMask(ctx, mask));
}

Id EmitGroupAny(EmitContext& ctx, Id predicate) {
    // A vote, which the shader's other lane operations do not declare.
    ctx.AddCapability(spv::CapabilityGroupNonUniformVote);
    return ctx.OpGroupNonUniformAny(ctx.bool_id[0], SubgroupScope(ctx), predicate);
}

// --- Undefined values.

Id EmitUndefU1(EmitContext& ctx) {
    // Each use of an undefined value may see different bits.
    return ctx.OpUndef(ctx.bool_id[0]);
}
Id EmitUndefU8(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
Id EmitUndefU16(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
Id EmitUndefU32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u32_id[0]);
}
Id EmitUndefU32x2(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u32_id[1]);
}
Id EmitUndefU32x3(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u32_id[2]);
}
Id EmitUndefU32x4(EmitContext& ctx) {
    return ctx.OpUndef(ctx.u32_id[3]);
}
Id EmitUndefF32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.f32_id[0]);
}
Id EmitUndefU64(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

} // namespace Shader::Backend::SPIRV
