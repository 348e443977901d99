// SSA construction over the guest's register traffic (after Braun et al.,
// "Simple and Efficient Construction of Static Single Assignment Form"), and
// the repair of values that restructuring left without a dominating
// definition. Afterwards every register, goto-variable and virtual-register
// read of a walked block reads the value that reaches it; the writes stay.

#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/dominator_tree.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::RegTag;
using IR::Type;
using IR::Value;

// Picks the undefined opcode whose result type fits the variable, so that its value can replace a
// read of that variable. It has to agree with PhiType(): RemoveTrivialPhis() may put this value
// where a phi of that type stood. Scc, Exec and goto variables are one bit wide, and the kinds
// numbered below Scc are 32-bit registers.
IR::Opcode UndefOpcode(const RegTag& tag) {
    switch (tag.kind) {
    case RegTag::Scc:
    case RegTag::Exec:
    case RegTag::Goto:
        return Opcode::UndefU1;
    case RegTag::VccLo:
    case RegTag::VccHi:
    case RegTag::M0:
        return Opcode::UndefU32;
    case RegTag::Virtual:
        switch (tag.type) {
        case Type::U1:
            return Opcode::UndefU1;
        case Type::U32:
            return Opcode::UndefU32;
        case Type::U64:
            return Opcode::UndefU64;
        case Type::F32:
            return Opcode::UndefF32;
        case Type::U32x2:
            return Opcode::UndefU32x2;
        case Type::U32x3:
            return Opcode::UndefU32x3;
        case Type::U32x4:
            return Opcode::UndefU32x4;
        default:
            UNREACHABLE_MSG("Unknown virtual reg type {}", tag.type);
        }
    default:
        if (tag.kind < RegTag::Scc) {
            return Opcode::UndefU32;
        }
        UNREACHABLE_MSG("Unknown reg type {}", tag.kind);
    }
}

namespace {

// The type is handed to a phi when it is created, because it has no operands yet from which a type
// could be taken.
Type PhiType(const RegTag& tag) {
    switch (tag.kind) {
    case RegTag::Scc:
    case RegTag::Exec:
    case RegTag::Goto:
        return Type::U1;
    case RegTag::VccLo:
    case RegTag::VccHi:
    case RegTag::M0:
        return Type::U32;
    case RegTag::Virtual:
        return tag.type;
    default:
        if (tag.kind < RegTag::Scc) {
            return Type::U32;
        }
        UNREACHABLE();
    }
}

// Puts the type above the index, so the same index under two types names two variables. A type
// value of 2 with index 5 gives 0x200000005.
u64 VirtualKey(const RegTag& tag) {
    return (static_cast<u64>(tag.type) << 32) | tag.index;
}

// The first instruction after the leading phis (Void ones included).
Block::iterator FirstNonPhi(Block& block) {
    auto it = block.begin();
    while (it != block.end() && (it->IsPhi() || it->GetOpcode() == Opcode::Void)) {
        ++it;
    }
    return it;
}

// Remembers the latest value of a variable in a block. While a block is being walked, its entry
// follows the writes met so far; once the walk has moved on, the entry stands for the value at the
// block's end, which is what successors need. Phis made on the way are collected without operands,
// to be filled in by SsaRewritePass().
class Pass {
public:
    void WriteVariable(const RegTag& tag, Block* block, const Value& value) {
        if (tag.kind <= RegTag::M0) {
            // The kind doubles as the first position of its registers in the block's array, so a
            // kind with value 100 and index 3 would use entry 103. Lookup() has to compute the
            // same position.
            block->register_values[tag.kind + tag.index] = value;
        } else if (tag.kind == RegTag::Virtual) {
            virtual_defs[VirtualKey(tag)][block] = value;
        } else if (tag.kind == RegTag::Goto) {
            goto_defs[tag.index][block] = value;
        } else {
            UNREACHABLE();
        }
    }

    // Finds the value of a variable as currently known in a block, climbing through single
    // predecessors until a block has one. A block with several predecessors gets an empty phi, and
    // one with none gets an undefined value, so the climb ends there. It loops with its own stack
    // instead of recursing, so long chains of blocks do not use up the call stack.
    Value ReadVariable(const RegTag& tag, Block* block) {
        boost::container::small_vector<Block*, 16> stack;
        Value result;
        while (true) {
            result = Lookup(tag, block);
            if (!result.IsEmpty()) {
                break;
            }
            const auto& predecessors = block->ImmPredecessors();
            if (predecessors.size() == 1) {
                stack.push_back(block);
                block = predecessors.front();
                continue;
            }
            if (predecessors.empty()) {
                // A block without predecessors has no phis to stay behind, so the undefined value
                // can go to its very top, ahead of its readers.
                const auto undef = block->PrependNewInst(block->begin(), UndefOpcode(tag));
                result = Value{&*undef};
            } else {
                // The operands are left out here because a predecessor reached by a back edge may
                // not have been walked yet, and its final value would be unknown.
                const auto phi = block->PrependNewInst(block->begin(), Opcode::Phi, {},
                                                       static_cast<u32>(PhiType(tag)));
                phi->SetRegTag(tag);
                incomplete_phis.push_back(&*phi);
                result = Value{&*phi};
            }
            // Recording the phi before its operands are read is what ends loops: a read that comes
            // round the back edge finds this phi instead of making another.
            WriteVariable(tag, block, result);
            break;
        }
        // The blocks passed on the way up get the result too, so a later read in one of them stops
        // at once.
        while (!stack.empty()) {
            WriteVariable(tag, stack.back(), result);
            stack.pop_back();
        }
        return result;
    }

