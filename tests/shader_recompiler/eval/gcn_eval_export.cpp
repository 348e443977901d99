// Stage outputs and discards: what a vertex or pixel program leaves behind.

#include "shader_recompiler/eval/gcn_eval.h"

namespace GcnTestEval {
namespace {

using Shader::IR::Opcode;

// The result lanes go unnamed because these operations return no value; their effect is on
// `outputs` and `demoted`.
bool Exports(Wave& wave, const Shader::IR::Inst& inst, const ArgReader& arg, Lanes&) {
    switch (inst.GetOpcode()) {
    case Opcode::SetAttribute: {
        const u32 key = Wave::AttributeKey(inst.Arg(0).Attribute(), inst.Arg(2).U32());
        const Lanes value = arg(1);
        // The first write to a key creates its lanes as zeros, so lanes that never export read
        // back as zero.
        Lanes& target = wave.outputs[key];
        for (int l = 0; l < kLanes; ++l) {
            if (wave.Running(l)) {
                target[l] = value[l];
            }
        }
        return true;
    }
    case Opcode::Discard:
    case Opcode::DiscardCond: {
        // A plain discard becomes a condition that is true everywhere, so both opcodes share the
        // loop and argument 0 is read just for the conditional one.
        const Lanes condition =
            inst.GetOpcode() == Opcode::Discard ? Wave::Splat(1) : arg(0);
        for (int l = 0; l < kLanes; ++l) {
            if (wave.Running(l) && (condition[l] & 1) != 0) {
                // Bits accumulate across discards: lane 3 adds 0x8 and earlier lanes stay demoted.
                wave.demoted |= u64{1} << l;
            }
        }
        return true;
    }
    default:
        return false;
    }
}

const bool exports_added = AddOperations(&Exports);

} // namespace
} // namespace GcnTestEval
