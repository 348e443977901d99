// The pipeline cache behind the real command processor: the graphics driver's
// builders write the command stream, GCN stages assembled by llvm-mc sit in
// the stand-in host's guest memory, and a rasterizer asks the cache for the
// pipeline of every draw and dispatch.

#include <array>
#include <bit>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "liverpool_fixture.h"
#include "guest_shaders.h"
#include "pipeline_cache_road.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Vulkan {
namespace {

using namespace ::PipelineCacheTest;

using LiverpoolTest::Stream;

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
    stream.Append(DispatchStream(PlaceShader(kComputeShader, 0x5103), buffer, 2));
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
