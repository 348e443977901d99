#pragma once

#include <vector>

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// Sets every block's immediate_dominator (the entry dominates itself).
// post_order must be as PostOrder returns it, entry last.
void ComputeDominators(const std::vector<Block*>& post_order);

// Appends to the dominance_frontier of blocks; needs the dominators of the
// same graph. Frontiers are not cleared first.
void ComputeDominanceFrontiers(const std::vector<Block*>& blocks);

} // namespace Shader::IR
