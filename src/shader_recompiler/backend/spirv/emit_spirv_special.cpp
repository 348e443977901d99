// The instructions that frame a stage and those that are not computations:
// prologue and epilogue, discards, geometry emission, debug printing and the
// shader clock. The epilogue also carries object motion: the vertex stage
// records its clip-space positions in a history buffer and reads the same
// vertex's position of the previous frame; the fragment stage turns the pair
// into a motion vector for the temporal upscaler.

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/stage_state.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

namespace {

// Push-data members the epilogue reads.
constexpr u32 kPushXOffset = 0;
constexpr u32 kPushYOffset = 1;
constexpr u32 kPushXScale = 2;
constexpr u32 kPushYScale = 3;
// Selects a 32-byte record of the motion parameters; it is an index, not a byte offset.
constexpr u32 kPushMotionParam = 11;

// Scope Device, relaxed semantics.
constexpr u32 kScopeDevice = 1;
constexpr u32 kSemanticsRelaxed = 0;
constexpr u32 kScopeSubgroup = 3;

// Below this w a position carries no usable projection.
constexpr f32 kMinMotionW = 9.9999997e-06f;

// `type` must be the declared type of that member, as the access chain does no conversion.
Id PushMember(EmitContext& ctx, Id type, u32 member) {
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClassPushConstant, type);
    const Id pointer =
        ctx.OpAccessChain(pointer_type, ctx.push_data, {ctx.Constant(ctx.u32_id[0], member)});
    return ctx.OpLoad(type, pointer);
}

Id Component(EmitContext& ctx, Id type, Id vector, u32 index) {
    return ctx.OpCompositeExtract(type, vector, {index});
}

// base + index * stride + offset as a device address: the product and offset
// wrap at 32 bits, the sum with the base carries into its high half.
Id Address(EmitContext& ctx, u64 base, Id index, u32 stride, u32 offset) {
    const Id u32_type = ctx.u32_id[0];
    Id t = ctx.OpIMul(u32_type, index, ctx.Constant(u32_type, stride));
    if (offset != 0) {
        t = ctx.OpIAdd(u32_type, t, ctx.Constant(u32_type, offset));
    }
    const Id base_lo = ctx.Constant(u32_type, static_cast<u32>(base));
    const Id base_hi = ctx.Constant(u32_type, static_cast<u32>(base >> 32));
    // The base is baked in as two constants. For base 0x1FFFFFFF0, index 2 and stride 16 the low
    // words add to 0x10 with carry 1, and the result is 0x200000010.
    const Id sum = ctx.OpIAddCarry(ctx.full_result_u32x2, base_lo, t);
    const Id lo = Component(ctx, u32_type, sum, 0);
    const Id hi = ctx.OpIAdd(u32_type, base_hi, Component(ctx, u32_type, sum, 1));
    return ctx.OpBitcast(ctx.u64_id, ctx.OpCompositeConstruct(ctx.u32_id[1], {lo, hi}));
}

// A 16-byte aligned load of a vector through a device address.
Id LoadVec4(EmitContext& ctx, Id vec_type, Id address) {
    const Id pointer_type = ctx.OpTypePointer(spv::StorageClassPhysicalStorageBuffer, vec_type);
    const Id pointer = ctx.OpConvertUToPtr(pointer_type, address);
    // The address must really be a multiple of 16. The callers' strides of 16 and 32 and offsets
    // of 0 and 16 keep that so when the base addresses are aligned.
    return ctx.OpLoad(vec_type, pointer, spv::MemoryAccessAlignedMask, {16u});
}

// Opens a selection construct on `condition`; returns its body and merge
// labels, the body placed.
std::pair<Id, Id> BeginIf(EmitContext& ctx, Id condition) {
    // The body has to end in a branch to the merge label, through EndIf or directly as the history
    // read does. Until then current_block stays on the earlier block.
    const Id body = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMaskNone);
    ctx.OpBranchConditional(condition, body, merge);
    ctx.AddLabel(body);
    return {body, merge};
}

