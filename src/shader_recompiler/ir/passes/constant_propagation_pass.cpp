// Constant propagation: one sweep in reverse post order that folds
// instructions whose result is known at compile time and simple identities.
// A folded instruction's users read the replacement and the instruction
// becomes Void for dead-code elimination. Only exact rewrites are made: a
// round trip through a lossy format stays, and an operation whose result is
// undefined for its immediates (division by zero, bit fields beyond the word)
// is left for the device.

#include <bit>
#include <optional>

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::Value;

namespace {

bool IsImm(const Value& value) {
    return value.IsImmediate();
}

// Reads a 32-bit immediate as raw bits, so an F32 operand goes through by pattern and not by
// value: 1.0f gives 0x3F800000.
u32 U32Of(const Value& value) {
    return value.Type() == IR::Type::F32 ? std::bit_cast<u32>(value.F32()) : value.U32();
}

// Folds a commutative and associative 32-bit operation and leaves a single remaining immediate in
// argument 1, where the callers look for identities. Returns false when both operands were
// immediates and the uses are already replaced, so the caller must stop; true means that inst
// still computes the result, possibly from new arguments.
bool FoldCommutative(Inst& inst, Opcode op, u32 (*fold)(u32, u32)) {
    const Value lhs = inst.Arg(0);
    const Value rhs = inst.Arg(1);
    if (IsImm(lhs) && IsImm(rhs)) {
        inst.ReplaceUsesWith(Value{fold(lhs.U32(), rhs.U32())});
        return false;
    }
    if (IsImm(lhs) && !IsImm(rhs)) {
        Inst* const rhs_inst = rhs.Inst();
        // 3 + (x + 4) becomes x + 7. Testing argument 1 of the inner instruction is normally
        // enough, because the sweep has already moved its immediate there. The inner instruction
        // itself is not changed, since others may read it.
        if (rhs_inst->GetOpcode() == op && IsImm(rhs_inst->Arg(1))) {
            const u32 combined = fold(lhs.U32(), rhs_inst->Arg(1).U32());
            inst.SetArg(0, rhs_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        } else {
            inst.SetArg(0, rhs);
            inst.SetArg(1, lhs);
        }
    }
    // lhs and rhs still hold the operands from entry, so this does not run on arguments the branch
    // above has just rewritten.
    if (!IsImm(lhs) && IsImm(rhs)) {
        Inst* const lhs_inst = lhs.Inst();
        if (lhs_inst->GetOpcode() == op && IsImm(lhs_inst->Arg(1))) {
            const u32 combined = fold(rhs.U32(), lhs_inst->Arg(1).U32());
            inst.SetArg(0, lhs_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        }
    }
    return true;
}

// The sum wraps modulo 2^32. The zero test also catches sums that became zero by combining: (x +
// 1) + 0xFFFFFFFF turns into x + 0 and then into x.
void FoldAdd(Inst& inst) {
    if (!FoldCommutative(inst, Opcode::IAdd32, [](u32 a, u32 b) { return a + b; })) {
        return;
    }
    const Value rhs = inst.Arg(1);
    if (IsImm(rhs) && rhs.U32() == 0) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

void FoldMul(Inst& inst) {
    if (!FoldCommutative(inst, Opcode::IMul32, [](u32 a, u32 b) { return a * b; })) {
        return;
    }
    // Read again because FoldCommutative may have changed it: (x * 2) * 0x80000000 combines to x *
    // 0 and folds to the constant 0.
    const Value rhs = inst.Arg(1);
    if (!IsImm(rhs)) {
        return;
    }
    if (rhs.U32() == 0) {
        inst.ReplaceUsesWith(Value{u32{0}});
    } else if (rhs.U32() == 1) {
        inst.ReplaceUsesWith(inst.Arg(0));
    }
}

// Boolean counterpart of FoldCommutative for AND and OR, with the identities built in. It also
// moves a lone immediate to argument 1 and merges nested ones: (x && true) && false becomes x &&
// false, then false.
void FoldLogical(Inst& inst, bool is_and) {
    const Value a = inst.Arg(0);
    const Value b = inst.Arg(1);
    const auto op = [is_and](bool x, bool y) { return is_and ? (x && y) : (x || y); };
    const Opcode self = inst.GetOpcode();
    if (IsImm(a) && IsImm(b)) {
        inst.ReplaceUsesWith(Value{op(a.U1(), b.U1())});
        return;
    }
    if (IsImm(a) && !IsImm(b)) {
        Inst* const b_inst = b.Inst();
        if (b_inst->GetOpcode() == self && IsImm(b_inst->Arg(1))) {
            const bool combined = op(a.U1(), b_inst->Arg(1).U1());
            inst.SetArg(0, b_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        } else {
            inst.SetArg(0, b);
            inst.SetArg(1, a);
        }
    } else if (!IsImm(a) && IsImm(b)) {
        Inst* const a_inst = a.Inst();
        if (a_inst->GetOpcode() == self && IsImm(a_inst->Arg(1))) {
            const bool combined = op(b.U1(), a_inst->Arg(1).U1());
            inst.SetArg(0, a_inst->Arg(0));
            inst.SetArg(1, Value{combined});
        }
    }
    const Value rhs = inst.Arg(1);
    if (!IsImm(rhs)) {
        return;
    }
    // True is neutral for AND and false for OR, which is the case rhs == is_and. Otherwise rhs
    // decides the result alone: x && false is false and x || true is true, both equal to !is_and.
    if (rhs.U1() == is_and) {
        inst.ReplaceUsesWith(inst.Arg(0));
    } else {
        inst.ReplaceUsesWith(Value{!is_and});
    }
}

void FoldLogicalNot(Inst& inst) {
    const IR::U1 value{inst.Arg(0)};
    if (value.IsImmediate()) {
        inst.ReplaceUsesWith(Value{!value.U1()});
        return;
    }
    // Two negations cancel; the inner one stays in the block for whatever else reads it.
    Inst* const arg = value.Inst();
    if (arg->GetOpcode() == Opcode::LogicalNot) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

void FoldSelect(Inst& inst) {
    const Value cond = inst.Arg(0);
    if (IsImm(cond)) {
        inst.ReplaceUsesWith(cond.U1() ? inst.Arg(1) : inst.Arg(2));
        return;
    }
    // Select(c, true, false) is c itself. The mirrored pair (false, true) would need a new
    // negation and is not folded.
    if (inst.GetOpcode() == Opcode::SelectU1) {
        const Value t = inst.Arg(1);
        const Value f = inst.Arg(2);
        if (IsImm(t) && IsImm(f) && t.U1() && !f.U1()) {
            inst.ReplaceUsesWith(cond);
        }
    }
}

// Both casts keep the 32 bits, so a cast of the reverse cast gives the source back, and an
// immediate only changes type: BitCastF32U32 turns 0x3F800000 into 1.0f.
void FoldBitCast(Inst& inst, Opcode reverse) {
    const Value value = inst.Arg(0);
    if (IsImm(value)) {
        const u32 bits = U32Of(value);
        inst.ReplaceUsesWith(inst.GetOpcode() == Opcode::BitCastU32F32
                                 ? Value{bits}
                                 : Value{std::bit_cast<f32>(bits)});
        return;
    }
    Inst* const arg = value.Inst();
    if (arg->GetOpcode() == reverse) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

// Replaces inst(partner(x)) by x; the caller only pairs exact round trips.
void FoldInverseFunc(Inst& inst, Opcode partner) {
    const Value value = inst.Arg(0);
    if (IsImm(value)) {
        return;
    }
    Inst* const arg = value.Inst();
    if (arg->GetOpcode() == partner) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

void FoldUnpack32x2(Block& block, Inst& inst, Opcode partner) {
    const Value value = inst.Arg(0);
    if (!IsImm(value)) {
        FoldInverseFunc(inst, partner);
        return;
    }
    // The low word becomes component 0: 0x0000000100000002 unpacks to (2, 1). The emitter works at
    // the position of inst, so the new construct is defined ahead of the instructions that read
    // inst.
    const u64 bits = value.Type() == IR::Type::F64 ? std::bit_cast<u64>(value.F64()) : value.U64();
    IR::IREmitter ir{block, Block::InstructionList::s_iterator_to(inst)};
    inst.ReplaceUsesWith(ir.CompositeConstruct(ir.Imm32(static_cast<u32>(bits)),
                                               ir.Imm32(static_cast<u32>(bits >> 32))));
}

// Finds the component by walking back from the extract, newest insert first, so that later writes
// win over earlier ones. For Extract(Insert(Construct(a, b), c, 1), 0) the insert at 1 is passed
// and the result is a; with index 1 the result is c.
void FoldCompositeExtract(Inst& inst, Opcode construct, Opcode insert) {
    const Value composite = inst.Arg(0);
    const Value index = inst.Arg(1);
    if (IsImm(composite) || !IsImm(index)) {
        return;
    }
    const u32 wanted = index.U32();
    Inst* current = composite.Inst();
    while (true) {
        if (current->GetOpcode() == construct) {
            inst.ReplaceUsesWith(current->Arg(wanted));
            return;
        }
        // An insert at a run-time index may have written the wanted component, so the walk has to
        // give up there. The same goes for a producer that is neither insert nor construct, such
        // as a phi.
        if (current->GetOpcode() != insert || !IsImm(current->Arg(2))) {
            return;
        }
        if (current->Arg(2).U32() == wanted) {
            inst.ReplaceUsesWith(current->Arg(1));
            return;
        }
        const Value next = current->Arg(0);
        if (IsImm(next)) {
            return;
        }
        current = next.Inst();
    }
}

// The result is the current lane's bit of the mask. Only a full or an empty mask answers that
// without knowing the lane, so other immediates stay; a mask built by Ballot(x) gives a lane its
// own x back.
void FoldInverseBallot(Inst& inst) {
    const Value mask = inst.Arg(0);
    if (IsImm(mask)) {
        if (mask.U64() == ~u64{0}) {
            inst.ReplaceUsesWith(Value{true});
        } else if (mask.U64() == 0) {
            inst.ReplaceUsesWith(Value{false});
        }
        return;
    }
    Inst* const arg = mask.Inst();
    if (arg->GetOpcode() == Opcode::Ballot) {
        inst.ReplaceUsesWith(arg->Arg(0));
    }
}

void FoldDiscardCond(Inst& inst) {
    const IR::U1 cond{inst.Arg(0)};
    if (!cond.IsImmediate()) {
        return;
    }
    // There is no result to replace here, so the instruction itself changes. Discard takes no
    // condition, hence the cleared arguments; a condition that is false leaves nothing to do.
    if (cond.U1()) {
        inst.ReplaceOpcode(Opcode::Discard);
        inst.ClearArgs();
    } else {
        inst.Invalidate();
    }
}

// Shifting a 32-bit value by 32 is undefined in C++, so a full-width count is answered separately;
// a count of 5 gives 0x1F.
u32 BitMask32(u32 count) {
    return count >= 32 ? ~u32{0} : (u32{1} << count) - 1;
}

u64 BitMask64(u64 count) {
    return count >= 64 ? ~u64{0} : (u64{1} << count) - 1;
}

// The value of an operation whose operands are all immediates, or nothing
// when it is not folded here or its result is undefined for these operands.
std::optional<Value> Evaluate(const Inst& inst) {
    // The 32-bit accessors go through U32Of and also accept an F32 immediate; the 64-bit ones read
    // U64 directly and have no such conversion.
    const auto u32_arg = [&](size_t i) { return U32Of(inst.Arg(i)); };
    const auto s32_arg = [&](size_t i) { return static_cast<s32>(U32Of(inst.Arg(i))); };
    const auto u64_arg = [&](size_t i) { return inst.Arg(i).U64(); };
    const auto s64_arg = [&](size_t i) { return static_cast<s64>(inst.Arg(i).U64()); };
    switch (inst.GetOpcode()) {
    case Opcode::FPNeg32:
        // Flipping the sign bit also negates zero, which 0 - x would not: 0.0f becomes -0.0f.
        return Value{std::bit_cast<f32>(u32_arg(0) ^ 0x80000000u)};
    case Opcode::ConvertF32U32:
        return Value{static_cast<f32>(u32_arg(0))};
    case Opcode::ISub32:
        return Value{u32_arg(0) - u32_arg(1)};
    case Opcode::UDiv32:
        if (u32_arg(1) == 0) {
            return std::nullopt;
        }
        return Value{u32_arg(0) / u32_arg(1)};
    case Opcode::UMod32:
        if (u32_arg(1) == 0) {
            return std::nullopt;
        }
        return Value{u32_arg(0) % u32_arg(1)};
    case Opcode::ShiftLeftLogical32:
        // The remainder keeps the C++ shift defined for large amounts: 33 shifts by 1.
        return Value{u32_arg(0) << (u32_arg(1) % 32)};
    case Opcode::ShiftRightLogical32:
        return Value{u32_arg(0) >> (u32_arg(1) % 32)};
    case Opcode::ShiftRightArithmetic32:
        // The signed operand makes the shift copy the sign bit: 0x80000000 shifted by 4 gives
        // 0xF8000000.
        return Value{static_cast<u32>(s32_arg(0) >> (u32_arg(1) % 32))};
    case Opcode::BitwiseAnd32:
        return Value{u32_arg(0) & u32_arg(1)};
    case Opcode::BitwiseOr32:
        return Value{u32_arg(0) | u32_arg(1)};
    case Opcode::BitwiseXor32:
        return Value{u32_arg(0) ^ u32_arg(1)};
    case Opcode::BitwiseAnd64:
        return Value{u64_arg(0) & u64_arg(1)};
    case Opcode::BitwiseOr64:
        return Value{u64_arg(0) | u64_arg(1)};
    case Opcode::BitwiseNot32:
        return Value{~u32_arg(0)};
    case Opcode::UMin32:
        return Value{std::min(u32_arg(0), u32_arg(1))};
    case Opcode::UMax32:
        return Value{std::max(u32_arg(0), u32_arg(1))};
    case Opcode::BitReverse32: {
        u32 value = u32_arg(0);
        u32 reversed = 0;
        // Bits leave value at the low end and enter reversed at the low end, so the first one
        // taken ends up highest: 1 becomes 0x80000000.
        for (int i = 0; i < 32; ++i, value >>= 1) {
            reversed = (reversed << 1) | (value & 1);
        }
        return Value{reversed};
    }
    case Opcode::BitCount32:
        return Value{static_cast<u32>(std::popcount(u32_arg(0)))};
    case Opcode::BitCount64:
        return Value{static_cast<u32>(std::popcount(u64_arg(0)))};
    case Opcode::BitFieldUExtract: {
        const u32 offset = u32_arg(1);
        const u32 count = u32_arg(2);
        // offset and count are bounded one by one before the sum is tested, since the u32 sum can
        // wrap: 0xFFFFFFFF + 1 would pass as 0.
        if (offset > 32 || count > 32 || offset + count > 32) {
            return std::nullopt;
        }
        // Just a zero-width field can start at 32, and the shift below would be undefined for that
        // offset.
        if (offset == 32) {
            return Value{u32{0}};
        }
        return Value{(u32_arg(0) >> offset) & BitMask32(count)};
    }
    case Opcode::BitFieldSExtract: {
        const u32 offset = u32_arg(1);
        const u32 count = u32_arg(2);
        // A zero count is left alone as well: the field has no sign bit to extend, and the right
        // shift below would be by 32.
        if (count == 0 || count > 32 || offset > 32 || offset + count > 32) {
            return std::nullopt;
        }
        // Moves the field to the top of the word, then shifts it down with its sign: 0xF0 with
        // offset 4 and count 4 becomes 0xF0000000 and then 0xFFFFFFFF.
        const s32 field = static_cast<s32>(u32_arg(0) << (32 - offset - count)) >> (32 - count);
        return Value{static_cast<u32>(field)};
    }
    case Opcode::BitFieldInsert32: {
        const u32 offset = u32_arg(2);
        const u32 count = u32_arg(3);
        if (offset >= 32 || count >= 32) {
            return std::nullopt;
        }
        const u32 mask = BitMask32(count);
        return Value{(u32_arg(0) & ~(mask << offset)) | ((u32_arg(1) & mask) << offset)};
    }
    case Opcode::BitFieldInsert64: {
        const u32 offset = u32_arg(2);
        const u32 count = u32_arg(3);
        if (offset >= 64 || count >= 64) {
            return std::nullopt;
        }
        const u64 mask = BitMask64(count);
        return Value{(u64_arg(0) & ~(mask << offset)) | ((u64_arg(1) & mask) << offset)};
    }
    // Signed and unsigned comparisons differ in the accessor: 0xFFFFFFFF is less than 0 here, but
    // not for ULessThan32.
    case Opcode::SLessThan32:
        return Value{s32_arg(0) < s32_arg(1)};
    case Opcode::SLessThanEqual32:
        return Value{s32_arg(0) <= s32_arg(1)};
    case Opcode::SGreaterThan32:
        return Value{s32_arg(0) > s32_arg(1)};
    case Opcode::SGreaterThanEqual32:
        return Value{s32_arg(0) >= s32_arg(1)};
    case Opcode::ULessThan32:
        return Value{u32_arg(0) < u32_arg(1)};
    case Opcode::ULessThanEqual32:
        return Value{u32_arg(0) <= u32_arg(1)};
    case Opcode::UGreaterThan32:
        return Value{u32_arg(0) > u32_arg(1)};
    case Opcode::UGreaterThanEqual32:
        return Value{u32_arg(0) >= u32_arg(1)};
    case Opcode::SLessThan64:
        return Value{s64_arg(0) < s64_arg(1)};
    case Opcode::SLessThanEqual64:
        return Value{s64_arg(0) <= s64_arg(1)};
    case Opcode::SGreaterThan64:
        return Value{s64_arg(0) > s64_arg(1)};
    case Opcode::SGreaterThanEqual64:
        return Value{s64_arg(0) >= s64_arg(1)};
    case Opcode::ULessThan64:
        return Value{u64_arg(0) < u64_arg(1)};
    case Opcode::ULessThanEqual64:
        return Value{u64_arg(0) <= u64_arg(1)};
    case Opcode::UGreaterThan64:
        return Value{u64_arg(0) > u64_arg(1)};
    case Opcode::UGreaterThanEqual64:
        return Value{u64_arg(0) >= u64_arg(1)};
    case Opcode::IEqual32:
        return Value{u32_arg(0) == u32_arg(1)};
    case Opcode::INotEqual32:
        return Value{u32_arg(0) != u32_arg(1)};
    case Opcode::IEqual64:
        return Value{u64_arg(0) == u64_arg(1)};
    case Opcode::INotEqual64:
        return Value{u64_arg(0) != u64_arg(1)};
    default:
        return std::nullopt;
    }
}

void FoldWhenAllImmediates(Inst& inst) {
    if (!inst.AreAllArgsImmediates()) {
        return;
    }
    if (const std::optional<Value> result = Evaluate(inst)) {
        inst.ReplaceUsesWith(*result);
    }
}

// Pack(Unpack(x)) of the integer formats gives x back bit for bit; the
// normalised, half and small-float formats clamp or round on the way, and
// Unpack(Pack(x)) drops the bits beyond each field, so those stay.
std::optional<Opcode> ExactPackPartner(Opcode pack) {
    switch (pack) {
    case Opcode::PackUint2x16:
        return Opcode::UnpackUint2x16;
    case Opcode::PackSint2x16:
        return Opcode::UnpackSint2x16;
    case Opcode::PackUint4x8:
        return Opcode::UnpackUint4x8;
    case Opcode::PackSint4x8:
        return Opcode::UnpackSint4x8;
    case Opcode::PackUint2_10_10_10:
        return Opcode::UnpackUint2_10_10_10;
    case Opcode::PackSint2_10_10_10:
        return Opcode::UnpackSint2_10_10_10;
    default:
        return std::nullopt;
    }
}

} // namespace

// Sends one instruction to its folding rule. The cases return, so an opcode named here does not
// reach Evaluate; a rule such as FoldAdd therefore has to handle two immediates itself. The block
// is needed for the 64-bit unpacks, which insert a new instruction.
void ConstantPropagation(Block& block, Inst& inst) {
    const Opcode op = inst.GetOpcode();
    switch (op) {
    case Opcode::DiscardCond:
        return FoldDiscardCond(inst);
    case Opcode::CompositeConstructU32x2:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
    case Opcode::CompositeConstructU32x3:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
    case Opcode::CompositeConstructU32x4:
        return FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
    case Opcode::CompositeExtractU32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x2,
                                    Opcode::CompositeInsertU32x2);
    case Opcode::CompositeExtractU32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x3,
                                    Opcode::CompositeInsertU32x3);
    case Opcode::CompositeExtractU32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructU32x4,
                                    Opcode::CompositeInsertU32x4);
    case Opcode::CompositeExtractF32x2:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x2,
                                    Opcode::CompositeInsertF32x2);
    case Opcode::CompositeExtractF32x3:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x3,
                                    Opcode::CompositeInsertF32x3);
    case Opcode::CompositeExtractF32x4:
        return FoldCompositeExtract(inst, Opcode::CompositeConstructF32x4,
                                    Opcode::CompositeInsertF32x4);
    case Opcode::SelectU1:
    case Opcode::SelectU32:
    case Opcode::SelectF32:
        return FoldSelect(inst);
    case Opcode::BitCastU32F32:
        return FoldBitCast(inst, Opcode::BitCastF32U32);
    case Opcode::BitCastF32U32:
        return FoldBitCast(inst, Opcode::BitCastU32F32);
    case Opcode::PackUint2x32:
        return FoldInverseFunc(inst, Opcode::UnpackUint2x32);
    case Opcode::PackDouble2x32:
        return FoldInverseFunc(inst, Opcode::UnpackDouble2x32);
    case Opcode::UnpackUint2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackUint2x32);
    case Opcode::UnpackDouble2x32:
        return FoldUnpack32x2(block, inst, Opcode::PackDouble2x32);
    case Opcode::ConvertF16F32:
        // F16 -> F32 -> F16 is exact; the other order rounds and stays.
        return FoldInverseFunc(inst, Opcode::ConvertF32F16);
    case Opcode::IAdd32:
        return FoldAdd(inst);
    case Opcode::IMul32:
        return FoldMul(inst);
    case Opcode::LogicalAnd:
        return FoldLogical(inst, true);
    case Opcode::LogicalOr:
        return FoldLogical(inst, false);
    case Opcode::LogicalNot:
        return FoldLogicalNot(inst);
    case Opcode::InverseBallot:
        return FoldInverseBallot(inst);
    default:
        break;
    }
    if (const std::optional<Opcode> partner = ExactPackPartner(op)) {
        return FoldInverseFunc(inst, *partner);
    }
    // A phi picks its operand by the predecessor block, so constant arguments alone do not decide
    // its value.
    if (op != Opcode::Phi && op != Opcode::Void) {
        FoldWhenAllImmediates(inst);
    }
}

void ConstantPropagationPass(std::vector<Block*>& blocks) {
    // The blocks come in post order, so walking them backwards meets a definition before its
    // readers, except along loop back edges. Replaced uses are thus seen within the same sweep:
    // once x * 0 has become 0, a later y + 0 folds too. What reaches a phi over a back edge is not
    // folded yet when the phi is visited, and no second sweep follows.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        Block& block = **it;
        for (Inst& inst : block.Instructions()) {
            ConstantPropagation(block, inst);
        }
    }
}

} // namespace Shader::Optimization
