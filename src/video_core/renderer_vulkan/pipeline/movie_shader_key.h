#pragma once

#include <cstddef>

#include "common/types.h"

// The key a shader stage is known by. Movie playback gives the shaders it
// rescales keys of their own; every other shader is known by its hash.
namespace QuarnMovie {

using ShaderKeyHook = u64 (*)(u64 hash, const u32* code, std::size_t dword_count);

// The installed hook's answer, else the hash itself.
u64 ShaderKey(u64 hash, const u32* code, std::size_t dword_count);

// Installed by movie playback; null (the default) keys every shader by its hash.
void SetShaderKeyHook(ShaderKeyHook hook);

} // namespace QuarnMovie
