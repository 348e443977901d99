/*
 * Turns the IR's atomic operations and barriers into SPIR-V. An atomic emitter forms a pointer to
 * one element, in shared memory, in a typed view of a buffer or in an image texel, applies the
 * instruction to it and returns the id of the value held before. Most are one-line calls of a
 * helper that takes the instruction as a member pointer. Operations without a direct instruction
 * are built from control flow: a compare-exchange loop for wrapping counters, and a branch between
 * two integer atomics for float minimum and maximum. Those helpers end in a new block and update
 * ctx.current_block, so code emitted afterwards belongs to that block.
 */
#include <functional>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_context.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/emit_spirv_shared.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/profile.h"

// Atomics on shared memory, buffers and storage images, and the barriers.
// Every atomic is device-scoped and relaxed: ordering between invocations
// comes only from the barriers.
namespace Shader::Backend::SPIRV {
namespace {

// AcquireRelease | UniformMemory | WorkgroupMemory | AtomicCounterMemory |
// ImageMemory.
constexpr u32 kAllMemorySemantics = 0xD48;

using AtomicOp = Id (EmitContext::*)(Id result_type, Id pointer, Id memory, Id semantics,
                                     Id value);
// Forms a pointer to the element an atomic works on, at the position of the
// code where it is called.
using PointerFn = std::function<Id()>;

// SPIR-V takes scopes as ids of constants, not as literals; 1 is the Device scope.
Id DeviceScope(EmitContext& ctx) {
    return ctx.Constant(ctx.u32_id[0], 1u);
}

// Semantics of zero ask for no ordering at all. Compare-exchange needs this operand twice, once
// for success and once for failure.
Id Relaxed(EmitContext& ctx) {
    return ctx.u32_zero_value;
}

// The shared element of a 32-bit or a 64-bit atomic.
Id SharedAtomicPointer(EmitContext& ctx, Id address, bool is64) {
    // The width picks the shared view and the last argument together, so the element the pointer
    // names agrees with the result type chosen in SharedAtomic.
    return is64 ? SharedElementPointer(ctx, ctx.shared_u64, address, 3)
                : SharedElementPointer(ctx, ctx.shared_u32, address, 2);
}

// `op` must take a value operand, as AtomicOp demands; `is64` must match the width of `value`,
// because result type, pointer and value have to agree in one instruction.
Id SharedAtomic(EmitContext& ctx, Id address, Id value, bool is64, AtomicOp op) {
    const Id type = is64 ? ctx.u64_id : ctx.u32_id[0];
    const Id pointer = SharedAtomicPointer(ctx, address, is64);
    return (ctx.*op)(type, pointer, DeviceScope(ctx), Relaxed(ctx), value);
}

// The buffer element at `index` in the view's units, after the binding's
// offset in those units.
Id BufferPointer(EmitContext& ctx, const EmitContext::BufferView& view, Id offset, Id index) {
    // A buffer may lack some of its typed views, and the missing one has no valid id. Stopping
    // here is clearer than emitting an access chain with an invalid base.
    ASSERT_MSG(view.id.IsValid(), "Buffer atomic on a view the buffer does not declare");
    // The offset is optional. With index 5 and an offset of 4 the atomic works on element 9;
    // without an offset no addition is emitted.
    if (offset.IsValid()) {
        index = ctx.OpIAdd(ctx.u32_id[0], index, offset);
    }
    // The first index, 0, selects the member of the block that holds the array, the second the
    // element within it.
    return ctx.OpAccessChain(view.pointer_type, view.id, {ctx.u32_zero_value, index});
}

// The whole handle is the index here, in contrast to Image, which uses its low 16 bits. The result
// refers to the context's own entry and is not a copy.
const EmitContext::BufferDefinition& Buffer(EmitContext& ctx, u32 handle) {
    ASSERT_MSG(handle < ctx.buffers.size(), "Buffer binding {} out of range", handle);
    return ctx.buffers[handle];
}

// `index` counts 32-bit elements and must not include the binding's offset, which BufferPointer
// adds.
Id BufferAtomicU32(EmitContext& ctx, u32 handle, Id index, Id value, AtomicOp op) {
    const auto& buffer = Buffer(ctx, handle);
    const Id pointer = BufferPointer(ctx, buffer.u32_view, buffer.offset_dwords, index);
    return (ctx.*op)(ctx.u32_id[0], pointer, DeviceScope(ctx), Relaxed(ctx), value);
}

// Floats have the width of a u32, so the offset in dwords applies here too; only the view and the
// result type change.
Id BufferAtomicF32(EmitContext& ctx, u32 handle, Id index, Id value, AtomicOp op) {
    const auto& buffer = Buffer(ctx, handle);
    const Id pointer = BufferPointer(ctx, buffer.f32_view, buffer.offset_dwords, index);
    return (ctx.*op)(ctx.f32_id[0], pointer, DeviceScope(ctx), Relaxed(ctx), value);
}

Id BufferAtomicU64(EmitContext& ctx, u32 handle, Id index, Id value, AtomicOp op) {
    const auto& buffer = Buffer(ctx, handle);
    // Elements are 8 bytes wide, so the offset must be the one in qwords. The dword offset would
    // be twice as large and reach the wrong element.
    const Id pointer = BufferPointer(ctx, buffer.u64_view, buffer.offset_qwords, index);
    return (ctx.*op)(ctx.u64_id, pointer, DeviceScope(ctx), Relaxed(ctx), value);
}

// Does not fit AtomicOp because of the second semantics operand and the comparator. The new value
// comes before the comparator; both are plain ids, so exchanging them would compile without
// complaint.
Id BufferAtomicU32CmpSwap(EmitContext& ctx, u32 handle, Id index, Id value, Id comparator) {
    const auto& buffer = Buffer(ctx, handle);
    const Id pointer = BufferPointer(ctx, buffer.u32_view, buffer.offset_dwords, index);
    return ctx.OpAtomicCompareExchange(ctx.u32_id[0], pointer, DeviceScope(ctx), Relaxed(ctx),
                                       Relaxed(ctx), value, comparator);
}

const EmitContext::TextureDefinition& Image(EmitContext& ctx, u32 handle) {
    // Only the low 16 bits select the image: a handle of 0x00030002 names entry 2. The bound is
    // checked after masking.
    const u32 index = handle & 0xFFFF;
    ASSERT_MSG(index < ctx.images.size(), "Image binding {} out of range", index);
    return ctx.images[index];
}

// The texel an image atomic works on: sample 0 at the coordinates.
Id TexelPointer(EmitContext& ctx, u32 handle, Id coords, Id pointer_type) {
    // The instruction takes a pointer to the image, so the id of the binding goes in directly and
    // no image is loaded first.
    return ctx.OpImageTexelPointer(pointer_type, Image(ctx, handle).id, coords,
                                   ctx.u32_zero_value);
}

// The integer type of the texels of an image: a signed image's texel pointer
// must point to a signed integer.
Id TexelIntegerType(EmitContext& ctx, u32 handle) {
    // Compares the address of the type table and not its contents. An image whose table is
    // anything but the context's i32 one is treated as unsigned here.
    return Image(ctx, handle).data_types == &ctx.i32_id ? ctx.i32_id[0] : ctx.u32_id[0];
}

Id TexelIntegerPointer(EmitContext& ctx, u32 handle, Id coords) {
    const Id texel_type = TexelIntegerType(ctx, handle);
    // The context holds a ready pointer type for unsigned texels; the signed one is requested when
    // needed. The pointer must agree with TexelIntegerType, since callers use that as the type of
    // the atomic.
    const Id pointer_type = texel_type == ctx.u32_id[0]
                                ? ctx.image_u32_pointer_type
                                : ctx.OpTypePointer(spv::StorageClassImage, texel_type);
    return TexelPointer(ctx, handle, coords, pointer_type);
}

// Expects a value that is already u32: for a u32 target it is returned untouched, and otherwise
// its bits are reinterpreted.
Id AsType(EmitContext& ctx, Id type, Id value) {
    return type == ctx.u32_id[0] ? value : ctx.OpBitcast(type, value);
}

// Callers deal in u32 whatever the image holds. On a signed image the operand is cast to i32, the
// atomic runs on i32 and the old value is cast back, so a texel of -1 is returned as 0xFFFFFFFF.
// Whether a minimum or maximum compares as signed still depends on `op`.
Id ImageAtomicU32(EmitContext& ctx, u32 handle, Id coords, Id value, AtomicOp op) {
    const Id texel_type = TexelIntegerType(ctx, handle);
    const Id pointer = TexelIntegerPointer(ctx, handle, coords);
    const Id old = (ctx.*op)(texel_type, pointer, DeviceScope(ctx), Relaxed(ctx),
                             AsType(ctx, texel_type, value));
    return texel_type == ctx.u32_id[0] ? old : ctx.OpBitcast(ctx.u32_id[0], old);
}

// Replaces the element `pointer` gives by `update(old)` with a
// compare-exchange loop, for the read-modify-writes SPIR-V has no atomic
// for; returns the value the element held before. The invocations of a
// subgroup leave the loop on different iterations, and a value defined in
// the loop and read after it is, on some drivers (lavapipe), the last
// iteration's for every invocation. So each invocation's value travels
// round the loop in a variable and the loop is left from its header only:
// what is read after the loop is the value the invocation itself carried
// out. An invocation is done when its exchange saw the value its update
// was computed from; a failed exchange returns the value to try next. The
// element may hold `memory_type`, an integer of the value's width.
Id CompareExchangeLoop(EmitContext& ctx, Id type, Id memory_type, const PointerFn& pointer,
                       const std::function<Id(Id old)>& update) {
    // `update` works on values of `type`, while the atomics and the variable use `memory_type`.
    // These two conversions mark the border and emit nothing when the types are equal.
    const auto to_value = [&](Id id) {
        return memory_type == type ? id : ctx.OpBitcast(type, id);
    };
    const auto to_memory = [&](Id id) {
        return memory_type == type ? id : ctx.OpBitcast(memory_type, id);
    };
    const Id bool_type = ctx.bool_id[0];
    // Private storage gives each invocation its own copy. Neither variable has an initial value,
    // so both are stored to before the loop is entered.
    const Id expected_variable =
        ctx.DefineVariable(memory_type, std::nullopt, spv::StorageClassPrivate);
    const Id done_variable = ctx.DefineVariable(bool_type, std::nullopt, spv::StorageClassPrivate);
    // Formed once, ahead of the loop, in a block that every iteration passes through first, so the
    // body may use the pointer again and again.
    const Id element = pointer();
    // The plain load is just a first guess. If the element changes before the exchange, the
    // exchange fails and supplies the current value.
    ctx.OpStore(expected_variable,
                ctx.OpAtomicLoad(memory_type, element, DeviceScope(ctx), Relaxed(ctx)));
    // Starting with false makes the header enter the body, so at least one exchange is carried
    // out.
    ctx.OpStore(done_variable, ctx.false_value);
    // The ids are reserved before any of the blocks exist, because the branches and the merge
    // instruction name blocks that are placed later.
    const Id header = ctx.OpLabel();
    const Id body = ctx.OpLabel();
    const Id continue_block = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpBranch(header);
    ctx.AddLabel(header);
    // Loaded ahead of OpLoopMerge, which must stand directly before the branch that ends the
    // header.
    const Id done = ctx.OpLoad(bool_type, done_variable);
    ctx.OpLoopMerge(merge, continue_block, spv::LoopControlMaskNone);
    ctx.OpBranchConditional(done, merge, body);
    ctx.AddLabel(body);
    const Id expected = ctx.OpLoad(memory_type, expected_variable);
    // Stores the updated value only if the element still equals `expected`, and returns what it
    // held in either case. Suppose 7 was expected and another invocation has written 8: nothing is
    // stored and `seen` is 8.
    const Id seen =
        ctx.OpAtomicCompareExchange(memory_type, element, DeviceScope(ctx), Relaxed(ctx),
                                    Relaxed(ctx), to_memory(update(to_value(expected))), expected);
    // In that example the variable becomes 8 and done stays false, so the next round tries
    // update(8). On success `seen` equals `expected`, and the variable keeps the value from before
    // the update.
    ctx.OpStore(expected_variable, seen);
    ctx.OpStore(done_variable, ctx.OpIEqual(bool_type, seen, expected));
    ctx.OpBranch(continue_block);
    // The back edge comes from a block of its own, the continue target declared in the header; the
    // body may not branch to the header directly.
    ctx.AddLabel(continue_block);
    ctx.OpBranch(header);
    ctx.AddLabel(merge);
    // Emission goes on in the merge block and no longer in the block where the call began, so the
    // record of the current block has to follow.
    ctx.current_block = merge;
    // Reads the variable and not `seen`, for the reason given above the function. This is the old
    // value, converted to `type`.
    return to_value(ctx.OpLoad(memory_type, expected_variable));
}

// Any type other than u64 is taken for u32. The wrapping helpers pass `type` and not the memory
// type, so a signed texel type does not arrive here.
Id Zero(EmitContext& ctx, Id type) {
    return type == ctx.u64_id ? ctx.u64_zero_value : ctx.u32_zero_value;
}
Id One(EmitContext& ctx, Id type) {
    return type == ctx.u64_id ? ctx.u64_one_value : ctx.u32_one_value;
}

// True when the wrap operand is the largest value of its width: the
// hardware's wrapping increment and decrement are then SPIR-V's plain ones.
bool WrapsAtMaximum(const IR::Value& wrap) {
    // A wrap operand known only at run time may still be the maximum, but that cannot be decided
    // here. The loop is then used and gives the same result.
    if (!wrap.IsImmediate()) {
        return false;
    }
    // An immediate that is not U64 is read as U32, so the operand must have one of these two
    // types.
    return wrap.Type() == IR::Type::U64 ? wrap.U64() == ~u64{0} : wrap.U32() == ~u32{0};
}

// One atomic without an operand on an element of `memory_type`, returned as
// `type`.
Id PlainAtomic(EmitContext& ctx, Id type, Id memory_type, Id pointer,
               Id (EmitContext::*op)(Id, Id, Id, Id)) {
    // The instruction works in the type the pointer names, and the old value is cast only if the
    // caller's type differs.
    const Id old = (ctx.*op)(memory_type, pointer, DeviceScope(ctx), Relaxed(ctx));
    return memory_type == type ? old : ctx.OpBitcast(type, old);
}

// The hardware's wrapping increment: old >= wrap ? 0 : old + 1. `operand` is
// the IR's wrap operand, `wrap` its definition.
Id WrappingIncrement(EmitContext& ctx, Id type, const PointerFn& pointer,
                     const IR::Value& operand, Id wrap, Id memory_type = {}) {
    // Without a memory type the element is taken to hold `type` itself. Images pass one because
    // their texels may be signed.
    memory_type = memory_type.IsValid() ? memory_type : type;
    // With wrap = 0xFFFFFFFF, old >= wrap holds only for 0xFFFFFFFF, and adding 1 to that gives 0
    // anyway. One instruction then does the work of the loop.
    if (WrapsAtMaximum(operand)) {
        return PlainAtomic(ctx, type, memory_type, pointer(), &EmitContext::OpAtomicIIncrement);
    }
    return CompareExchangeLoop(ctx, type, memory_type, pointer, [&](Id old) {
        // For wrap = 7, an old value of 6 becomes 7, while 7 and 9 both become 0. The comparison
        // is unsigned, as `old` has already been cast to `type`.
        const Id wraps = ctx.OpUGreaterThanEqual(ctx.bool_id[0], old, wrap);
        return ctx.OpSelect(type, wraps, Zero(ctx, type), ctx.OpIAdd(type, old, One(ctx, type)));
    });
}

// The hardware's wrapping decrement: old == 0 || old > wrap ? wrap : old - 1.
Id WrappingDecrement(EmitContext& ctx, Id type, const PointerFn& pointer,
                     const IR::Value& operand, Id wrap, Id memory_type = {}) {
    memory_type = memory_type.IsValid() ? memory_type : type;
    // With the maximum as wrap, old > wrap can never hold, and 0 - 1 wraps to that maximum by
    // itself.
    if (WrapsAtMaximum(operand)) {
        return PlainAtomic(ctx, type, memory_type, pointer(), &EmitContext::OpAtomicIDecrement);
    }
    return CompareExchangeLoop(ctx, type, memory_type, pointer, [&](Id old) {
        // For wrap = 7, an old value of 0 or 9 becomes 7 and 5 becomes 4. The test for zero is
        // needed because 0 is not greater than the operand and would otherwise become all ones.
        const Id wraps = ctx.OpLogicalOr(ctx.bool_id[0],
                                         ctx.OpIEqual(ctx.bool_id[0], old, Zero(ctx, type)),
                                         ctx.OpUGreaterThan(ctx.bool_id[0], old, wrap));
        // The subtraction is emitted unconditionally. For old = 0 it yields all ones, which the
        // select discards.
        return ctx.OpSelect(type, wraps, wrap, ctx.OpISub(type, old, One(ctx, type)));
    });
}

// Float minimum or maximum by integer atomics: for a negative operand the
// float order is the reverse of the unsigned order of the bits, for a
// positive one it is the signed order. Only the atomic the operand's sign
// picks runs.
Id FloatMinMaxByIntegers(EmitContext& ctx, const PointerFn& pointer, Id value, bool is_max) {
    const Id u32_type = ctx.u32_id[0];
    const Id bits = ctx.OpBitcast(u32_type, value);
    // Takes bit 31 of the pattern, so -0.0 (0x80000000) follows the negative path, which a
    // comparison with 0.0 would not do.
    const Id sign = ctx.OpBitFieldUExtract(u32_type, bits, ctx.Constant(u32_type, 31u),
                                           ctx.u32_one_value);
    const Id negative = ctx.OpINotEqual(ctx.bool_id[0], sign, ctx.u32_zero_value);
    const Id negative_label = ctx.OpLabel();
    const Id positive_label = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    // Must come directly before the conditional branch and name the block where both sides meet
    // again.
    ctx.OpSelectionMerge(merge, spv::SelectionControlMaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);
    // The pointer is formed after the label, inside the branch's own block. A pointer made in one
    // branch could not be used in the other, as neither block dominates the other.
    const auto branch = [&](Id label, AtomicOp op) {
        ctx.AddLabel(label);
        const Id old = (ctx.*op)(u32_type, pointer(), DeviceScope(ctx), Relaxed(ctx), bits);
        ctx.OpBranch(merge);
        return old;
    };
    // Maximum with operand -2.0 (0xC0000000): an old -1.0 (0xBF800000) is smaller as unsigned and
    // stays, and so does 3.0 (0x40400000), whereas -4.0 (0xC0800000) is larger and gets replaced.
    // Hence the maximum uses UMin and the minimum UMax.
    const Id if_negative =
        branch(negative_label, is_max ? &EmitContext::OpAtomicUMin : &EmitContext::OpAtomicUMax);
    // Maximum with operand 1.0 (0x3F800000): an old -2.0 has the top bit set, is negative as a
    // signed integer and is replaced, while 3.0 (0x40400000) is larger and stays.
    const Id if_positive =
        branch(positive_label, is_max ? &EmitContext::OpAtomicSMax : &EmitContext::OpAtomicSMin);
    ctx.AddLabel(merge);
    ctx.current_block = merge;
    // A phi has to stand at the start of its block, so nothing may be emitted between the label
    // and this line. It pairs each old value with the block that produced it.
    const Id old = ctx.OpPhi(u32_type, {if_negative, negative_label, if_positive, positive_label});
    return ctx.OpBitcast(ctx.f32_id[0], old);
}

// The profile also decides which view is used: the float view for the native instruction, the u32
// view for the integer fallback. The binding must have the matching one, or BufferPointer asserts.
Id BufferFloatMinMax(EmitContext& ctx, u32 handle, Id index, Id value, bool is_max) {
    if (ctx.profile.support_buffer_fp32_atomic_min_max) {
        return BufferAtomicF32(ctx, handle, index, value,
                               is_max ? &EmitContext::OpAtomicFMaxEXT
                                      : &EmitContext::OpAtomicFMinEXT);
    }
    const auto& buffer = Buffer(ctx, handle);
    // Passed as a function so that FloatMinMaxByIntegers can form the address in each branch. It
    // captures by reference, which works because it is called before this function returns.
    const auto pointer = [&] {
        return BufferPointer(ctx, buffer.u32_view, buffer.offset_dwords, index);
    };
    return FloatMinMaxByIntegers(ctx, pointer, value, is_max);
}

// Chooses as BufferFloatMinMax does, with the image's own profile flag. The fallback addresses the
// texel as u32, the type in which FloatMinMaxByIntegers runs its atomics.
Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_max) {
    if (ctx.profile.support_image_fp32_atomic_min_max) {
        const Id pointer = TexelPointer(ctx, handle, coords, ctx.image_f32_pointer_type);
        const AtomicOp op = is_max ? &EmitContext::OpAtomicFMaxEXT : &EmitContext::OpAtomicFMinEXT;
        return (ctx.*op)(ctx.f32_id[0], pointer, DeviceScope(ctx), Relaxed(ctx), value);
    }
    const auto pointer = [&] {
        return TexelPointer(ctx, handle, coords, ctx.image_u32_pointer_type);
    };
    return FloatMinMaxByIntegers(ctx, pointer, value, is_max);
}

} // namespace

