/*
 * Orders a control flow graph depth first with an explicit stack instead of recursion, so the
 * depth of the graph doesn't use up the call stack.
 */
#include "shader_recompiler/ir/post_order.h"

#include <boost/container/flat_set.hpp>
#include <boost/container/small_vector.hpp>

namespace Shader::IR {

BlockList PostOrder(Block* entry) {
    boost::container::flat_set<Block*> visited;
    boost::container::small_vector<Block*, 16> stack;
    BlockList post_order;

    visited.insert(entry);
    stack.push_back(entry);
    while (!stack.empty()) {
        Block* const block = stack.back();
        stack.pop_back();
        Block* next = nullptr;
        // Takes just the first unseen successor, then rescans when the block surfaces again.
        // Marking blocks on discovery ends loops and keeps a block from being listed twice.
        for (Block* successor : block->ImmSuccessors()) {
            if (visited.insert(successor).second) {
                next = successor;
                break;
            }
        }
        if (next != nullptr) {
            stack.push_back(block);
            stack.push_back(next);
            continue;
        }
        block->post_order_index = static_cast<u32>(post_order.size());
        post_order.push_back(block);
    }
    return post_order;
}

} // namespace Shader::IR
