#pragma once

#include <cstdint>

// What the demo title keeps in guest memory for all its frames, placed the
// way a game's loader leaves them: shader programs with their binary
// information behind the code, a vertex buffer with the V# table the fetch
// shader reads, an index buffer, a micro-tiled texture with its T# and S#,
// and a depth buffer.
namespace Host {

struct DemoResources {
    std::uint64_t fetch_shader = 0;
    std::uint64_t vertex_shader = 0;
    std::uint64_t textured_pixel_shader = 0;
    std::uint64_t flat_pixel_shader = 0;
    std::uint64_t vertex_table = 0; // one V# over the four quad corners
    std::uint64_t indices = 0;      // six 16-bit indices, two triangles
    std::uint64_t depth_buffer = 0; // 32-bit float, kWidth x kHeight
    std::uint64_t texels = 0;       // the 32-bit texels the T# names
    std::uint32_t texture[8]{};     // T#
    std::uint32_t sampler[4]{};     // S#: point sampling, clamped
};

inline constexpr std::uint32_t kDemoIndexCount = 6;

// Places everything; false when guest memory runs out.
bool PlaceDemoResources(DemoResources& resources);

// Byte offset of texel (x, y) of a 32-bit micro-tiled thin surface whose
// pitch is a multiple of 8 texels: 8x8 tiles in rows, and inside a tile the
// bits of x and y interleaved from the lowest, x first.
std::uint32_t MicroTiledThinOffset(std::uint32_t x, std::uint32_t y, std::uint32_t pitch);

} // namespace Host