// --- Shared memory.

Id EmitSharedAtomicIAdd32(EmitContext& ctx, Id address, Id value) {
    // The emitters of this group differ in two arguments, the width flag and the instruction. The
    // flag must agree with the 32 or 64 in the name, since it selects both the view and the result
    // type.
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicIAdd);
}
Id EmitSharedAtomicIAdd64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicIAdd);
}
Id EmitSharedAtomicISub32(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicISub);
}
Id EmitSharedAtomicISub64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicISub);
}
Id EmitSharedAtomicSMin32(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicSMin);
}
Id EmitSharedAtomicSMin64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicSMin);
}
Id EmitSharedAtomicUMin32(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicUMin);
}
Id EmitSharedAtomicUMin64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicUMin);
}
Id EmitSharedAtomicSMax32(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicSMax);
}
Id EmitSharedAtomicSMax64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicSMax);
}
Id EmitSharedAtomicUMax32(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicUMax);
}
Id EmitSharedAtomicUMax64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicUMax);
}
Id EmitSharedAtomicAnd32(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicAnd);
}
Id EmitSharedAtomicAnd64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicAnd);
}
Id EmitSharedAtomicOr32(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicOr);
}
Id EmitSharedAtomicOr64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicOr);
}
Id EmitSharedAtomicXor32(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, false, &EmitContext::OpAtomicXor);
}
Id EmitSharedAtomicXor64(EmitContext& ctx, Id address, Id value) {
    return SharedAtomic(ctx, address, value, true, &EmitContext::OpAtomicXor);
}

