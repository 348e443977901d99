#include <algorithm>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

// Afterwards no ReadLane with an immediate lane reads a value that lane
// writes (WriteLane) built, directly or through phis: it reads the written
// value itself. Phis the rebuild leaves trivial are folded away.
namespace Shader::Optimization {

namespace {

using IR::Inst;
using IR::Opcode;
using IR::Value;

// Follows the base operands of a chain of lane writes; returns the write of
// the lane, or the first instruction that is no lane write.
Inst* SearchWriteLaneChain(Inst* inst, u32 lane, bool& matched) {
    while (inst->GetOpcode() == Opcode::WriteLane) {
        const Value written_lane = inst->Arg(2);
        if (written_lane.IsImmediate() && written_lane.U32() == lane) {
            matched = true;
            return inst;
        }
        Inst* const base = inst->Arg(0).TryInst();
        if (base == nullptr) {
            break;
        }
        inst = base;
    }
    matched = false;
    return inst;
}

// Whether every path from the phi ends at a write of the lane or an
// undefined value, through phis only: exactly what GetRealValue rebuilds.
// Another lane read on the way cannot be rebuilt, so it fails the test.
bool IsEligible(Inst* phi, u32 lane) {
    boost::container::small_vector<Inst*, 16> visited{phi};
    std::vector<Inst*> queue{phi};
    for (size_t head = 0; head < queue.size(); ++head) {
        bool matched = false;
        Inst* const reached = SearchWriteLaneChain(queue[head], lane, matched);
        if (matched) {
            continue;
        }
        const Opcode op = reached->GetOpcode();
        if (op == Opcode::UndefU32) {
            continue;
        }
        if (op != Opcode::Phi) {
            return false;
        }
        for (size_t i = reached->NumArgs(); i-- > 0;) {
            Inst* const arg = reached->Arg(i).TryInst();
            if (arg == nullptr || std::find(visited.begin(), visited.end(), arg) != visited.end()) {
                continue;
            }
            visited.push_back(arg);
            queue.push_back(arg);
        }
    }
    return true;
}

void RemoveTrivialPhis(std::vector<Inst*>& worklist) {
    while (!worklist.empty()) {
        Inst* const phi = worklist.back();
        worklist.pop_back();
        if (phi->GetOpcode() != Opcode::Phi) {
            continue;
        }
        Value same{};
        bool trivial = true;
        for (size_t i = 0; i < phi->NumArgs(); ++i) {
            const Value operand = phi->Arg(i);
            if (operand == same || operand == Value{phi}) {
                continue;
            }
            if (!same.IsEmpty()) {
                trivial = false;
                break;
            }
            same = operand;
        }
        if (!trivial) {
            continue;
        }
        ASSERT(!same.IsEmpty());
        for (const IR::Use& use : phi->Uses()) {
            if (use.user != phi && use.user->GetOpcode() == Opcode::Phi) {
                worklist.push_back(use.user);
            }
        }
        IR::Block* const block = phi->GetParent();
        phi->ReplaceUsesWith(same);
        block->Instructions().erase(IR::Block::InstructionList::s_iterator_to(*phi));
    }
}

} // Anonymous namespace

Value GetRealValue(std::unordered_map<Inst*, Value>& phi_map, Inst* inst, u32 lane) {
    bool matched = false;
    Inst* const reached = SearchWriteLaneChain(inst, lane, matched);
    if (matched) {
        return reached->Arg(1);
    }
    if (reached->GetOpcode() == Opcode::UndefU32) {
        return Value{reached};
    }
    if (reached->GetOpcode() != Opcode::Phi) {
        UNREACHABLE();
    }
    if (const auto it = phi_map.find(reached); it != phi_map.end()) {
        return it->second;
    }
    IR::Block* const block = reached->GetParent();
    const auto position = IR::Block::InstructionList::s_iterator_to(*reached);
    Inst* const rebuilt =
        &*block->PrependNewInst(position, Opcode::Phi, {}, static_cast<u32>(IR::Type::U32));
    phi_map.emplace(reached, Value{rebuilt});
    std::vector<Value> values;
    values.reserve(reached->NumArgs());
    for (size_t i = 0; i < reached->NumArgs(); ++i) {
        const Value arg = reached->Arg(i);
        values.push_back(arg.IsImmediate() ? arg : GetRealValue(phi_map, arg.Inst(), lane));
    }
    for (size_t i = 0; i < values.size(); ++i) {
        rebuilt->AddPhiOperand(reached->PhiBlock(i), values[i]);
    }
    return Value{rebuilt};
}

void ReadLaneEliminationPass(IR::Program& program) {
    std::unordered_map<Inst*, Value> phi_map;
    std::vector<Inst*> phi_worklist;
    for (IR::Block* const block : program.blocks) {
        for (Inst& inst : block->Instructions()) {
            if (inst.GetOpcode() != Opcode::ReadLane || !inst.Arg(1).IsImmediate()) {
                continue;
            }
            // A lane read of an immediate reads that immediate on every lane;
            // nothing built it lane by lane.
            Inst* const value = inst.Arg(0).TryInst();
            if (value == nullptr) {
                continue;
            }
            const u32 lane = inst.Arg(1).U32();
            bool matched = false;
            Inst* const reached = SearchWriteLaneChain(value, lane, matched);
            Value replacement{};
            if (matched) {
                replacement = reached->Arg(1);
            } else if (reached->GetOpcode() == Opcode::Phi && IsEligible(reached, lane)) {
                replacement = GetRealValue(phi_map, reached, lane);
                for (const auto& [old_phi, rebuilt] : phi_map) {
                    phi_worklist.push_back(rebuilt.Inst());
                }
                phi_map.clear();
            }
            if (replacement.IsEmpty()) {
                continue;
            }
            for (const IR::Use& use : inst.Uses()) {
                if (use.user->GetOpcode() == Opcode::Phi) {
                    phi_worklist.push_back(use.user);
                }
            }
            inst.ReplaceUsesWith(replacement);
        }
    }
    RemoveTrivialPhis(phi_worklist);
}

} // namespace Shader::Optimization
