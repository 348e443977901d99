#pragma once

#include "shader_recompiler/ir/basic_block.h"

namespace Shader::IR {

// The blocks reachable from entry, depth first in successor order, each after
// everything it reaches first (entry last); sets each block's post_order_index.
BlockList PostOrder(Block* entry);

} // namespace Shader::IR
