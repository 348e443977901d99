#pragma once

#include "shader_recompiler/ir/abstract_syntax_list.h"

namespace Shader {
struct Info;
struct Pools;
} // namespace Shader

namespace Shader::Gcn {

class CFG;

// Structures a translated control-flow graph: every goto between its blocks
// is eliminated (one boolean variable per block label) and the resulting
// ifs, loops, breaks and returns are laid out as a syntax list. The IR
// blocks are linked as the structured program runs; the blocks it adds come
// from the pools. Every block of the graph must already have its IR block,
// and a conditional block the instruction that records its condition.
IR::AbstractSyntaxList BuildASL(Pools& pools, CFG& cfg, const Info& info);

} // namespace Shader::Gcn
