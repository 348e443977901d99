/*
 * Numbers instructions by looking up a key built from opcode, flags and operand numbers.
 * GetValueNumber answers from its map or falls through to ComputeInstValueNumber, which recurses
 * through MakeInstVector into the operands, so those are numbered before the instruction that uses
 * them.
 */
#include "shader_recompiler/ir/passes/srt_gvn_table.h"

#include "common/assert.h"

namespace Shader::Optimization {

using IR::Inst;
using IR::Opcode;
using IR::Value;

size_t SrtGvnTable::KeyHash::operator()(const InstKey& key) const {
    u32 h = 0;
    for (const u32 e : key) {
        // The mixing depends on the order of the elements. A collision only costs time, as the map
        // compares whole keys.
        h = e ^ (h + 0x9E3779B9u + (e << 6) + (e >> 2));
    }
    return h;
}

bool IsSrtOffsetOperation(IR::Opcode op) {
    switch (op) {
    case Opcode::IAdd32:
    case Opcode::ISub32:
    case Opcode::IMul32:
    case Opcode::ShiftLeftLogical32:
    case Opcode::ShiftRightLogical32:
    case Opcode::BitwiseAnd32:
    case Opcode::BitwiseOr32:
    case Opcode::BitwiseXor32:
    case Opcode::BitFieldUExtract:
    case Opcode::BitwiseNot32:
    case Opcode::UMin32:
    case Opcode::UMax32:
        return true;
    default:
        return false;
    }
}

bool SrtGvnTable::IsArgHashInst(const Inst& inst) {
    if (IsSrtOffsetOperation(inst.GetOpcode())) {
        return true;
    }
    switch (inst.GetOpcode()) {
    case Opcode::ReadConst:
    case Opcode::ReadConstBuffer:
    case Opcode::GetUserData:
    case Opcode::CompositeConstructU32x2:
        // Sharing a number treats two instructions as one value, which only holds if executing
        // them has no other effect.
        ASSERT(!inst.MayHaveSideEffects());
        return true;
    default:
        return false;
    }
}

SrtGvnTable::InstKey SrtGvnTable::MakeInstVector(Inst* inst) {
    InstKey key;
    key.reserve(inst->NumArgs() + 2);
    key.push_back(static_cast<u32>(inst->GetOpcode()));
    key.push_back(inst->Flags<u32>());
    for (size_t i = 0; i < inst->NumArgs(); ++i) {
        key.push_back(GetValueNumber(inst->Arg(i)));
    }
    return key;
}

u32 SrtGvnTable::ComputeInstValueNumber(Inst* inst) {
    const Value result{inst};
    ASSERT(!value_numbers.contains(result));
    u32 number;
    if (IsArgHashInst(*inst)) {
        InstKey key = MakeInstVector(inst);
        // The key is complete before next_number is read, because numbering the operands may
        // advance it. On a hit the counter stays put, which keeps the numbers dense.
        const auto [it, inserted] = expression_numbers.try_emplace(std::move(key), next_number);
        if (inserted) {
            ++next_number;
        }
        number = it->second;
    } else {
        // Any other opcode, a phi for example, gets a number of its own without a look at its
        // operands, so the recursion ends there.
        number = next_number++;
    }
    value_numbers.emplace(result, number);
    return number;
}

u32 SrtGvnTable::GetValueNumber(const Value& value) {
    if (const auto it = value_numbers.find(value); it != value_numbers.end()) {
        return it->second;
    }
    if (!value.IsImmediate() && value.TryInst() != nullptr) {
        return ComputeInstValueNumber(value.Inst());
    }
    const u32 number = next_number++;
    value_numbers.emplace(value, number);
    return number;
}

} // namespace Shader::Optimization
