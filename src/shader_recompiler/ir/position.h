#pragma once

#include "common/types.h"
#include "shader_recompiler/ir/ir_emitter.h"

namespace Shader {
struct HwVertexRuntimeInfo;
struct HwGeometryRuntimeInfo;
} // namespace Shader

namespace Shader::IR {

// Writes one component of a position export. Position 0 is the vertex
// position; the components of positions 1 to 3 carry what the stage's output
// map assigns them (point size, layer, viewport, clip and cull distances).
// The vertex stage drops layer, viewport and point size while its primitives
// are emulated through tessellation; the geometry stage ignores that flag.
template <typename HwRuntimeInfo>
void ExportPosition(IREmitter& ir, const HwRuntimeInfo& runtime_info, bool emulated_primitive,
                    Attribute attribute, u32 comp, const F32& value);

} // namespace Shader::IR