    std::vector<Inst*> incomplete_phis;

private:
    // An empty Value means that nothing is known for this block yet. The maps are searched with
    // find, so a failed lookup adds no entry.
    Value Lookup(const RegTag& tag, Block* block) const {
        if (tag.kind <= RegTag::M0) {
            return block->register_values[tag.kind + tag.index];
        }
        const auto find = [&](const auto& map, auto key) -> Value {
            const auto outer = map.find(key);
            if (outer == map.end()) {
                return {};
            }
            const auto inner = outer->second.find(block);
            return inner == outer->second.end() ? Value{} : inner->second;
        };
        if (tag.kind == RegTag::Virtual) {
            return find(virtual_defs, VirtualKey(tag));
        }
        if (tag.kind == RegTag::Goto) {
            return find(goto_defs, tag.index);
        }
        UNREACHABLE();
    }

    using BlockValues = std::unordered_map<Block*, Value>;
    std::unordered_map<u32, BlockValues> goto_defs;
    std::unordered_map<u64, BlockValues> virtual_defs;
};

// The variable an instruction reads or writes, or kind None for any other.
RegTag TagOf(const Inst& inst) {
    switch (inst.GetOpcode()) {
    case Opcode::GetScalarRegister:
    case Opcode::SetScalarRegister:
        return {RegTag::Sgpr, static_cast<u32>(inst.Arg(0).ScalarReg())};
    case Opcode::GetVectorRegister:
    case Opcode::SetVectorRegister:
        return {RegTag::Vgpr, static_cast<u32>(inst.Arg(0).VectorReg())};
    case Opcode::GetGotoVariable:
    case Opcode::SetGotoVariable:
        return {RegTag::Goto, inst.Arg(0).U32()};
    case Opcode::GetVirtualRegister:
    case Opcode::SetVirtualRegister: {
        const IR::VirtualReg reg = inst.Arg(0).VirtualReg();
        return {RegTag::Virtual, reg.index, reg.type};
    }
    case Opcode::GetScc:
    case Opcode::SetScc:
        return {RegTag::Scc};
    case Opcode::GetExec:
    case Opcode::SetExec:
        return {RegTag::Exec};
    case Opcode::GetVccLo:
    case Opcode::SetVccLo:
        return {RegTag::VccLo};
    case Opcode::GetVccHi:
    case Opcode::SetVccHi:
        return {RegTag::VccHi};
    case Opcode::GetM0:
    case Opcode::SetM0:
        return {RegTag::M0};
    default:
        return {};
    }
}

// These opcodes name their variable in argument 0 and carry the new value in argument 1. Flag
// writes have no such name and carry the value in argument 0, hence the two separate tests.
bool IsRegisterWrite(Opcode op) {
    switch (op) {
    case Opcode::SetScalarRegister:
    case Opcode::SetVectorRegister:
    case Opcode::SetGotoVariable:
    case Opcode::SetVirtualRegister:
        return true;
    default:
        return false;
    }
}

bool IsFlagWrite(Opcode op) {
    switch (op) {
    case Opcode::SetScc:
    case Opcode::SetExec:
    case Opcode::SetVccLo:
    case Opcode::SetVccHi:
    case Opcode::SetM0:
        return true;
    default:
        return false;
    }
}

// Removes phis that merge a single value: phi(a, a) and phi(a, itself) both become a, while phi(a,
// b) stays. Removing one can make another trivial, so phi users are queued again. With p1 = phi(7,
// p2) and p2 = phi(p1, p1), p1 is kept at first; p2 then turns into p1, and the requeued p1 =
// phi(7, p1) becomes 7.
void RemoveTrivialPhis(std::vector<Inst*> stack) {
    while (!stack.empty()) {
        Inst* const phi = stack.back();
        stack.pop_back();
        // A phi may be queued several times, so one that has already been replaced is passed over.
        if (phi->GetOpcode() == Opcode::Void) {
            continue;
        }
        Value same;
        bool merges = false;
        for (size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            // A phi's own value coming back round a loop adds nothing new and does not count as a
            // second value.
            if (operand == same || operand == Value{phi}) {
                continue;
            }
            if (!same.IsEmpty()) {
                merges = true;
                break;
            }
            same = operand;
        }
        if (merges) {
            continue;
        }
        Block* const block = phi->GetParent();
        // Nothing but the phi itself flows in, so the variable was never defined on these paths.
        // The undefined value goes behind the leading phis to keep them together at the top of the
        // block.
        if (same.IsEmpty()) {
            const auto undef = block->PrependNewInst(FirstNonPhi(*block),
                                                     UndefOpcode(phi->GetRegTag()));
            same = Value{&*undef};
        }
        // The users have to be queued before ReplaceUsesWith(), which moves them over to the other
        // value. The phi itself is left out because it is about to be erased.
        for (const IR::Use& use : phi->Uses()) {
            if (use.user != phi && use.user->IsPhi()) {
                stack.push_back(use.user);
            }
        }
        phi->ReplaceUsesWith(same);
        block->Instructions().erase(Block::InstructionList::s_iterator_to(*phi));
    }
}

// True when walking up from user's block reaches block before the entry.
bool Dominates(const Block* block, const Block* user) {
    while (true) {
        if (user == block) {
            return true;
        }
        if (user == nullptr || user->immediate_dominator == user) {
            return false;
        }
        user = user->immediate_dominator;
    }
}

} // namespace

