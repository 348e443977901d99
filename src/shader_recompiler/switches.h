#pragma once

// Environment switches of the shader front end, each read once per process.
namespace Shader {

// QUARN_LDS_SIZE_KEY: compute permutations differ by their LDS size.
bool LdsSizeIsKey();

// QUARN_EFFECT_SHARP_FILTER: implausible buffer descriptors are dropped.
bool EffectSharpFilterEnabled();

// The rule both follow: on unless the value begins with "0" (null is unset).
bool OnUnlessZero(const char* value);

} // namespace Shader
