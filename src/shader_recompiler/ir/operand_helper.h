#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {

// Reads part `index` of the (0 index, 1 vector offset, 2 scalar offset)
// composite that every buffer instruction carries as argument 1. Passes that
// rewrite that argument must keep it a three-element construct.
[[nodiscard]] U32 GetBufferAddressComponent(const Inst* inst, u32 index);

} // namespace Shader::IR