// Increments and decrements wrap at the operand as the hardware's do;
// SPIR-V's OpAtomicIIncrement and OpAtomicIDecrement do that only for an
// operand of all ones.
Id EmitSharedAtomicInc32(EmitContext& ctx, IR::Inst* inst, Id address, Id wrap) {
    // Argument 1 of the instruction is the wrap operand, after the address. It is passed next to
    // its id because the id no longer shows whether the operand is an immediate, which
    // WrapsAtMaximum must know.
    return WrappingIncrement(
        ctx, ctx.u32_id[0], [&] { return SharedAtomicPointer(ctx, address, false); },
        inst->Arg(1), wrap);
}
Id EmitSharedAtomicInc64(EmitContext& ctx, IR::Inst* inst, Id address, Id wrap) {
    return WrappingIncrement(
        ctx, ctx.u64_id, [&] { return SharedAtomicPointer(ctx, address, true); }, inst->Arg(1),
        wrap);
}
Id EmitSharedAtomicDec32(EmitContext& ctx, IR::Inst* inst, Id address, Id wrap) {
    return WrappingDecrement(
        ctx, ctx.u32_id[0], [&] { return SharedAtomicPointer(ctx, address, false); },
        inst->Arg(1), wrap);
}
Id EmitSharedAtomicDec64(EmitContext& ctx, IR::Inst* inst, Id address, Id wrap) {
    return WrappingDecrement(
        ctx, ctx.u64_id, [&] { return SharedAtomicPointer(ctx, address, true); }, inst->Arg(1),
        wrap);
}

Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id address, Id value, Id comparator) {
    // Stores `value` if the element equals `comparator` and returns the old element either way;
    // the shader detects success by comparing that with the comparator.
    return ctx.OpAtomicCompareExchange(ctx.u32_id[0], SharedAtomicPointer(ctx, address, false),
                                       DeviceScope(ctx), Relaxed(ctx), Relaxed(ctx), value,
                                       comparator);
}
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id address, Id value, Id comparator) {
    return ctx.OpAtomicCompareExchange(ctx.u64_id, SharedAtomicPointer(ctx, address, true),
                                       DeviceScope(ctx), Relaxed(ctx), Relaxed(ctx), value,
                                       comparator);
}

