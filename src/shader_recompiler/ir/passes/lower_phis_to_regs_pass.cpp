// Undoes the first phase's SSA form before restructuring: afterwards no phi
// remains. A phi that stands for a guest register reads that register again
// (its writes were never removed); any other phi becomes a virtual register
// written at the end of each predecessor.

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Block;
using IR::Inst;
using IR::Opcode;
using IR::RegTag;
using IR::Value;

namespace {

Value ReadRegister(IR::IREmitter& ir, const RegTag& tag) {
    switch (tag.kind) {
    case RegTag::Scc:
        return ir.GetScc();
    case RegTag::Exec:
        return ir.GetExec();
    case RegTag::VccLo:
        return ir.GetVccLo();
    case RegTag::VccHi:
        return ir.GetVccHi();
    case RegTag::M0:
        return ir.GetM0();
    case RegTag::Virtual:
        return ir.GetVirtualReg(IR::VirtualReg{tag.index, tag.type});
    default:
        if (tag.kind < RegTag::Vgpr) {
            return ir.GetScalarReg(static_cast<IR::ScalarReg>(tag.index));
        }
        if (tag.kind == RegTag::Vgpr) {
            return ir.GetVectorReg(static_cast<IR::VectorReg>(tag.index));
        }
        UNREACHABLE_MSG("Unknown reg type {}", tag.kind);
    }
}

} // namespace

void LowerPhisToRegsPass(IR::Program& program) {
    for (auto block_it = program.post_order_blocks.rbegin();
         block_it != program.post_order_blocks.rend(); ++block_it) {
        Block* const block = *block_it;
        for (auto it = block->begin(); it != block->end(); ++it) {
            Inst& phi = *it;
            if (phi.GetOpcode() == Opcode::Void) {
                continue;
            }
            if (!phi.IsPhi()) {
                break;
            }
            IR::IREmitter ir{*block, it};
            const RegTag tag = phi.GetRegTag();
            if (tag.kind == RegTag::None) {
                const IR::VirtualReg reg{program.next_vreg_num++, phi.Type()};
                for (size_t i = 0; i < phi.NumArgs(); ++i) {
                    Block* const predecessor = phi.PhiBlock(i);
                    IR::IREmitter{*predecessor}.SetVirtualReg(reg, phi.Arg(i));
                }
                phi.ReplaceUsesWith(ir.GetVirtualReg(reg));
            } else if (tag.kind == RegTag::Goto) {
                UNREACHABLE_MSG("Unknown reg type {}", tag.kind);
            } else {
                phi.ReplaceUsesWith(ReadRegister(ir, tag));
            }
        }
    }
}

} // namespace Shader::Optimization
