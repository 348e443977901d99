#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/stage.h"

// Files beside compilation: dumps of guest code and SPIR-V, and replacement
// SPIR-V, in the "dumps" and "patch" folders of the shader user folder. Each
// file is named "<stage>_<hash as 0x + 16 digits>_<permutation>.<extension>"
// and holds bare little-endian words. Any thread may call these.
namespace Vulkan {

// The key a permutation of a shader is known by in pipeline keys and records.
constexpr u64 StageKey(u64 hash, u64 permutation) {
    return ((hash >> 4) + (hash << 12) + 0x9E3779B9ull + permutation) ^ hash;
}

// Writes the words when QUARN_DUMP_SHADERS is on; a failed write is logged
// and otherwise ignored.
void DumpShader(std::span<const u32> code, u64 hash, Shader::HwStage stage, u64 permutation,
                std::string_view extension);

// The replacement file's whole words, or nothing when there is no such file.
// The "patch" folder is created whether or not patches are used.
std::optional<std::vector<u32>> GetShaderPatch(u64 hash, Shader::HwStage stage, u64 permutation,
                                               std::string_view extension);

// QUARN_PATCH_SHADERS, read once (default off): compiled modules use a
// replacement file when one exists.
bool IsPatchShaders();

} // namespace Vulkan