void EndIf(EmitContext& ctx, Id merge) {
    ctx.OpBranch(merge);
    ctx.AddLabel(merge);
    // A phi names its predecessors by block label, so current_block has to follow to the merge
    // block.
    ctx.current_block = merge;
}

// `bit` is a mask value, not a bit position.
Id FlagSet(EmitContext& ctx, Id flags, u32 bit) {
    const Id u32_type = ctx.u32_id[0];
    const Id masked = ctx.OpBitwiseAnd(u32_type, flags, ctx.Constant(u32_type, bit));
    return ctx.OpINotEqual(ctx.bool_id[0], masked, ctx.u32_zero_value);
}

// Record r0 holds the write base slot, the read base slot, the vertices per instance and the
// flags; r1 holds the first vertex, the first instance and the instance count. Outside that range,
// or without the matching flag, the history buffer is not touched.
void EmitVertexMotion(EmitContext& ctx) {
    const Id u32_type = ctx.u32_id[0];
    const Id f32_type = ctx.f32_id[0];
    const Id bool_type = ctx.bool_id[0];
    const u64 params = ctx.motion_params_address;
    const u64 positions = ctx.motion_positions_address;

    const Id pos = ctx.OpLoad(ctx.f32_id[3], ctx.output_position);
    const Id m = PushMember(ctx, u32_type, kPushMotionParam);
    const Id r0 = LoadVec4(ctx, ctx.u32_id[3], Address(ctx, params, m, 32, 0));
    const Id r1 = LoadVec4(ctx, ctx.u32_id[3], Address(ctx, params, m, 32, 16));
    const Id per_instance = Component(ctx, u32_type, r0, 2);

    // The subtractions wrap, so one unsigned comparison checks both ends: vertex 5 with first
    // vertex 8 gives 0xFFFFFFFD, which is not below the count.
    const Id v = ctx.OpISub(u32_type, ctx.OpLoad(u32_type, ctx.vertex_index),
                            Component(ctx, u32_type, r1, 0));
    const Id i = ctx.OpISub(u32_type, ctx.OpLoad(u32_type, ctx.instance_index),
                            Component(ctx, u32_type, r1, 1));
    const Id inside =
        ctx.OpLogicalAnd(bool_type, ctx.OpULessThan(bool_type, v, per_instance),
                         ctx.OpULessThan(bool_type, i, Component(ctx, u32_type, r1, 2)));
    // Vertex 5 of instance 2, at 100 vertices per instance, is slot 205 after the base.
    const Id linear = ctx.OpIAdd(u32_type, v, ctx.OpIMul(u32_type, i, per_instance));
    const Id flags = Component(ctx, u32_type, r0, 3);
    const Id write = ctx.OpLogicalAnd(bool_type, inside, FlagSet(ctx, flags, MotionParams::kWrite));
    const Id read = ctx.OpLogicalAnd(bool_type, inside, FlagSet(ctx, flags, MotionParams::kRead));

    const auto [write_body, after_write] = BeginIf(ctx, write);
    const Id slot = ctx.OpIAdd(u32_type, Component(ctx, u32_type, r0, 0), linear);
    for (u32 c = 0; c < 4; ++c) {
        // Slots are 16 bytes, so component 2 of slot 3 is at byte 56. The same vertex can be
        // shaded more than once, and the atomic exchange keeps such overlapping writes from being
        // a data race; the old value is not used.
        const Id pointer =
            ctx.OpConvertUToPtr(ctx.physical_u32_pointer_type, Address(ctx, positions, slot, 16, 4 * c));
        const Id bits = ctx.OpBitcast(u32_type, Component(ctx, f32_type, pos, c));
        ctx.OpAtomicExchange(u32_type, pointer, ctx.Constant(u32_type, kScopeDevice),
                             ctx.Constant(u32_type, kSemanticsRelaxed), bits);
    }
    EndIf(ctx, after_write);

    const auto [read_body, after_read] = BeginIf(ctx, read);
    const Id previous_slot = ctx.OpIAdd(u32_type, Component(ctx, u32_type, r0, 1), linear);
    const Id prev = LoadVec4(ctx, ctx.f32_id[3], Address(ctx, positions, previous_slot, 16, 0));
    ctx.OpBranch(after_read);
    ctx.AddLabel(after_read);
    ctx.current_block = after_read;
    // The parents are the two blocks that branch here: after_write, which holds the condition, and
    // read_body. Opening another block between the two constructs would change the first parent.
    // Without a read the history equals the current position, so the motion comes out as zero.
    const Id history = ctx.OpPhi(ctx.f32_id[3], {pos, after_write, prev, read_body});

    // z of the history says whether it holds a previous position.
    const Id valid = ctx.OpSelect(f32_type, read, ctx.Constant(f32_type, 1.0f), ctx.f32_zero_value);
    ctx.OpStore(ctx.motion_cur, pos);
    ctx.OpStore(ctx.motion_prev, ctx.OpCompositeInsert(ctx.f32_id[3], valid, history, {2u}));
}

