/*
 * Fills guest memory with all that the demo's frames draw from and records the addresses in one
 * DemoResources. Programs and the depth buffer go first, then geometry, then the texture; an
 * address of zero means an allocation failed and ends in false. Guest addresses are used directly
 * as host pointers. The texture loop and the T# have to agree on the micro-tiled layout, which
 * MicroTiledThinOffset computes.
 */
#include "demo_resources.h"

#include <cstring>
#include <span>

#include "demo_programs/demo_fetch.h"
#include "demo_programs/demo_flat_pixel.h"
#include "demo_programs/demo_textured_pixel.h"
#include "demo_programs/demo_vertex.h"
#include "demo_scene.h"
#include "guest_memory.h"

namespace Host {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Descriptor fields, as the GPU reads them.
constexpr u64 kDataFormat32_32 = 11;
constexpr u64 kDataFormat8_8_8_8 = 10;
constexpr u64 kNumFormatFloat = 7;
constexpr u64 kNumFormatSrgb = 9;
constexpr u64 kSelectX = 4;
constexpr u64 kSelectY = 5;
constexpr u64 kSelectZ = 6;
constexpr u64 kSelectW = 7;
constexpr u64 kTileModeThin1DThin = 13;
constexpr u64 kImageType2D = 9;
constexpr u64 kClampLastTexel = 2;

// The block the shader compiler leaves behind a program's code: the
// signature, the code length in bytes from bit 8 of the second dword, and a
// 64-bit hash that names the program.
constexpr std::size_t kBinaryInfoBytes = 28;

// Returns the guest address of the copied code, or 0 when memory runs out. The 0x100 alignment
// matters because the title writes program addresses to registers shifted right by 8, which drops
// the low byte.
u64 PlaceProgram(std::span<const u32> code, u64 hash) {
    const std::size_t bytes = code.size_bytes();
    const u64 address = AllocateGuest(bytes + kBinaryInfoBytes, 0x100);
    if (address == 0) {
        return 0;
    }
    std::memcpy(reinterpret_cast<void*>(address), code.data(), bytes);
    std::uint8_t info[kBinaryInfoBytes]{'O', 'r', 'b', 'S', 'h', 'd', 'r'};
    // The shift leaves the low byte zero: 0x40 bytes of code are stored as 0x4000. Code has to
    // stay below 16 MiB for the length to fit the remaining 24 bits.
    const u32 length = static_cast<u32>(bytes) << 8;
    const u32 hash_words[2]{static_cast<u32>(hash), static_cast<u32>(hash >> 32)};
    std::memcpy(info + 8, &length, 4);
    std::memcpy(info + 16, hash_words, 8);
    std::memcpy(reinterpret_cast<void*>(address + bytes), info, sizeof(info));
    return address;
}

// The destination needs two dwords for each qword; the low half lands first on a little-endian
// host.
void StoreWords(u32* words, std::span<const u64> qwords) {
    std::memcpy(words, qwords.data(), qwords.size_bytes());
}

// Two floats (u, v) per corner, in the order the indices name them.
constexpr float kCorners[4][2]{{0, 0}, {1, 0}, {0, 1}, {1, 1}};
// Corners 1 and 2 form the diagonal that both triangles share.
constexpr std::uint16_t kIndices[kDemoIndexCount]{0, 1, 2, 2, 1, 3};

bool PlaceGeometry(DemoResources& resources) {
    const u64 vertices = AllocateGuest(sizeof(kCorners), 0x100);
    resources.vertex_table = AllocateGuest(16, 0x100);
    resources.indices = AllocateGuest(sizeof(kIndices), 0x100);
    if (vertices == 0 || resources.vertex_table == 0 || resources.indices == 0) {
        return false;
    }
    std::memcpy(reinterpret_cast<void*>(vertices), kCorners, sizeof(kCorners));
    std::memcpy(reinterpret_cast<void*>(resources.indices), kIndices, sizeof(kIndices));
    const u64 stride = sizeof(kCorners[0]);
    // The stride of 8 bytes sits above a 48-bit address, and the second word starts with the
    // record count, 4. The vertex address is kept nowhere else.
    const u64 buffer[2]{vertices | stride << 48,
                        u64{4} | kSelectX << 32 | kSelectY << 35 | kNumFormatFloat << 44 |
                            kDataFormat32_32 << 47};
    std::memcpy(reinterpret_cast<void*>(resources.vertex_table), buffer, sizeof(buffer));
    return true;
}

bool PlaceTexture(DemoResources& resources) {
    using namespace DemoScene;
    const u64 texels = AllocateGuest(kTextureSize * kTextureSize * 4, 0x10000);
    if (texels == 0) {
        return false;
    }
    resources.texels = texels;
    for (u32 y = 0; y < kTextureSize; ++y) {
        for (u32 x = 0; x < kTextureSize; ++x) {
            std::memcpy(reinterpret_cast<void*>(texels + MicroTiledThinOffset(x, y, kTextureSize)),
                        Texel(x, y).data(), 4);
        }
    }
    const u64 last = kTextureSize - 1;
    // Width, height and pitch are stored minus one, so 64 becomes 63. The address loses its low 8
    // bits, which the 0x10000 alignment keeps zero.
    const u64 image[4]{texels >> 8 | kDataFormat8_8_8_8 << 52 | kNumFormatSrgb << 58,
                       last | last << 14 | kSelectX << 32 | kSelectY << 35 | kSelectZ << 38 |
                           kSelectW << 41 | kTileModeThin1DThin << 52 | kImageType2D << 60,
                       last << 13, 0};
    StoreWords(resources.texture, image);
    // Point filters, no mips: every field but the clamps is zero.
    const u64 sampler[2]{kClampLastTexel | kClampLastTexel << 3 | kClampLastTexel << 6, 0};
    StoreWords(resources.sampler, sampler);
    return true;
}

} // namespace

// For (9, 2) at pitch 64 the tile is 1, x gives bit 0 and y gives bit 3, so the index is 9 and the
// offset (64 + 9) * 4 = 292.
u32 MicroTiledThinOffset(u32 x, u32 y, u32 pitch) {
    const u32 tile = (y / 8) * (pitch / 8) + x / 8;
    u32 index = 0;
    for (u32 bit = 0; bit < 3; ++bit) {
        index |= ((x >> bit) & 1) << (2 * bit);
        index |= ((y >> bit) & 1) << (2 * bit + 1);
    }
    return (tile * 64 + index) * 4;
}

bool PlaceDemoResources(DemoResources& resources) {
    resources.fetch_shader = PlaceProgram(Programs::kDemoFetch, 0xDE30'0001);
    resources.vertex_shader = PlaceProgram(Programs::kDemoVertex, 0xDE30'0002);
    resources.textured_pixel_shader = PlaceProgram(Programs::kDemoTexturedPixel, 0xDE30'0003);
    resources.flat_pixel_shader = PlaceProgram(Programs::kDemoFlatPixel, 0xDE30'0004);
    resources.depth_buffer =
        AllocateGuest(u64{DemoScene::kWidth} * DemoScene::kHeight * 4, 0x10000);
    // Geometry and texture are placed only if every earlier address is nonzero, so after false the
    // struct may be partly filled.
    return resources.fetch_shader != 0 && resources.vertex_shader != 0 &&
           resources.textured_pixel_shader != 0 && resources.flat_pixel_shader != 0 &&
           resources.depth_buffer != 0 && PlaceGeometry(resources) && PlaceTexture(resources);
}

} // namespace Host
