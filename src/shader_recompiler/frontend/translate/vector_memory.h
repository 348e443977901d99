#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::IR {
class IREmitter;
}

namespace Shader::Gcn {

struct GcnInst;

// Emits the raw sample or gather of an MIMG instruction: every address
// register it may use, unresolved, so that a later pass that knows the
// image's type picks coordinates, offsets, bias, level, derivatives and
// comparison value from them. tsharp and ssharp are the first registers of
// the image and sampler descriptors; pc is the byte offset just past the
// instruction. A comparing sample returns its single F32 result, every other
// form the four F32 components.
[[nodiscard]] IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst,
                                        IR::ScalarReg tsharp, IR::ScalarReg ssharp,
                                        IR::VectorReg vaddr, bool is_gather, u32 pc);

} // namespace Shader::Gcn