// --- Buffers.

Id EmitBufferAtomicIAdd32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    // The buffer emitters leave bounds, offset and view to the helpers. `index` is in elements of
    // the operation's width, 4 bytes here and 8 in the 64-bit variants.
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicIAdd);
}
Id EmitBufferAtomicIAdd64(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU64(ctx, handle, index, value, &EmitContext::OpAtomicIAdd);
}
Id EmitBufferAtomicISub32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicISub);
}
Id EmitBufferAtomicSMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicSMin);
}
Id EmitBufferAtomicSMin64(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU64(ctx, handle, index, value, &EmitContext::OpAtomicSMin);
}
Id EmitBufferAtomicUMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicUMin);
}
Id EmitBufferAtomicUMin64(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU64(ctx, handle, index, value, &EmitContext::OpAtomicUMin);
}
Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferFloatMinMax(ctx, handle, index, value, false);
}
Id EmitBufferAtomicSMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicSMax);
}
Id EmitBufferAtomicSMax64(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU64(ctx, handle, index, value, &EmitContext::OpAtomicSMax);
}
Id EmitBufferAtomicUMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicUMax);
}
Id EmitBufferAtomicUMax64(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU64(ctx, handle, index, value, &EmitContext::OpAtomicUMax);
}
Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferFloatMinMax(ctx, handle, index, value, true);
}
Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id wrap) {
    const auto& buffer = Buffer(ctx, handle);
    // The wrap operand is argument 2 here, after the handle and the index, and not argument 1 as
    // for shared memory.
    return WrappingIncrement(
        ctx, ctx.u32_id[0],
        [&] { return BufferPointer(ctx, buffer.u32_view, buffer.offset_dwords, index); },
        inst->Arg(2), wrap);
}
Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id index, Id wrap) {
    const auto& buffer = Buffer(ctx, handle);
    return WrappingDecrement(
        ctx, ctx.u32_id[0],
        [&] { return BufferPointer(ctx, buffer.u32_view, buffer.offset_dwords, index); },
        inst->Arg(2), wrap);
}
Id EmitBufferAtomicAnd32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicAnd);
}
Id EmitBufferAtomicOr32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicOr);
}
Id EmitBufferAtomicXor32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicXor);
}
Id EmitBufferAtomicSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value) {
    // An exchange has the same operands as the arithmetic atomics, so it fits AtomicOp and needs
    // no helper of its own.
    return BufferAtomicU32(ctx, handle, index, value, &EmitContext::OpAtomicExchange);
}
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value,
                             Id comparator) {
    return BufferAtomicU32CmpSwap(ctx, handle, index, value, comparator);
}
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id index, Id value,
                              Id comparator) {
    // Compares bit patterns, as SPIR-V's compare-exchange takes integers. This differs from float
    // equality: 0.0 and -0.0 do not match, while a NaN matches another with the same bits.
    const Id u32_type = ctx.u32_id[0];
    const Id old = BufferAtomicU32CmpSwap(ctx, handle, index, ctx.OpBitcast(u32_type, value),
                                          ctx.OpBitcast(u32_type, comparator));
    return ctx.OpBitcast(ctx.f32_id[0], old);
}

