// Draws and dispatches of the command stream finding their pipelines in the
// cache, and the pixels those pipelines draw.

#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_shaders.h"
#include "pipeline_stream_fixture.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"

namespace Vulkan {
namespace {

using ::PipelineCacheTest::MakeTexture;
using ::PipelineCacheTest::PlaceShader;
using namespace StreamTest;

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;

// Writes 1 to the first dword of the buffer whose V# is in s[0:3].
constexpr const char* kComputeShader = R"(
v_mov_b32 v1, 1
buffer_store_dword v1, off, s[0:3], 0
s_endpgm
)";

// Asks the cache for the pipeline of each draw and dispatch, on the command

TEST_F(PipelineCacheStreamTest, DrawsAndDispatchesFromTheCommandStreamFindTheirPipelines) {
    const u64 vs = PlaceShader(kVertexShader, 0x5101);
    const u64 ps = PlaceShader(kTexturePixelShader, 0x5102);
    const u64 pixels = Host::AllocateGuest(16 * 16 * 4, 0x100);
    const AmdGpu::Image unorm = MakeTexture(pixels, 0);
    const AmdGpu::Image uint = MakeTexture(pixels, 4);

    Stream stream;
    stream.Append(DrawStream(vs, ps, unorm)).Append(DrawStream(vs, ps, unorm));
    stream.Append(DrawStream(vs, ps, uint)).Append(DrawStream(vs, ps, unorm));
    const u64 buffer = Host::AllocateGuest(256);
    const u64 cs = PlaceShader(kComputeShader, 0x5103);
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 4u << 1, 1, 1, 1};
    AmdGpu::Buffer sharp{};
    sharp.base_address = buffer;
    sharp.num_records = 64;
    sharp.data_format = 4;
    sharp.num_format = 4;
    std::array<u32, 4> sharp_words{};
    std::memcpy(sharp_words.data(), &sharp, sizeof(sharp));
    Build(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    stream.Packet(PM4ItOpcode::SetShReg,
                  {0x240, sharp_words[0], sharp_words[1], sharp_words[2], sharp_words[3]});
    for (int i = 0; i < 2; ++i) {
        Build(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
    }
    Run(stream);

    std::scoped_lock lock{cache_rasterizer->mutex};
    const auto& draws = cache_rasterizer->draws;
    ASSERT_EQ(draws.size(), 4u);
    ASSERT_NE(draws[0], nullptr);
    // The next draw hits; the changed number format is permutation 1 with a
    // pipeline of its own; going back hits the first again.
    EXPECT_EQ(draws[1], draws[0]);
    ASSERT_NE(draws[2], nullptr);
    EXPECT_NE(draws[2], draws[0]);
    EXPECT_EQ(draws[3], draws[0]);
    EXPECT_EQ(cache_rasterizer->stage_keys[0], StageKey(0x5102, 0));
    EXPECT_EQ(cache_rasterizer->stage_keys[2], StageKey(0x5102, 1));
    const auto& dispatches = cache_rasterizer->dispatches;
    ASSERT_EQ(dispatches.size(), 2u);
    ASSERT_NE(dispatches[0], nullptr);
    EXPECT_EQ(dispatches[1], dispatches[0]);
    EXPECT_EQ(cache->DebugSizes(),
              "2 graphics and 1 compute pipelines, 3 programs, 0 pending compiles");
}

TEST_F(PipelineCacheStreamTest, BothPermutationsOfATextureFormatDrawTheirTexels) {
    const u64 vs = PlaceShader(kVertexShader, 0x5201);
    const u64 ps = PlaceShader(kTexturePixelShader, 0x5202);
    const u64 pixels = Host::AllocateGuest(kSize * kSize * 4, 0x100);
    // A uint target keeps the exported bits as they are, whether the texel
    // was read as unorm floats or as integers.
    constexpr u32 kUintTarget = 4;
    Stream stream;
    stream.Append(DrawStream(vs, ps, MakeTexture(pixels, 0), kUintTarget));
    stream.Append(DrawStream(vs, ps, MakeTexture(pixels, 4), kUintTarget));
    Run(stream);

    std::vector<GraphicsPipeline*> draws;
    {
        std::scoped_lock lock{cache_rasterizer->mutex};
        draws = cache_rasterizer->draws;
        ASSERT_EQ(cache_rasterizer->stage_keys.size(), 2u);
        EXPECT_EQ(cache_rasterizer->stage_keys[0], StageKey(0x5202, 0));
        EXPECT_EQ(cache_rasterizer->stage_keys[1], StageKey(0x5202, 1));
    }
    ASSERT_EQ(draws.size(), 2u);
    ASSERT_NE(draws[0], nullptr);
    ASSERT_NE(draws[1], nullptr);
    ASSERT_NE(draws[0], draws[1]);

    std::array<u32, 4> as_unorm{};
    std::array<u32, 4> as_uint{};
    for (std::size_t c = 0; c < 4; ++c) {
        as_unorm[c] = std::bit_cast<u32>(static_cast<f32>(kTexel[c]) / 255.0f);
        as_uint[c] = kTexel[c];
    }
    const struct {
        const char* name;
        GraphicsPipeline* pipeline;
        vk::Format format;
        std::array<u32, 4> expected;
        // Units in the last place a float may be off by.
        u32 ulps;
    } cases[] = {
        {"unorm", draws[0], vk::Format::eR8G8B8A8Unorm, as_unorm, 1},
        {"uint", draws[1], vk::Format::eR8G8B8A8Uint, as_uint, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto texels = DrawWith(*instance, *scheduler, *c.pipeline, c.format);
        ASSERT_EQ(texels.size(), kSize * kSize);
        // The first triangle covers pixel (8, 8) just past the centre; the
        // corner (0, 0) is outside both.
        const std::array<u32, 4> drawn = texels[8 * kSize + 8];
        for (std::size_t i = 0; i < 4; ++i) {
            const u32 distance = drawn[i] > c.expected[i] ? drawn[i] - c.expected[i]
                                                          : c.expected[i] - drawn[i];
            EXPECT_LE(distance, c.ulps) << "component " << i << ": " << drawn[i];
        }
        EXPECT_EQ(texels[0], (std::array<u32, 4>{}));
    }
}

} // namespace
} // namespace Vulkan
