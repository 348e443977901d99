#pragma once

#include <span>

#include "common/types.h"
#include "shader_recompiler/info.h"

namespace Shader {

// Reads a geometry program's copy shader for where each ring offset it loads
// is exported. The code starts with the s_mov_b32 vcc_hi marker.
CopyShaderData ParseCopyShader(std::span<const u32> code);

} // namespace Shader