// Divides by w per fragment, after the clip-space positions were interpolated. The vector points
// from the current to the previous place: a projected x of 0.5 now and 0.25 before, with scale
// 960, gives -240.
void EmitFragmentMotion(EmitContext& ctx) {
    const Id f32_type = ctx.f32_id[0];
    const Id bool_type = ctx.bool_id[0];
    const Id cur = ctx.OpLoad(ctx.f32_id[3], ctx.motion_cur_input);
    const Id prev = ctx.OpLoad(ctx.f32_id[3], ctx.motion_prev_input);
    const Id xs = PushMember(ctx, f32_type, kPushXScale);
    const Id ys = PushMember(ctx, f32_type, kPushYScale);
    const auto projected = [&](Id vector, u32 c) {
        return ctx.OpFDiv(f32_type, Component(ctx, f32_type, vector, c),
                          Component(ctx, f32_type, vector, 3));
    };
    const auto delta = [&](u32 c, Id scale) {
        return ctx.OpFMul(f32_type, ctx.OpFSub(f32_type, projected(prev, c), projected(cur, c)),
                          scale);
    };
    const Id dx = delta(0, xs);
    const Id dy = delta(1, ys);
    const Id min_w = ctx.Constant(f32_type, kMinMotionW);
    // The divisions above run regardless; for a small, negative or NaN w the selects below replace
    // their results with zero.
    const Id valid = ctx.OpLogicalAnd(
        bool_type, ctx.OpFOrdGreaterThan(bool_type, Component(ctx, f32_type, prev, 3), min_w),
        ctx.OpFOrdGreaterThan(bool_type, Component(ctx, f32_type, cur, 3), min_w));
    const Id zero = ctx.f32_zero_value;
    const Id depth = Component(ctx, f32_type, ctx.OpLoad(ctx.f32_id[3], ctx.frag_coord), 2);
    // z passes on the interpolated history flag, and w holds the fragment depth even when the
    // motion is zeroed.
    ctx.OpStore(ctx.motion_vector,
                ctx.OpCompositeConstruct(
                    ctx.f32_id[3], {ctx.OpSelect(f32_type, valid, dx, zero),
                                    ctx.OpSelect(f32_type, valid, dy, zero),
                                    ctx.OpSelect(f32_type, valid,
                                                 Component(ctx, f32_type, prev, 2), zero),
                                    depth}));
}

// Depth from the guest's [-1, 1] to the device's [0, 1].
void ConvertDepthMode(EmitContext& ctx) {
    const Id f32_type = ctx.f32_id[0];
    const Id pos = ctx.OpLoad(ctx.f32_id[3], ctx.output_position);
    // The new z is (z + w) / 2, taken before the division by w: with w 2, z of -2 becomes 0 and z
    // of 2 stays 2, which is depth 1.
    const Id sum = ctx.OpFAdd(f32_type, Component(ctx, f32_type, pos, 2),
                              Component(ctx, f32_type, pos, 3));
    const Id z = ctx.OpFMul(f32_type, sum, ctx.Constant(f32_type, 0.5f));
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.f32_id[3], z, pos, {2u}));
}

