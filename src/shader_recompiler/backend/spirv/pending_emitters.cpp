#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"

namespace Shader::Backend::SPIRV {

// The one path that every opcode without an emitter yet ends in.
#define PENDING_EMITTER(name)                                                                      \
    Id Emit##name(EmitContext&, IR::Inst*) {                                                       \
        UNREACHABLE_MSG("No SPIR-V emitter for {} yet", #name);                                    \
    }
#include "shader_recompiler/backend/spirv/pending_emitters.inc"
#undef PENDING_EMITTER

} // namespace Shader::Backend::SPIRV
