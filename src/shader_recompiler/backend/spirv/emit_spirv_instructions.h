#pragma once

#include "shader_recompiler/backend/spirv/builder/spirv_module.h"

namespace Shader::IR {
class Inst;
class Value;
} // namespace Shader::IR

// One emitter per IR opcode, named Emit and the opcode's name.
namespace Shader::Backend::SPIRV {

using SpirvBuilder::Id;
class EmitContext;

Id EmitPhi(EmitContext& ctx, IR::Inst* inst);
void EmitVoid(EmitContext& ctx);
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value);
Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value);
void EmitGetScc(EmitContext& ctx);
void EmitGetExec(EmitContext& ctx);
void EmitGetVcc(EmitContext& ctx);
void EmitGetVccLo(EmitContext& ctx);
void EmitGetVccHi(EmitContext& ctx);
void EmitGetM0(EmitContext& ctx);
void EmitSetScc(EmitContext& ctx);
void EmitSetExec(EmitContext& ctx);
void EmitSetVcc(EmitContext& ctx);
void EmitSetVccLo(EmitContext& ctx);
void EmitSetVccHi(EmitContext& ctx);
void EmitSetM0(EmitContext& ctx);

#define PENDING_EMITTER(name) Id Emit##name(EmitContext& ctx, IR::Inst* inst);
#include "shader_recompiler/backend/spirv/pending_emitters.inc"
#undef PENDING_EMITTER

} // namespace Shader::Backend::SPIRV
