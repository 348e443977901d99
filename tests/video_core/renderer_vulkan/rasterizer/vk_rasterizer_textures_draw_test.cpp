// A textured draw through the command processor: the pixel shader reads the
// texel under each pixel from a linear guest texture, and the guest render
// target read back at the fence shows every texel where it belongs.
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "draw_values.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "textured_draw.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"

namespace Vulkan {
namespace {

using PipelineCacheTest::kCoveringVertexShader;
using PipelineCacheTest::kTexelUnderPixel;
using LiverpoolTest::Stream;
using PipelineCacheTest::PlaceShader;
using DrawTest::Texel;

// The texture and the target it is drawn into, in pixels square.
constexpr u32 kTextureSize = 16;

std::array<u8, 4> TexelAt(u32 x, u32 y) {
    return {static_cast<u8>(x * 16 + 3), static_cast<u8>(y * 16 + 5), 0x80, 0xFF};
}

TEST_F(RasterizerTexturedDrawTest, EveryPixelShowsTheLinearTexelUnderIt) {
    const u64 texture = Host::AllocateGuest(kTextureSize * kTextureSize * 4, 0x10000);
    for (u32 y = 0; y < kTextureSize; ++y) {
        for (u32 x = 0; x < kTextureSize; ++x) {
            std::memcpy(reinterpret_cast<void*>(texture + (y * kTextureSize + x) * 4), TexelAt(x, y).data(),
                        4);
        }
    }
    const u64 target = Host::AllocateGuest(kTextureSize * kTextureSize * sizeof(Texel), 0x10000);
    std::memset(reinterpret_cast<void*>(target), 0, kTextureSize * kTextureSize * sizeof(Texel));
    AmdGpu::Image sharp = PipelineCacheTest::MakeTexture(texture, 0);
    sharp.pitch = kTextureSize - 1;
    std::array<u32, 8> sharp_words{};
    std::memcpy(sharp_words.data(), &sharp, sizeof(sharp));

    // The pixel stage takes the T# in eight user-data registers.
    const u64 vs = PlaceShader(kCoveringVertexShader, 0x7E100);
    const u64 ps = PlaceShader(kTexelUnderPixel, 0x7E101);
    Stream stream = DrawTest::TexturedDrawStream(target, kTextureSize, vs, ps, sharp_words);
    const std::vector<Texel> texels = SubmitAndReadTarget(std::move(stream), target, kTextureSize * kTextureSize);

    for (u32 y = 0; y < kTextureSize; ++y) {
        for (u32 x = 0; x < kTextureSize; ++x) {
            const std::array<u8, 4> texel = TexelAt(x, y);
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_NEAR(texels[y * kTextureSize + x][c], texel[c] / 255.0f, 1e-6f)
                    << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

} // namespace
} // namespace Vulkan
