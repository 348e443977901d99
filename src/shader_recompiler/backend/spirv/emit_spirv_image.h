#pragma once

#include "common/types.h"
#include "shader_recompiler/backend/spirv/emit_context.h"

// What the image emitters share with the image atomics.
namespace Shader::Backend::SPIRV {

// An image handle as the resource passes leave it: the index of the image
// record in bits 0 to 15, the index of the sampler in bits 16 to 31.
constexpr u32 ImageIndexOf(u32 handle) {
    return handle & 0xFFFF;
}
constexpr u32 SamplerIndexOf(u32 handle) {
    return handle >> 16;
}

// The image record a handle names.
const EmitContext::TextureDefinition& TextureOf(EmitContext& ctx, u32 handle);

} // namespace Shader::Backend::SPIRV
