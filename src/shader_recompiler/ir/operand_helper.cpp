/*
 * Fetches one part of a buffer address by following argument 1 to its three-element construct, and
 * asserts that it is one.
 */
#include "shader_recompiler/ir/operand_helper.h"

#include "common/assert.h"

namespace Shader::IR {

U32 GetBufferAddressComponent(const Inst* inst, u32 index) {
    const Value address = inst->Arg(1);
    const Inst* composite = address.TryInst();
    ASSERT(composite != nullptr && composite->GetOpcode() == Opcode::CompositeConstructU32x3);
    return U32{composite->Arg(index)};
}

} // namespace Shader::IR
