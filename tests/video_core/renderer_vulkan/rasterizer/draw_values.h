#pragma once

// Values the rasterizer's draw tests share: the square colour target they
// draw into, its cleared and shaded texels, and floats as register bits.

#include <array>
#include <bit>

#include "common/types.h"

namespace DrawTest {

// Width and height of the colour target, in pixels.
inline constexpr u32 kTarget = 16;
// Where the guest viewport puts NDC 0: a quarter pixel off the pixel grid, so
// that no triangle edge of the tests passes through a pixel centre.
inline constexpr float kViewportOffset = 8.25f;

using Texel = std::array<float, 4>;
inline constexpr Texel kCleared{0.0f, 0.0f, 0.0f, 0.0f};
// What the pixel shaders export.
inline constexpr Texel kShaded{1.0f, 0.25f, 1.0f, 1.0f};

// A float as the bits a register or packet dword carries.
inline u32 F(float value) {
    return std::bit_cast<u32>(value);
}

} // namespace DrawTest
