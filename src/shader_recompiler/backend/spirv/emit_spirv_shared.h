#pragma once

#include "shader_recompiler/backend/spirv/emit_context.h"

namespace Shader::Backend::SPIRV {

// The element of a shared-memory view that a byte address falls in, the low
// `shift` bits of the address dropped: one index into the view, or member 0
// and then the index when the views alias each other as blocks. The loads,
// stores and atomics of shared memory all address it this way.
Id SharedElementPointer(EmitContext& ctx, const EmitContext::SharedMemoryView& view, Id address,
                        u32 shift);

} // namespace Shader::Backend::SPIRV
