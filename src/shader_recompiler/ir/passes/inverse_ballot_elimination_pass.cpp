/*
 * Pushes each lane test of a 64-bit mask back through the mask's definition until it meets a
 * boolean. Every block is first numbered and folded, so that a mask split into 32-bit halves and
 * rejoined shows up as the original value, and its InverseBallots are gathered on a worklist. The
 * loop then resolves one test at a time; testing a phi, select or bitwise operation creates the
 * matching boolean operation over new tests of the operands, which join the same worklist. A map
 * from mask to boolean, kept for the whole run, makes cycles of phis end.
 */
#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

// Afterwards an InverseBallot of a mask built from ballots, immediates,
// undefined values, selects, phis and 64-bit logic reads the booleans those
// were built from; repeated casts and ballots within a block are shared and
// composites rebuilt from their own extracts are folded.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

bool IsNumbered(Opcode op) {
    return op == Opcode::BitCastU32F32 || op == Opcode::BitCastF32U32 ||
           op == Opcode::UnpackUint2x32 || op == Opcode::Ballot;
}

// Walks only a's argument count, so both must have the same opcode; the caller compares opcodes
// first.
bool SameArgs(const Inst& a, const Inst& b) {
    for (size_t i = 0; i < a.NumArgs(); ++i) {
        if (a.Arg(i) != b.Arg(i)) {
            return false;
        }
    }
    return true;
}

// Keeps the first of several equal instructions and redirects the uses of later ones to it. The
// search stays inside one block, where the kept instruction surely comes before whatever used the
// later one.
void NumberValues(IR::Block& block) {
    boost::container::small_vector<Inst*, 8> kept;
    for (Inst& inst : block.Instructions()) {
        if (inst.IsPhi() || !IsNumbered(inst.GetOpcode())) {
            continue;
        }
        const auto earlier = std::find_if(kept.begin(), kept.end(), [&](const Inst* other) {
            return other->GetOpcode() == inst.GetOpcode() && SameArgs(*other, inst);
        });
        if (earlier != kept.end()) {
            inst.ReplaceUsesWith(Value{static_cast<Inst*>(*earlier)});
        } else {
            kept.push_back(&inst);
        }
    }
}

// Expects NumberValues to have run on the block. If two unpacks of x feed extract 0 and extract 1
// of a construct, numbering makes both extracts read the first unpack, the construct folds to that
// unpack, and a following PackUint2x32 finds it as its argument and folds to x.
void FoldBlock(IR::Block& block, std::vector<Inst*>& worklist) {
    for (Inst& inst : block.Instructions()) {
        switch (inst.GetOpcode()) {
        case Opcode::CompositeConstructU32x2:
            FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x2);
            break;
        case Opcode::CompositeConstructU32x3:
            FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x3);
            break;
        case Opcode::CompositeConstructU32x4:
            FoldCompositeConstruct(inst, Opcode::CompositeExtractU32x4);
            break;
        case Opcode::PackUint2x32: {
            const Inst* const unpack = inst.Arg(0).TryInst();
            if (unpack != nullptr && unpack->GetOpcode() == Opcode::UnpackUint2x32) {
                inst.ReplaceUsesWith(unpack->Arg(0));
            }
            break;
        }
        // Only gathered here: the mask may depend on a block that is not folded yet, as with the
        // back edge of a loop phi.
        case Opcode::InverseBallot:
            worklist.push_back(&inst);
            break;
        default:
            break;
        }
    }
}

// The boolean a non-trivial mask stands for, built next to it; each new
// InverseBallot goes on the worklist.
Value BuildBoolean(Inst& mask, std::vector<Inst*>& worklist) {
    // Queues the new test, so nested masks are taken apart by the pass's loop and not by
    // recursion.
    const auto inverse = [&](IR::IREmitter& ir, const Value& value) {
        const IR::U1 result = ir.InverseBallot(IR::U64{value});
        worklist.push_back(result.Inst());
        return result;
    };
    if (mask.GetOpcode() == Opcode::Phi) {
        IR::Block* const block = mask.GetParent();
        // Placed in front of the mask phi so that the block's phis stay together.
        Inst* const phi = &*block->PrependNewInst(IR::Block::InstructionList::s_iterator_to(mask),
                                                  Opcode::Phi, {},
                                                  static_cast<u32>(IR::Type::U1));
        for (size_t i = 0; i < mask.NumArgs(); ++i) {
            // An operand is only sure to be available in its incoming block, so its test is
            // emitted there and not beside the phi.
            IR::Block* const incoming = mask.PhiBlock(i);
            IR::IREmitter ir{*incoming};
            phi->AddPhiOperand(incoming, inverse(ir, mask.Arg(i)));
        }
        return Value{phi};
    }
    // At the mask's position its operands are already defined, and the result reaches wherever the
    // mask does, so readers in different blocks can share it.
    IR::IREmitter ir{mask};
    // A test picks one lane's bit and bitwise operations treat each bit alone, so a test of a & ~b
    // equals A && !B, with A and B the tests of a and b. A select keeps its condition, which is a
    // boolean already.
    switch (mask.GetOpcode()) {
    case Opcode::SelectU64:
        return ir.Select(IR::U1{mask.Arg(0)}, inverse(ir, mask.Arg(1)), inverse(ir, mask.Arg(2)));
    case Opcode::BitwiseAnd64:
        return ir.LogicalAnd(inverse(ir, mask.Arg(0)), inverse(ir, mask.Arg(1)));
    case Opcode::BitwiseOr64:
        return ir.LogicalOr(inverse(ir, mask.Arg(0)), inverse(ir, mask.Arg(1)));
    case Opcode::BitwiseXor64:
        return ir.LogicalXor(inverse(ir, mask.Arg(0)), inverse(ir, mask.Arg(1)));
    case Opcode::BitwiseNot64:
        return ir.LogicalNot(inverse(ir, mask.Arg(0)));
    default:
        UNREACHABLE();
    }
}