// --- Images.

Id EmitImageAtomicIAdd32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    // Operand and result are u32 even when the image is signed; ImageAtomicU32 does the casts.
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicIAdd);
}
Id EmitImageAtomicSMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicSMin);
}
Id EmitImageAtomicUMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicUMin);
}
Id EmitImageAtomicSMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicSMax);
}
Id EmitImageAtomicUMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicUMax);
}
Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}
Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}
Id EmitImageAtomicInc32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id wrap) {
    // The texel type goes along as the memory type, so on a signed image the loop loads and
    // exchanges i32, while the comparison with the wrap operand stays in u32.
    return WrappingIncrement(
        ctx, ctx.u32_id[0], [&] { return TexelIntegerPointer(ctx, handle, coords); },
        inst->Arg(2), wrap, TexelIntegerType(ctx, handle));
}
Id EmitImageAtomicDec32(EmitContext& ctx, IR::Inst* inst, u32 handle, Id coords, Id wrap) {
    return WrappingDecrement(
        ctx, ctx.u32_id[0], [&] { return TexelIntegerPointer(ctx, handle, coords); },
        inst->Arg(2), wrap, TexelIntegerType(ctx, handle));
}
Id EmitImageAtomicAnd32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicAnd);
}
Id EmitImageAtomicOr32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicOr);
}
Id EmitImageAtomicXor32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicXor);
}
Id EmitImageAtomicExchange32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32(ctx, handle, coords, value, &EmitContext::OpAtomicExchange);
}
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value,
                            Id comparator) {
    const Id texel_type = TexelIntegerType(ctx, handle);
    // Value and comparator must both be in the texel's type, because the instruction requires them
    // to match its result. The comparison is of bits, so the casts do not change the outcome.
    const Id old = ctx.OpAtomicCompareExchange(
        texel_type, TexelIntegerPointer(ctx, handle, coords), DeviceScope(ctx), Relaxed(ctx),
        Relaxed(ctx), AsType(ctx, texel_type, value), AsType(ctx, texel_type, comparator));
    return texel_type == ctx.u32_id[0] ? old : ctx.OpBitcast(ctx.u32_id[0], old);
}

