// Dead-code elimination: afterwards the post-order blocks hold exactly the
// instructions with side effects and what they read, directly or through
// other instructions; dead cycles of phis are gone too. Runs without
// recursion: a backward sweep, then mark and sweep with a work list.

#include <deque>
#include <unordered_set>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::Optimization {

using IR::Block;
using IR::Inst;

namespace {

void Remove(Block& block, Inst& inst) {
    inst.Invalidate();
    block.Instructions().erase(Block::InstructionList::s_iterator_to(inst));
}

} // namespace

void DeadCodeEliminationPass(IR::Program& program) {
    std::unordered_set<const Inst*> live;
    live.max_load_factor(1.0f);
    std::deque<Inst*> work;
    for (Block* const block : program.post_order_blocks) {
        // Backwards, so that users removed here free what they read first.
        for (auto it = block->end(); it != block->begin();) {
            --it;
            Inst& inst = *it;
            if (inst.MayHaveSideEffects()) {
                live.insert(&inst);
                work.push_back(&inst);
            } else if (!inst.HasUses()) {
                inst.Invalidate();
                it = block->Instructions().erase(it);
            }
        }
    }
    while (!work.empty()) {
        const Inst* const inst = work.front();
        work.pop_front();
        for (size_t i = 0; i < inst->NumArgs(); ++i) {
            Inst* const arg = inst->Arg(i).TryInst();
            if (arg != nullptr && live.insert(arg).second) {
                work.push_back(arg);
            }
        }
    }
    for (Block* const block : program.post_order_blocks) {
        for (auto it = block->begin(); it != block->end();) {
            Inst& inst = *it;
            ++it;
            if (!live.contains(&inst)) {
                Remove(*block, inst);
            }
        }
    }
}

} // namespace Shader::Optimization
