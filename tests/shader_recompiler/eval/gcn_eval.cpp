/*
 * Interprets shader IR on the host for a whole wave at once, keeping one 64-bit value per lane for
 * each instruction. Run settles a block's phis and then passes the other instructions to RunInst,
 * which reads operands with Eval and stores results with Commit. It does not follow branches: the
 * caller picks the blocks, the lanes that run and the block each lane came from, and must run
 * producers before their users. The running mask is shared by all of these, and lanes outside it
 * keep their earlier results. Opcodes the switch lacks go to handlers registered through
 * AddOperations.
 */
#include "shader_recompiler/eval/gcn_eval.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/eval/gcn_eval_memory.h"
#include "shader_recompiler/ir/program.h"

namespace GcnTestEval {

using Shader::IR::Opcode;
using Shader::IR::Type;

// An instruction's value comes from its last run; at() throws if it has not run yet, so a wrong
// block order shows up at once. Immediates are the same in all lanes.
Lanes Wave::Eval(const Shader::IR::Value& value) const {
    if (!value.IsImmediate()) {
        return results.at(value.Inst());
    }
    switch (value.Type()) {
    case Type::U1:
        return Splat(value.U1());
    case Type::U32:
        return Splat(value.U32());
    case Type::U64:
        return Splat(value.U64());
    case Type::F32:
        // Floats are carried as their bit patterns, so 1.0f is 0x3F800000 in a lane. Code that
        // does float arithmetic has to cast back.
        return Splat(std::bit_cast<u32>(value.F32()));
    case Type::F64:
        return Splat(std::bit_cast<u64>(value.F64()));
    case Type::ScalarReg:
        return Splat(static_cast<u32>(value.ScalarReg()));
    case Type::VectorReg:
        return Splat(static_cast<u32>(value.VectorReg()));
    default:
        throw std::runtime_error("immediate type the evaluator does not know");
    }
}

namespace {

// Drops the upper half before reinterpreting: 0xFFFFFFFF becomes -1 whatever the bits above it
// hold.
s32 Signed(u64 v) {
    return static_cast<s32>(static_cast<u32>(v));
}

// The base address of a patched access's binding, when the memory model
// knows it.
std::optional<u64> PatchedBindingBase(const Shader::IR::Value& handle) {
    // A handle computed by an instruction cannot be looked up, so the caller falls back to its
    // plain memory.
    if (!handle.IsImmediate()) {
        return std::nullopt;
    }
    const auto it = Memory().binding_bases.find(handle.U32());
    if (it == Memory().binding_bases.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<Operations>& Handlers() {
    // A local static is built on first use, so handlers can be registered during static
    // initialization of other files, whatever order that happens in.
    static std::vector<Operations> handlers;
    return handlers;
}

} // namespace

// Composites built from scalars are read straight from their operands, because RunInst stores no
// vector for them. Other producers must have left one in vectors, or at() throws. The value must
// come from an instruction, not an immediate.
Lanes Wave::ElementOf(const Shader::IR::Value& vector, u32 k) const {
    const Shader::IR::Inst* producer = vector.Inst();
    switch (producer->GetOpcode()) {
    case Opcode::CompositeConstructU32x2:
    case Opcode::CompositeConstructU32x3:
    case Opcode::CompositeConstructU32x4:
    case Opcode::CompositeConstructF32x2:
    case Opcode::CompositeConstructF32x3:
    case Opcode::CompositeConstructF32x4:
        return ValueOf(producer->Arg(k));
    default:
        return vectors.at(producer).at(k);
    }
}

bool AddOperations(Operations handler) {
    Handlers().push_back(handler);
    // The result is constant, so that a call can serve as the initializer of a static variable.
    return true;
}

void Wave::Run(const Shader::IR::Block& block) {
    // All lanes run and no predecessor is named, so a block that starts with phis needs the other
    // overload.
    Run(block, ~u64{0}, Origins{});
}

// Lanes may have reached the block from different predecessors, so each picks its own operand.
// Stopped lanes are left at zero, which Commit then ignores.
Lanes Wave::PhiValue(const Shader::IR::Inst& phi, const Origins& came_from) const {
    Lanes out{};
    for (int l = 0; l < kLanes; ++l) {
        if (!Running(l)) {
            continue;
        }
        bool found = false;
        for (size_t i = 0; i < phi.NumArgs() && !found; ++i) {
            if (phi.PhiBlock(i) == came_from[l]) {
                // An operand is evaluated only when a running lane came from its block. On a
                // loop's first pass the back edge's value has not been computed, and is not asked
                // for.
                out[l] = Eval(phi.Arg(i))[l];
                found = true;
            }
        }
        if (!found) {
            throw std::runtime_error("a phi without an operand for the lane's predecessor");
        }
    }
    return out;
}

// Only the running lanes take the new result; the others keep what their
// own earlier run of the instruction gave.
void Wave::Commit(const Shader::IR::Inst& inst, const Lanes& out) {
    // When some lanes have left a loop and others go round again, the ones that left keep the
    // value of their last pass, which code after the loop may read.
    Lanes& slot = results[&inst];
    for (int l = 0; l < kLanes; ++l) {
        if (Running(l)) {
            slot[l] = out[l];
        }
    }
}

void Wave::Run(const Shader::IR::Block& block, u64 lanes, const Origins& came_from) {
    running = lanes;
    // Phis read their operands as the block is entered, all at once.
    std::vector<std::pair<const Shader::IR::Inst*, Lanes>> phis;
    for (const Shader::IR::Inst& inst : block) {
        if (inst.IsPhi()) {
            // Values are collected first and committed after. Two phis that swap, x = 1 and y = 2,
            // must become 2 and 1; committing each at once would give 2 and 2.
            phis.emplace_back(&inst, PhiValue(inst, came_from));
        } else if (inst.GetOpcode() != Opcode::Void) {
            // Phis are expected at the head of the block, with only Void instructions between
            // them. A later one would get no value, as the next loop skips phis.
            break;
        }
    }
    for (const auto& [phi, value] : phis) {
        Commit(*phi, value);
    }
    for (const Shader::IR::Inst& inst : block) {
        if (inst.IsPhi() || inst.GetOpcode() == Opcode::Void) {
            continue;
        }
        // Vector results are replaced whole by the instruction, without regard to the running
        // lanes, so the old ones are saved to put the stopped lanes back afterwards. Scalar
        // results do not need this, since Commit does it for them.
        const auto vector = vectors.find(&inst);
        const std::optional<Vector> before =
            vector == vectors.end() ? std::nullopt : std::optional<Vector>{vector->second};
        RunInst(inst);
        if (before) {
            Vector& after = vectors.at(&inst);
            for (int l = 0; l < kLanes; ++l) {
                // The lane test is in the loop condition, so for a running lane nothing is copied
                // back.
                for (size_t k = 0; k < after.size() && !Running(l); ++k) {
                    after[k][l] = (*before)[k][l];
                }
            }
        }
    }
    // Outside Run all lanes count as running again.
    running = ~u64{0};
}

// Computes one instruction's result for all lanes into out, which starts at zero, and commits it
// at the end. Instructions with no scalar result commit those zeros; vector results go into
// vectors instead.
void Wave::RunInst(const Shader::IR::Inst& inst) {
    {
        const Opcode op = inst.GetOpcode();
        const auto arg = [&](size_t i) { return Eval(inst.Arg(i)); };
        Lanes out{};
        // The map helpers also compute stopped lanes, whose operands may be zero or left from an
        // earlier pass. Commit discards those results, so the functions passed in only need to
        // cope with such inputs.
        const auto map1 = [&](auto fn) {
            const Lanes a = arg(0);
            for (int l = 0; l < kLanes; ++l) {
                out[l] = fn(a[l]);
            }
        };
        const auto map2 = [&](auto fn) {
            const Lanes a = arg(0);
            const Lanes b = arg(1);
            for (int l = 0; l < kLanes; ++l) {
                out[l] = fn(a[l], b[l]);
            }
        };
        const auto map3 = [&](auto fn) {
            const Lanes a = arg(0);
            const Lanes b = arg(1);
            const Lanes c = arg(2);
            for (int l = 0; l < kLanes; ++l) {
                out[l] = fn(a[l], b[l], c[l]);
            }
        };
        // Registers and other state live outside results, so Commit does not protect them. Setters
        // go through this to leave the stopped lanes' copies alone.
        const auto write = [&](Lanes& target, const Lanes& value) {
            for (int l = 0; l < kLanes; ++l) {
                if (Running(l)) {
                    target[l] = value[l];
                }
            }
        };
        const auto reg_index = [&] {
            const Shader::IR::Value r = inst.Arg(0);
            return r.Type() == Type::ScalarReg ? static_cast<u32>(r.ScalarReg())
                                               : static_cast<u32>(r.VectorReg());
        };
        switch (op) {
        case Opcode::Prologue:
        case Opcode::Barrier:
        // Lanes advance together one instruction at a time, so a barrier has nothing to wait for.
        case Opcode::ConditionRef:
            if (op == Opcode::ConditionRef) {
                out = arg(0);
            }
            break;
        case Opcode::GetUserData:
            out = Splat(user_data.at(static_cast<u32>(inst.Arg(0).ScalarReg())));
            break;
        case Opcode::GetScalarRegister:
            // Scalar registers are held per lane like vector ones, so lanes may see different
            // values in the same register.
            out = sgpr.at(reg_index());
            break;
        case Opcode::SetScalarRegister:
            write(sgpr.at(reg_index()), arg(1));
            break;
        case Opcode::GetVectorRegister:
            out = vgpr.at(reg_index());
            break;
        case Opcode::SetVectorRegister:
            write(vgpr.at(reg_index()), arg(1));
            break;
        case Opcode::GetScc:
            out = scc;
            break;
        case Opcode::SetScc:
            write(scc, arg(0));
            break;
        case Opcode::GetExec:
            out = exec;
            break;
        case Opcode::SetExec:
            // This changes the register's value only. Which lanes execute is decided by the mask
            // given to Run.
            write(exec, arg(0));
            break;
        case Opcode::GetVccLo:
            out = vcc_lo;
            break;
        case Opcode::GetVccHi:
            out = vcc_hi;
            break;
        case Opcode::SetVccLo:
            write(vcc_lo, arg(0));
            break;
        case Opcode::SetVccHi:
            write(vcc_hi, arg(0));
            break;
        case Opcode::GetM0:
            out = m0;
            break;
        case Opcode::SetM0:
            write(m0, arg(0));
            break;
        case Opcode::Epilogue:
            break;
        case Opcode::GetAttributeU32: {
            const u32 key = AttributeKey(inst.Arg(0).Attribute(), inst.Arg(1).U32());
            // Lookup goes from special to general: a mask computed here, then values given per
            // lane, then one value for the whole wave. An attribute found nowhere throws.
            if (inst.Arg(0).Attribute() == Shader::IR::Attribute::SubgroupLtMask) {
                // The lanes below each lane, one half of the wave's mask.
                const u32 shift = inst.Arg(1).U32() == 0 ? 0 : 32;
                // For l = 3 the mask is 7, giving 7 in the low half and 0 in the high. For l = 35
                // the low half is all ones and the high half is 7.
                for (int l = 0; l < kLanes; ++l) {
                    out[l] = Lo(((u64{1} << l) - 1) >> shift);
                }
            } else if (const auto lanes = lane_attributes.find(key); lanes != lane_attributes.end()) {
                out = lanes->second;
            } else if (const auto it = attributes.find(key); it != attributes.end()) {
                out = Splat(it->second);
            } else {
                throw std::runtime_error("the wave has no attribute " +
                                         Shader::IR::NameOf(inst.Arg(0).Attribute()));
            }
            break;
        }
        case Opcode::UndefU1:
        case Opcode::UndefU32:
        case Opcode::UndefU64:
        case Opcode::UndefF32:
            // Undefined values are taken as zero, so that a run gives the same results each time.
            out = Splat(0);
            break;
        case Opcode::UndefU32x2:
        case Opcode::UndefU32x3:
        case Opcode::UndefU32x4:
            vectors[&inst] = Vector{};
            break;
        case Opcode::GetGotoVariable:
            out = goto_variables[inst.Arg(0).U32()];
            break;
        case Opcode::SetGotoVariable:
            write(goto_variables[inst.Arg(0).U32()], arg(1));
            break;
        case Opcode::GetVirtualRegister:
            out = virtual_registers[inst.Arg(0).VirtualReg().index];
            break;
        case Opcode::SetVirtualRegister:
            write(virtual_registers[inst.Arg(0).VirtualReg().index], arg(1));
            break;
        case Opcode::GetPcLo:
            out = arg(0);
            break;
        case Opcode::ReadConst:
            // With a reader installed, the base's low 48 bits are a byte address and the index
            // counts dwords: base 0x1000 and index 3 read 0x100C. Stopped lanes are not read, as
            // their addresses may be stale. Without a reader the base is ignored and the index
            // selects an entry of memory.
            if (read_const_memory) {
                const Lanes base = arg(0);
                const Lanes index = arg(1);
                for (int l = 0; l < kLanes; ++l) {
                    const u64 address = (base[l] & 0xFFFF'FFFF'FFFFull) + u64{Lo(index[l])} * 4;
                    out[l] = Running(l) ? read_const_memory(address) : 0;
                }
                break;
            }
            map2([&](u64, u64 index) -> u64 { return memory.at(Lo(index)); });
            break;
        case Opcode::ReadConstBuffer:
            // A patched binding reads the memory model at its known base, again only for running
            // lanes. Otherwise the handle is ignored, and the index selects an entry of memory.
            if (const auto base = PatchedBindingBase(inst.Arg(0))) {
                const Lanes index = arg(1);
                for (int l = 0; l < kLanes; ++l) {
                    out[l] = Running(l) ? Memory().Read32(*base + u64{Lo(index[l])} * 4) : 0;
                }
                break;
            }
            map2([&](u64, u64 index) -> u64 { return memory.at(Lo(index)); });
            break;
        case Opcode::CompositeConstructU32x2:
        case Opcode::PackUint2x32:
            // A pair of words already sits in one 64-bit lane, element 0 in the low half, so
            // packing and unpacking just copy. The words 1 and 2 are held as 0x200000001.
            if (op == Opcode::PackUint2x32) {
                out = arg(0);
            } else {
                map2(Pair);
            }
            break;
        case Opcode::UnpackUint2x32:
            out = arg(0);
            break;
        case Opcode::CompositeConstructU32x4:
            // Only handed on to constant-buffer reads, which ignore it.
            break;
        case Opcode::CompositeExtractU32x2: {
            const u32 index = inst.Arg(1).U32();
            map1([&](u64 v) -> u64 { return index == 0 ? Lo(v) : v >> 32; });
            break;
        }
        case Opcode::SelectU1:
        case Opcode::SelectU32:
        case Opcode::SelectF32:
        case Opcode::SelectU64:
            map3([](u64 c, u64 t, u64 f) { return c ? t : f; });
            break;
        case Opcode::IAdd32:
            // 32-bit results are cut to their low word, so 0xFFFFFFFF + 1 gives 0. Keeping the
            // upper half clear is a rule that later cases depend on, such as the shared equality
            // and bit count cases.
            map2([](u64 a, u64 b) -> u64 { return Lo(a + b); });
            break;
        case Opcode::ISub32:
            map2([](u64 a, u64 b) -> u64 { return Lo(a - b); });
            break;
        case Opcode::IMul32:
            map2([](u64 a, u64 b) -> u64 { return Lo(a * b); });
            break;
        case Opcode::UDiv32:
            // Division by zero is undefined in C++, so it gets fixed answers: all ones for the
            // quotient, and the dividend for the remainder.
            map2([](u64 a, u64 b) -> u64 { return Lo(b) == 0 ? 0xFFFFFFFFu : Lo(a) / Lo(b); });
            break;
        case Opcode::UMod32:
            map2([](u64 a, u64 b) -> u64 { return Lo(b) == 0 ? Lo(a) : Lo(a) % Lo(b); });
            break;
        case Opcode::IAbs32:
            // Widening to 64 bits first gives the lowest value a defined result: 0x80000000
            // becomes 2147483648, which is 0x80000000 again.
            map1([](u64 a) -> u64 { return Lo(static_cast<u64>(std::abs(static_cast<s64>(Signed(a))))); });
            break;
        case Opcode::ShiftLeftLogical32:
            // Only the low five bits of the count are used, so a shift by 33 shifts by 1. The
            // 64-bit shifts use six.
            map2([](u64 a, u64 b) -> u64 { return Lo(a << (b & 31)); });
            break;
        case Opcode::ShiftRightLogical32:
            map2([](u64 a, u64 b) -> u64 { return Lo(a) >> (b & 31); });
            break;
        case Opcode::ShiftRightArithmetic32:
            // The sign fills from the left, and the cast keeps it out of the upper half:
            // 0x80000000 shifted by 4 gives 0xF8000000.
            map2([](u64 a, u64 b) -> u64 { return static_cast<u32>(Signed(a) >> (b & 31)); });
            break;
        case Opcode::ShiftLeftLogical64:
            map2([](u64 a, u64 b) -> u64 { return a << (b & 63); });
            break;
        case Opcode::ShiftRightLogical64:
            map2([](u64 a, u64 b) -> u64 { return a >> (b & 63); });
            break;
        case Opcode::ShiftRightArithmetic64:
            map2([](u64 a, u64 b) -> u64 { return static_cast<u64>(static_cast<s64>(a) >> (b & 63)); });
            break;
        case Opcode::BitwiseAnd32:
        case Opcode::BitwiseAnd64:
            map2([](u64 a, u64 b) { return a & b; });
            break;
        case Opcode::BitwiseOr32:
        case Opcode::BitwiseOr64:
            map2([](u64 a, u64 b) { return a | b; });
            break;
        case Opcode::BitwiseXor32:
        case Opcode::BitwiseXor64:
            map2([](u64 a, u64 b) { return a ^ b; });
            break;
        case Opcode::BitwiseNot32:
            // Without the cut, inverting would set all 32 upper bits.
            map1([](u64 a) -> u64 { return Lo(~a); });
            break;
        case Opcode::BitwiseNot64:
            map1([](u64 a) { return ~a; });
            break;
        case Opcode::BitFieldUExtract:
        case Opcode::BitFieldSExtract: {
            const bool is_signed = op == Opcode::BitFieldSExtract;
            map3([&](u64 base, u64 offset, u64 count) -> u64 {
                // Undefined beyond the word; taken as "the rest of the word".
                const u32 o = Lo(offset) & 31;
                // Base 0xF0 with offset 4 and count 4 gives 0xF, or 0xFFFFFFFF when signed, as bit
                // 3 of the field is set. With offset 28 and count 8 only four bits remain; the
                // field's top bit is then zero, so nothing is extended.
                const u32 c = std::min(Lo(count), 32u);
                if (c == 0) {
                    return 0;
                }
                // The 64-bit one lets a count of 32 form a full mask, where a 32-bit shift would
                // be undefined.
                const u64 field = (Lo(base) >> o) & ((u64{1} << c) - 1);
                if (is_signed && c < 32 && ((field >> (c - 1)) & 1)) {
                    return Lo(field | ~((u64{1} << c) - 1));
                }
                return Lo(field);
            });
            break;
        }
        case Opcode::BitReverse32:
            map1([](u64 a) -> u64 {
                u32 v = Lo(a), r = 0;
                for (int i = 0; i < 32; ++i) {
                    // Bit i moves to bit 31 - i, so 1 becomes 0x80000000.
                    r |= ((v >> i) & 1) << (31 - i);
                }
                return r;
            });
            break;
        case Opcode::BitCount32:
        case Opcode::BitCount64:
            // Counting all 64 bits serves the 32-bit form too, because its upper half is clear.
            map1([](u64 a) -> u64 { return std::popcount(a); });
            break;
        case Opcode::FindILsb32:
            // With no bit set, the find operations return all ones in 32 bits, the 64-bit search
            // included. Otherwise the index counts from bit 0, so 0x10 gives 4 for both the lowest
            // and the highest bit.
            map1([](u64 a) -> u64 { return Lo(a) == 0 ? 0xFFFFFFFFu : std::countr_zero(Lo(a)); });
            break;
        case Opcode::FindUMsb32:
            map1([](u64 a) -> u64 { return Lo(a) == 0 ? 0xFFFFFFFFu : 31 - std::countl_zero(Lo(a)); });
            break;
        case Opcode::FindUMsb64:
            map1([](u64 a) -> u64 { return a == 0 ? 0xFFFFFFFFu : 63 - std::countl_zero(a); });
            break;
        case Opcode::SMin32:
            // The cast through u32 stops a negative result from spreading its sign into the upper
            // half.
            map2([](u64 a, u64 b) -> u64 { return Lo(static_cast<u32>(std::min(Signed(a), Signed(b)))); });
            break;
        case Opcode::SMax32:
            map2([](u64 a, u64 b) -> u64 { return Lo(static_cast<u32>(std::max(Signed(a), Signed(b)))); });
            break;
        case Opcode::UMin32:
            map2([](u64 a, u64 b) -> u64 { return std::min(Lo(a), Lo(b)); });
            break;
        case Opcode::UMax32:
            map2([](u64 a, u64 b) -> u64 { return std::max(Lo(a), Lo(b)); });
            break;
        case Opcode::IEqual32:
        case Opcode::IEqual64:
            // Compares whole 64-bit values, so the 32-bit form is right only while both operands
            // have clear upper halves.
            map2([](u64 a, u64 b) -> u64 { return a == b; });
            break;
        case Opcode::INotEqual32:
        case Opcode::INotEqual64:
            map2([](u64 a, u64 b) -> u64 { return a != b; });
            break;
        case Opcode::ULessThan32:
            map2([](u64 a, u64 b) -> u64 { return Lo(a) < Lo(b); });
            break;
        case Opcode::ULessThanEqual32:
            map2([](u64 a, u64 b) -> u64 { return Lo(a) <= Lo(b); });
            break;
        case Opcode::UGreaterThan32:
            map2([](u64 a, u64 b) -> u64 { return Lo(a) > Lo(b); });
            break;
        case Opcode::UGreaterThanEqual32:
            map2([](u64 a, u64 b) -> u64 { return Lo(a) >= Lo(b); });
            break;
        case Opcode::SLessThan32:
            // Signedness matters here: 0xFFFFFFFF is less than 0 in this comparison, but not in
            // the unsigned ones.
            map2([](u64 a, u64 b) -> u64 { return Signed(a) < Signed(b); });
            break;
        case Opcode::SLessThanEqual32:
            map2([](u64 a, u64 b) -> u64 { return Signed(a) <= Signed(b); });
            break;
        case Opcode::SGreaterThan32:
            map2([](u64 a, u64 b) -> u64 { return Signed(a) > Signed(b); });
            break;
        case Opcode::SGreaterThanEqual32:
            map2([](u64 a, u64 b) -> u64 { return Signed(a) >= Signed(b); });
            break;
        case Opcode::LogicalAnd:
            // Truth is any non-zero value, and the result is 0 or 1, which Ballot relies on when
            // it takes bit 0.
            map2([](u64 a, u64 b) -> u64 { return a && b; });
            break;
        case Opcode::LogicalOr:
            map2([](u64 a, u64 b) -> u64 { return a || b; });
            break;
        case Opcode::LogicalNot:
            map1([](u64 a) -> u64 { return !a; });
            break;
        case Opcode::Ballot: {
            // Each lane sees the lanes of its own subgroup, from bit 0.
            const Lanes bits = arg(0);
            for (int l = 0; l < kLanes; ++l) {
                // With a subgroup size of 32, lane 40 belongs to the group starting at lane 32 and
                // appears as bit 8. Stopped lanes count as false, whatever value they still hold.
                const int first = l - l % static_cast<int>(subgroup_size);
                u64 mask = 0;
                for (u32 i = 0; i < subgroup_size; ++i) {
                    mask |= (Running(first + i) ? bits[first + i] & 1 : 0) << i;
                }
                out[l] = mask;
            }
            break;
        }
        case Opcode::InverseBallot: {
            const Lanes masks = arg(0);
            for (int l = 0; l < kLanes; ++l) {
                // The reverse of Ballot: with a subgroup size of 32, lane 40 tests bit 8 of its
                // own copy of the mask.
                out[l] = (masks[l] >> (l % subgroup_size)) & 1;
            }
            break;
        }
        case Opcode::BallotFindLsb:
            map1([](u64 a) -> u64 { return a == 0 ? 0xFFFFFFFFu : std::countr_zero(a); });
            break;
        default: {
            bool known = false;
            // Handlers are tried in the order they were registered, and the first to return true
            // ends the search. A handler fills out, and can reach the wave itself for other state.
            for (const Operations handler : Handlers()) {
                if (handler(*this, inst, arg, out)) {
                    known = true;
                    break;
                }
            }
            if (!known) {
                throw std::runtime_error(fmt::format("the evaluator has no {}", inst.GetOpcode()));
            }
        }
        }
        Commit(inst, out);
    }
}

} // namespace GcnTestEval