// --- Barriers.

void EmitBarrier(EmitContext& ctx, IR::Inst* inst) {
    // The constant 2 is the Workgroup scope.
    const Id workgroup = ctx.Constant(ctx.u32_id[0], 2u);
    // The memory scope 4 is Invocation, and together with semantics of zero it leaves a barrier
    // that makes invocations wait and nothing more.
    if (ctx.sw_stage == SwStage::TessellationControl) {
        // Orders execution only: the patch outputs carry no memory ordering.
        ctx.OpControlBarrier(workgroup, ctx.Constant(ctx.u32_id[0], 4u), ctx.u32_zero_value);
        return;
    }
    // Bit 0 of the instruction's flags asks for buffer memory to be ordered as well; the other
    // bits are ignored.
    const bool with_uniform_memory = (inst->Flags<u32>() & 1) != 0;
    // 0x108 is AcquireRelease (0x8) with WorkgroupMemory (0x100), and 0x148 adds UniformMemory
    // (0x40). Image memory is in neither, so ordering it takes one of the memory barriers below.
    const u32 semantics = with_uniform_memory ? 0x148u : 0x108u;
    // Execution and memory share the workgroup scope: invocations of the group wait for each other
    // and then see each other's writes to the memory named in the semantics.
    ctx.OpControlBarrier(workgroup, workgroup, ctx.Constant(ctx.u32_id[0], semantics));
}

// Orders memory accesses without making any invocation wait. Its effect reaches the invocations of
// the workgroup, and it covers images and atomic counters, which EmitBarrier leaves out.
void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.Constant(ctx.u32_id[0], 2u),
                        ctx.Constant(ctx.u32_id[0], kAllMemorySemantics));
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    // Has the same semantics as the workgroup version but reaches the whole device, the scope the
    // atomics of this file use.
    ctx.OpMemoryBarrier(DeviceScope(ctx), ctx.Constant(ctx.u32_id[0], kAllMemorySemantics));
}

// The passes before the back end turn the append and consume counters into
// shared atomics.
Id EmitDataAppend(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}
Id EmitDataConsume(EmitContext&) {
    UNREACHABLE_MSG("SPIR-V Instruction");
}

} // namespace Shader::Backend::SPIRV
