#pragma once

// Environment switches of the shader front end, each read once per process.
namespace Shader {

// QUARN_LDS_SIZE_KEY: compute permutations differ by their LDS size.
bool LdsSizeIsKey();

// QUARN_EFFECT_SHARP_FILTER: implausible buffer descriptors are dropped.
bool EffectSharpFilterEnabled();

// The process-wide workgroup-split switch: set once by the pipeline cache
// before any shader is compiled (from QUARN_WORKGROUP_SPLIT or the device),
// only read by the back end.
bool WorkgroupSplitOn();
void SetWorkgroupSplit(bool on);

// The rule both follow: on unless the value begins with "0" (null is unset).
bool OnUnlessZero(const char* value);

// The rule of the switches that are off by default: on only when the value
// begins with "1".
bool OnWhenOne(const char* value);

} // namespace Shader

namespace Shader::Gcn {

// QUARN_CLAMP_LEGACY_MATH: the clamped and legacy logarithm, reciprocal and
// reciprocal square root keep their own rules instead of the plain IEEE ones.
bool ClampLegacyMath();

} // namespace Shader::Gcn
