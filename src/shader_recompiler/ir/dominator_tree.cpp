#include "shader_recompiler/ir/dominator_tree.h"

namespace Shader::IR {
namespace {

// Walks both fingers up the dominator tree until they meet, using the post
// order numbers to tell which one is deeper (Cooper, Harvey and Kennedy).
Block* Intersect(Block* finger1, Block* finger2) {
    while (finger1 != finger2) {
        while (finger1->post_order_index < finger2->post_order_index) {
            finger1 = finger1->immediate_dominator;
        }
        while (finger2->post_order_index < finger1->post_order_index) {
            finger2 = finger2->immediate_dominator;
        }
    }
    return finger1;
}

} // namespace

void ComputeDominators(const std::vector<Block*>& post_order) {
    if (post_order.empty()) {
        return;
    }
    Block* const entry = post_order.back();
    entry->immediate_dominator = entry;
    bool changed = true;
    while (changed) {
        changed = false;
        for (auto it = post_order.rbegin() + 1; it != post_order.rend(); ++it) {
            Block* const block = *it;
            Block* new_idom = nullptr;
            for (Block* predecessor : block->ImmPredecessors()) {
                if (predecessor->immediate_dominator == nullptr) {
                    continue;
                }
                new_idom = new_idom == nullptr ? predecessor : Intersect(new_idom, predecessor);
            }
            if (new_idom != block->immediate_dominator) {
                block->immediate_dominator = new_idom;
                changed = true;
            }
        }
    }
}

void ComputeDominanceFrontiers(const std::vector<Block*>& blocks) {
    for (Block* block : blocks) {
        const auto& predecessors = block->ImmPredecessors();
        if (predecessors.size() < 2) {
            continue;
        }
        for (Block* runner : predecessors) {
            // A predecessor the entry does not reach has no dominator chain.
            while (runner != nullptr && runner != block->immediate_dominator) {
                runner->dominance_frontier.push_back(block);
                runner = runner->immediate_dominator;
            }
        }
    }
}

} // namespace Shader::IR