bool IsMaskLogic(Opcode op) {
    return op == Opcode::Phi || op == Opcode::SelectU64 || op == Opcode::BitwiseAnd64 ||
           op == Opcode::BitwiseOr64 || op == Opcode::BitwiseXor64 || op == Opcode::BitwiseNot64;
}

} // Anonymous namespace

// Folds only if argument i extracts element i and all arguments read one vector: (v[0], v[1])
// becomes v, while (v[1], v[0]) and (v[0], w[1]) stay. The extract opcode fixes the vector's
// width, so the first two elements of a wider vector do not match.
void FoldCompositeConstruct(Inst& inst, Opcode extract) {
    Value source{};
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        const Inst* const arg = inst.Arg(i).TryInst();
        if (arg == nullptr || arg->GetOpcode() != extract || !arg->Arg(1).IsImmediate() ||
            arg->Arg(1).U32() != i) {
            return;
        }
        if (i == 0) {
            source = arg->Arg(0);
        } else if (arg->Arg(0) != source) {
            return;
        }
    }
    inst.ReplaceUsesWith(source);
}

void InverseBallotEliminationPass(IR::Program& program) {
    std::vector<Inst*> worklist;
    std::unordered_map<Inst*, Value> booleans;
    for (IR::Block* const block : program.blocks) {
        NumberValues(*block);
        FoldBlock(*block, worklist);
    }
    while (!worklist.empty()) {
        Inst* const inverse = worklist.back();
        worklist.pop_back();
        // An entry may have been replaced as one of the readers below while it waited.
        if (inverse->GetOpcode() != Opcode::InverseBallot) {
            continue;
        }
        const Value mask = inverse->Arg(0);
        if (mask.IsImmediate()) {
            const u64 bits = mask.U64();
            // One boolean can stand only for all lanes set or none set; any other constant would
            // give different lanes different answers.
            if (bits != ~u64{0} && bits != 0) {
                UNREACHABLE_MSG("Unexpected immediate argument for InverseBallot {:#x}", bits);
            }
            inverse->ReplaceUsesWith(Value{bits != 0});
            continue;
        }
        Inst* const source = mask.Inst();
        const Opcode op = source->GetOpcode();
        // A lane's own bit in a ballot is the boolean that lane put in.
        if (op == Opcode::Ballot) {
            inverse->ReplaceUsesWith(source->Arg(0));
            continue;
        }
        if (op == Opcode::UndefU64) {
            // Created beside the undefined mask, so it is defined wherever the mask was.
            IR::Block* const block = source->GetParent();
            Inst* const undef = &*block->PrependNewInst(
                IR::Block::InstructionList::s_iterator_to(*source), Opcode::UndefU1);
            inverse->ReplaceUsesWith(Value{undef});
            continue;
        }
        // Masks from other sources, such as loaded values, keep their InverseBallot.
        if (!IsMaskLogic(op)) {
            continue;
        }
        // With m = phi(a, m | x), testing m creates a boolean phi and a test of m | x, which in
        // turn tests m again; that second test finds the phi here, and the cycle closes.
        auto it = booleans.find(source);
        if (it == booleans.end()) {
            it = booleans.emplace(source, BuildBoolean(*source, worklist)).first;
        }
        // Copied out first, because replacing a reader can change the use list being walked.
        std::vector<Inst*> readers;
        for (const IR::Use& use : source->Uses()) {
            if (use.user->GetOpcode() == Opcode::InverseBallot) {
                readers.push_back(use.user);
            }
        }
        for (Inst* const reader : readers) {
            reader->ReplaceUsesWith(it->second);
        }
    }
}

} // namespace Shader::Optimization
