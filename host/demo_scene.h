#pragma once

#include <array>
#include <cstdint>

// What the demo title shows, as plain numbers: a flat background, a textured
// quad that moves from frame to frame and a flat panel drawn after it but
// lying behind it, so that the depth test alone hides the panel where the two
// overlap. The title draws from this description; tests compute the expected
// picture from it on the CPU.
namespace Host::DemoScene {

inline constexpr std::uint32_t kWidth = 1280;
inline constexpr std::uint32_t kHeight = 720;

// The texture is kTextureSize texels square; each texel covers a block of
// kTexelBlock x kTexelBlock pixels of the quad.
inline constexpr std::uint32_t kTextureSize = 64;
inline constexpr std::uint32_t kTexelBlock = 4;

// Pixel rectangles, from the top-left corner of the display.
struct Rect {
    std::uint32_t x;
    std::uint32_t y;
    std::uint32_t width;
    std::uint32_t height;

    bool Contains(std::uint32_t px, std::uint32_t py) const {
        return px >= x && px < x + width && py >= y && py < y + height;
    }
};

// Linear colours as the pixel shader writes them; the display's sRGB target
// encodes them.
using Color = std::array<float, 4>;
inline constexpr Color kBackground{0.0f, 0.0f, 0.25f, 1.0f};
inline constexpr Color kPanelColor{1.0f, 0.25f, 0.0f, 1.0f};

inline constexpr Rect kPanel{640, 96, 384, 256};
inline constexpr float kQuadDepth = 0.25f;
inline constexpr float kPanelDepth = 0.5f;

// The textured quad of frame `frame` (counted from 1): it slides right eight
// pixels a frame and starts over every 64 frames.
inline Rect TexturedQuad(std::uint32_t frame) {
    constexpr std::uint32_t kSide = kTextureSize * kTexelBlock;
    return {384 + (frame * 8) % 512, 160, kSide, kSide};
}

// Texel (x, y) of the texture in sRGB bytes, red, green, blue, alpha:
// gradients in red and green over a checkerboard of 8-texel squares in blue.
inline std::array<std::uint8_t, 4> Texel(std::uint32_t x, std::uint32_t y) {
    const bool light = ((x / 8) + (y / 8)) % 2 == 0;
    return {static_cast<std::uint8_t>(x * 4 + 2), static_cast<std::uint8_t>(y * 4 + 2),
            static_cast<std::uint8_t>(light ? 224 : 48), 255};
}

} // namespace Host::DemoScene
