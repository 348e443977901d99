#pragma once

#include "shader_recompiler/ir/ir_emitter.h"
#include "video_core/amdgpu/types.h"

// Number formats the host cannot read directly come back as raw bits or as a
// plainer encoding; these emit the arithmetic that turns what the host
// returned into what the guest shader expects, and back before a store.
namespace Shader::IR {

// One loaded component.
[[nodiscard]] F32 ApplyReadNumberConversion(IREmitter& ir, const F32& value,
                                            AmdGpu::NumberConversion conversion);

// Every component of a four-component value; `None` returns the value itself
// and emits nothing.
[[nodiscard]] Value ApplyReadNumberConversionVec4(IREmitter& ir, const Value& value,
                                                  AmdGpu::NumberConversion conversion);

// One component about to be stored; integer results come back as their bits.
[[nodiscard]] F32 ApplyWriteNumberConversion(IREmitter& ir, const F32& value,
                                             const AmdGpu::NumberConversion& conversion);

// Every component of a four-component value about to be stored.
[[nodiscard]] Value ApplyWriteNumberConversionVec4(IREmitter& ir, const Value& value,
                                                   AmdGpu::NumberConversion conversion);

// The sRGB decoding curve of one component.
[[nodiscard]] F32 ApplyGammaToLinear(IREmitter& ir, const F32& value);

// Decodes the colour components of a four-component value, leaving alpha.
[[nodiscard]] Value ApplyForceDegamma(IREmitter& ir, const Value& value);

} // namespace Shader::IR
