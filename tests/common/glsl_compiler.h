#pragma once

#include <cstdint>
#include <vector>

#include <glslang/Public/ShaderLang.h>

namespace Test {

// SPIR-V 1.6 for Vulkan 1.3 of one GLSL stage; throws with glslang's log when
// the source does not compile or link. The caller has initialised glslang.
std::vector<std::uint32_t> CompileGlsl(EShLanguage stage, const char* source);

} // namespace Test
