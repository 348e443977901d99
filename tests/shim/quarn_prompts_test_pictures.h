#pragma once

// Synthetic button pictures as a game stores them (tiled BC1), and their
// decoding, for the prompts' tests.

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "shim/quarn_prompts_picture.h"

namespace QuarnPrompts {

using Texel = std::array<u8, 4>;
using Block = std::array<Texel, 16>;

// A picture drawn by a function of the texel, rows in memory order.
inline Picture Synthetic(int width, int height, const std::function<Texel(int, int)>& texel) {
    Picture picture{width, height, std::vector<u8>(static_cast<std::size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Texel t = texel(x, y);
            std::memcpy(&picture.rgba[(static_cast<std::size_t>(y) * width + x) * 4], t.data(), 4);
        }
    }
    return picture;
}

// The picture as the game stores it: BC1 blocks in tiles of 8 x 8 blocks,
// each tile's blocks in x0 y0 x1 y1 x2 y2 order.
inline std::vector<u8> GuestBc1(const Picture& picture) {
    std::vector<u8> guest(static_cast<std::size_t>(picture.width) * picture.height / 2);
    const Texels linear = EncodeBc1Chain(picture, 1);
    const int across = picture.width / 4;
    for (int by = 0; by < picture.height / 4; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            u32 i = 0;
            for (u32 bit = 0; bit < 3; ++bit) {
                i |= ((static_cast<u32>(bx) >> bit) & 1u) << (2 * bit);
                i |= ((static_cast<u32>(by) >> bit) & 1u) << (2 * bit + 1);
            }
            const std::size_t to = ((by / 8) * (picture.width / 32) + bx / 8) * 512 + 8 * i;
            std::memcpy(&guest[to], &linear.data[(static_cast<std::size_t>(by) * across + bx) * 8],
                        8);
        }
    }
    return guest;
}

// Level 0 of linear BC1 texels decoded.
inline Picture DecodeLevel0(const Texels& texels, int width, int height) {
    Picture picture{width, height, std::vector<u8>(static_cast<std::size_t>(width) * height * 4)};
    const int across = width / 4;
    for (int by = 0; by < height / 4; ++by) {
        for (int bx = 0; bx < across; ++bx) {
            Bc1Block block;
            std::memcpy(block.data(),
                        &texels.data[(static_cast<std::size_t>(by) * across + bx) * 8], 8);
            const auto decoded = DecodeBc1Block(block);
            for (int i = 0; i < 16; ++i) {
                const int x = bx * 4 + i % 4, y = by * 4 + i / 4;
                std::memcpy(&picture.rgba[(static_cast<std::size_t>(y) * width + x) * 4],
                            decoded[i].data(), 4);
            }
        }
    }
    return picture;
}

inline Texel At(const Picture& picture, int x, int y) {
    Texel t;
    std::memcpy(t.data(), &picture.rgba[(static_cast<std::size_t>(y) * picture.width + x) * 4], 4);
    return t;
}

// A face button: a light edge, a dark ring, a pink symbol in the middle.
inline constexpr Texel kEdge{200, 190, 170, 255};
inline constexpr Texel kRing{40, 40, 40, 255};
inline constexpr Texel kSymbol{230, 120, 200, 255};

inline Picture FaceButton(bool band) {
    return Synthetic(64, 64, [band](int x, int y) {
        const float d = std::hypot(x + 0.5f - 32.0f, y + 0.5f - 32.0f);
        if (d <= 12.0f) {
            return kSymbol;
        }
        if (d <= 24.0f) {
            return kRing;
        }
        return band ? kEdge : Texel{0, 0, 0, 0};
    });
}

// A shoulder button of 128 x 64: a dark plate with light text in its middle.
inline Picture ShoulderButton() {
    return Synthetic(128, 64, [](int x, int y) {
        if (x < 16 || x >= 112 || y < 12 || y >= 52) {
            return Texel{0, 0, 0, 0};
        }
        if (x >= 48 && x < 80 && y >= 24 && y < 40 && (x / 4) % 2 == 0) {
            return Texel{240, 230, 210, 255};
        }
        return Texel{30, 30, 35, 255};
    });
}

} // namespace QuarnPrompts