// Half a viewport dimension, limited to the guest's 16384-wide screen space.
f32 HalfViewport(u32 max_dimension) {
    // A limit of 4096 gives 2048; 16384 and anything above give 8192.
    return static_cast<f32>(max_dimension < 16384 ? max_dimension >> 1 : 8192);
}

// Positions in screen space (clipping disabled) back to clip space through
// the viewport transform in push data.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    ASSERT_MSG(!WritesAttribute(ctx.info, IR::Attribute::ViewportIndex),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id f32_type = ctx.f32_id[0];
    const Id one = ctx.Constant(f32_type, 1.0f);
    const Id pos = ctx.OpLoad(ctx.f32_id[3], ctx.output_position);
    // Computes (pos * scale + offset) / half - 1. With scale 1, offset 0 and half 8192, a position
    // of 0 becomes -1, 8192 becomes 0 and 16384 becomes 1.
    const auto convert = [&](u32 c, u32 scale_member, u32 offset_member, u32 max_dimension) {
        const Id scaled = ctx.OpFMul(f32_type, Component(ctx, f32_type, pos, c),
                                     PushMember(ctx, f32_type, scale_member));
        const Id screen =
            ctx.OpFAdd(f32_type, scaled, PushMember(ctx, f32_type, offset_member));
        const Id half = ctx.Constant(f32_type, HalfViewport(max_dimension));
        return ctx.OpFSub(f32_type, ctx.OpFDiv(f32_type, screen, half), one);
    };
    const Id x = convert(0, kPushXScale, kPushXOffset, ctx.profile.max_viewport_width);
    const Id y = convert(1, kPushYScale, kPushYOffset, ctx.profile.max_viewport_height);
    const Id converted = ctx.OpCompositeConstruct(
        ctx.f32_id[3], {x, y, Component(ctx, f32_type, pos, 2), Component(ctx, f32_type, pos, 3)});
    ctx.OpStore(ctx.output_position, converted);
}

} // Anonymous namespace

// Sets up values for the body to refer to, so it has to come before the body. The workgroup index
// is defined only for shaders that read it.
void EmitPrologue(EmitContext& ctx) {
    if (ctx.hw_stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ReadsAttribute(ctx.info, IR::Attribute::WorkgroupIndex)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

void EmitEpilogue(EmitContext& ctx) {
    // Motion comes first because both conversions overwrite output_position, and the history must
    // hold the position as the shader wrote it.
    if (ctx.motion_cur.IsValid()) {
        EmitVertexMotion(ctx);
    }
    if (ctx.motion_vector.IsValid()) {
        EmitFragmentMotion(ctx);
    }
    if (ctx.hw_stage == HwStage::Vertex) {
        // The two conversions do not disturb each other: one changes z alone, the other x and y
        // alone.
        if (ConvertsDepthMode(ctx.runtime_info)) {
            ConvertDepthMode(ctx);
        }
        if (ConvertsToClipSpace(ctx.runtime_info)) {
            ConvertPositionToClipSpace(ctx);
        }
    }
}

// Demotion does not end the block: the invocation runs on as a helper, so its neighbours'
// derivatives stay defined while its own outputs are dropped.
void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocationEXT();
}

void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const auto [body, merge] = BeginIf(ctx, condition);
    ctx.OpDemoteToHelperInvocationEXT();
    EndIf(ctx, merge);
}

void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2,
                    Id arg3) {
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    // The instruction's flags carry the number of arguments in use; with 2, only arg0 and arg1 are
    // passed.
    const u32 count = inst->Flags<u32>();
    ASSERT(count <= args.size());
    ctx.OpDebugPrintf(ctx.void_id, format, std::span<const Id>{args.data(), count});
}

// Output variables are undefined after this, so the shader has to write them again for the next
// vertex.
void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

// Without clock support the result is the constant 1, so the difference of two readings is 0.
Id EmitMemtime(EmitContext& ctx) {
    if (!ctx.profile.support_subgroup_clock) {
        return ctx.u64_one_value;
    }
    return ctx.OpReadClockKHR(ctx.u64_id, ctx.Constant(ctx.u32_id[0], kScopeSubgroup));
}

} // namespace Shader::Backend::SPIRV