// Runs in three steps that depend on their order: walk the blocks and resolve reads, fill in the
// phis, then drop the trivial ones. For example, if r is set to 1 before a loop and only read
// inside it, the read becomes a phi in the loop header, the phi is filled with 1 and itself, and
// the last step leaves 1.
void SsaRewritePass(IR::Program& program) {
    Pass pass;
    // Reverse post-order visits a block's only predecessor before the block, so ReadVariable() can
    // climb such chains and find finished values.
    for (auto block_it = program.post_order_blocks.rbegin();
         block_it != program.post_order_blocks.rend(); ++block_it) {
        Block* const block = *block_it;
        for (Inst& inst : block->Instructions()) {
            const Opcode op = inst.GetOpcode();
            if (IsRegisterWrite(op)) {
                pass.WriteVariable(TagOf(inst), block, inst.Arg(1));
            } else if (IsFlagWrite(op)) {
                // Writes were ruled out above, so an instruction that still has a tag is a read.
                pass.WriteVariable(TagOf(inst), block, inst.Arg(0));
            } else if (const RegTag tag = TagOf(inst); tag.kind != RegTag::None) {
                inst.ReplaceUsesWith(pass.ReadVariable(tag, block));
            }
        }
    }
    for (size_t i = 0; i < pass.incomplete_phis.size(); ++i) {
        Inst* const phi = pass.incomplete_phis[i];
        Block* const block = phi->GetParent();
        // Reads may add predecessorless undefined values or phis to the list;
        // the list grows while it is walked, so it is indexed.
        for (Block* predecessor : block->ImmPredecessors()) {
            phi->AddPhiOperand(predecessor, pass.ReadVariable(phi->GetRegTag(), predecessor));
        }
    }
    // This has to wait until the operands are complete; a phi still missing some could look
    // trivial and be replaced by the wrong value.
    RemoveTrivialPhis(std::move(pass.incomplete_phis));
}

// Where a value is used in a block its definition does not dominate, the use is routed through a
// fresh virtual register: one write right after the definition and a read before the use.
// SsaRewritePass() can then resolve these pairs, adding phis where paths join.
void SsaRepairPass(IR::Program& program) {
    // The immediate dominators that Dominates() climbs have to match the current block graph, so
    // they are computed before the first test.
    IR::ComputeDominators(program.post_order_blocks);
    IR::ComputeDominanceFrontiers(program.post_order_blocks);
    boost::container::small_vector<IR::Use, 2> outside;
    for (Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& inst = *it;
            if (!inst.HasUses()) {
                continue;
            }
            // The uses are copied out first, because SetArg() below changes the use list that this
            // loop walks.
            for (const IR::Use& use : inst.Uses()) {
                if (!Dominates(block, use.user->GetParent())) {
                    outside.push_back(use);
                }
            }
            if (outside.empty()) {
                continue;
            }
            // One register serves the whole definition, however many outside uses it has, and it
            // takes the instruction's type so that the reads fit their users.
            const IR::VirtualReg reg{program.next_vreg_num++, inst.Type()};
            IR::IREmitter after{*block, std::next(it)};
            after.SetVirtualReg(reg, Value{&inst});
            for (const IR::Use& use : outside) {
                IR::IREmitter before{*use.user};
                use.user->SetArg(use.operand, before.GetVirtualReg(reg));
            }
            outside.clear();
        }
    }
}

} // namespace Shader::Optimization
