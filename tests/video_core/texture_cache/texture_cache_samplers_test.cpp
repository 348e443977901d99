#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "texture_cache_fixture.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
namespace {

using Levels = TextureCache::SamplerLevels;
using Pass = TextureCache::SamplerPass;

TEST(SamplerLevelsTest, ThreeQuartersSevenEighthsFifteenSixteenths) {
    struct Case {
        vk::DriverId driver;
        u32 limit;
        Levels levels;
    };
    const Case cases[] = {
        {vk::DriverId::eMesaLlvmpipe, 4000, {3000, 3500, 3750}},
        {vk::DriverId::eMesaLlvmpipe, 32768, {24576, 28672, 30720}},
        // Mesa's Vulkan-on-Metal driver, whatever limit it reports.
        {static_cast<vk::DriverId>(28), 4000, {768, 896, 960}},
        {static_cast<vk::DriverId>(28), 1u << 20, {768, 896, 960}},
        // A limit whose products do not fit in 32 bits.
        {vk::DriverId::eNvidiaProprietary, 0xFFFFFFFFu, {3221225471, 3758096383, 4026531839}},
    };
    for (const Case& c : cases) {
        const Levels levels = TextureCache::ComputeSamplerLevels(c.driver, c.limit);
        EXPECT_EQ(levels.start, c.levels.start) << c.limit;
        EXPECT_EQ(levels.high, c.levels.high) << c.limit;
        EXPECT_EQ(levels.max, c.levels.max) << c.limit;
    }
}

TEST(SamplerLevelsTest, CollectionPassesForALimitOf4000) {
    const Levels levels = TextureCache::ComputeSamplerLevels(vk::DriverId::eMesaLlvmpipe, 4000);
    struct Case {
        u64 reading;
        u64 tick;
        Pass first;
        Pass second;
    };
    const Case cases[] = {
        {2999, 500, {}, {}},
        {3000, 500, {true, 10, 484}, {}},
        {3499, 500, {true, 10, 484}, {}},
        {3500, 500, {true, 20, 420}, {}},
        {3749, 500, {true, 20, 420}, {}},
        {3750, 500, {true, 20, 420}, {true, 40, 340}},
        {4000, 160, {true, 20, 80}, {true, 40, 0}},
        // Nothing has been unused for long enough while the tick is young.
        {3000, 16, {true, 10, 0}, {}},
        {3000, 15, {}, {}},
        {3750, 0, {}, {}},
        {3750, 100, {true, 20, 20}, {}},
    };
    for (const Case& c : cases) {
        const TextureCache::SamplerCollection plan =
            TextureCache::PlanSamplerCollection(c.reading, c.tick, levels);
        for (const auto& [got, want] : {std::pair{plan.first, c.first}, {plan.second, c.second}}) {
            EXPECT_EQ(got.run, want.run) << c.reading << " at tick " << c.tick;
            if (want.run) {
                EXPECT_EQ(got.budget, want.budget) << c.reading << " at tick " << c.tick;
                EXPECT_EQ(got.last_use, want.last_use) << c.reading << " at tick " << c.tick;
            }
        }
    }
}

class TextureCacheSamplers : public TextureCacheTest::TextureCacheFixture {
protected:
    u64 SamplerCount() {
        const std::string sizes = Cache().DebugSizes();
        const std::size_t end = sizes.find(" samplers");
        const std::size_t begin = sizes.rfind(' ', end - 1) + 1;
        return std::stoull(sizes.substr(begin, end - begin));
    }
    // The i-th of many distinct requests of one descriptor.
    vk::Sampler Nth(u32 i) {
        return Cache().GetSampler(AmdGpu::Sampler{}, 0, false, static_cast<float>(i) / 4096.0f);
    }
};

TEST_F(TextureCacheSamplers, OneSamplerPerKey) {
    AmdGpu::Sampler descriptor{};
    descriptor.xy_min_filter = AmdGpu::Filter::Bilinear;
    descriptor.depth_compare_func = AmdGpu::DepthCompare::Less;
    descriptor.border_color_type = AmdGpu::BorderColor::Custom;

    const vk::Sampler plain = Cache().GetSampler(descriptor, 0, false, 0.0f);
    EXPECT_EQ(Cache().GetSampler(descriptor, 0, false, 0.0f), plain);
    // The border colour table is not part of the key.
    EXPECT_EQ(Cache().GetSampler(descriptor, 0x123456, false, 0.0f), plain);
    EXPECT_EQ(SamplerCount(), 1u);

    const vk::Sampler compare = Cache().GetSampler(descriptor, 0, true, 0.0f);
    EXPECT_NE(compare, plain);
    const vk::Sampler biased = Cache().GetSampler(descriptor, 0, false, 0.5f);
    EXPECT_NE(biased, plain);
    EXPECT_NE(biased, compare);
    EXPECT_EQ(SamplerCount(), 3u);

    // The compare override is part of a compare sampler's key only.
    sampler_compare_override.store(5);
    EXPECT_EQ(Cache().GetSampler(descriptor, 0, false, 0.0f), plain);
    EXPECT_NE(Cache().GetSampler(descriptor, 0, true, 0.0f), compare);
    sampler_compare_override.store(0);
    EXPECT_EQ(Cache().GetSampler(descriptor, 0, true, 0.0f), compare);
    EXPECT_EQ(SamplerCount(), 4u);

    EXPECT_EQ(Cache().GetSamplerLevels().start, 24576u);
    EXPECT_EQ(Cache().GetSamplerLevels().high, 28672u);
    EXPECT_EQ(Cache().GetSamplerLevels().max, 30720u);
}

// lavapipe's limit is 32768: collection starts at 24576 samplers.
TEST_F(TextureCacheSamplers, OldSamplersEvictedNearTheLimit) {
    const u64 start = Cache().GetSamplerLevels().start;
    ASSERT_EQ(start, 24576u);
    for (u32 i = 0; i < start; ++i) {
        (void)Nth(i);
    }
    const vk::Sampler oldest = Nth(0);
    // The image collection announces its readings at its first run.
    Cache().GarbageCollectImages();

    testing::internal::CaptureStdout();
    // Every sampler was used in the current tick, and for 15 more none has
    // been unused for 16 ticks.
    for (u32 run = 0; run < 16; ++run) {
        Cache().RunGarbageCollector();
    }
    EXPECT_EQ(SamplerCount(), start);

    // At tick 16 the least recently used ten go, but not the one used now.
    EXPECT_EQ(Nth(0), oldest);
    Cache().RunGarbageCollector();
    EXPECT_EQ(SamplerCount(), start - 10);
    EXPECT_EQ(Nth(0), oldest);
    EXPECT_EQ(SamplerCount(), start - 10);

    // Back at the level: ten more go, and the report is not repeated.
    for (u32 i = start; i < start + 10; ++i) {
        (void)Nth(i);
    }
    Cache().RunGarbageCollector();
    EXPECT_EQ(SamplerCount(), start - 10);
    scheduler->Finish();
    // Only the sampler lines matter: a loaded machine may add timing lines
    // of the scheduler to the same output.
    const std::string output = ::Test::CapturedStdout();
    const std::string line = "GPU: sampler cache full (24576 samplers), evicting old samplers\n";
    const std::size_t first = output.find(line);
    ASSERT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find("GPU: sampler", first + line.size()), std::string::npos) << output;
}

// Samplers looked up on a binding thread while the GPU thread collects;
// clean under the thread sanitizer.
TEST_F(TextureCacheSamplers, LookupsBesideTheCollector) {
    std::jthread binding{[this] {
        for (u32 i = 0; i < 2000; ++i) {
            EXPECT_TRUE(Nth(i % 500));
        }
    }};
    for (u32 run = 0; run < 200; ++run) {
        Cache().RunGarbageCollector();
    }
    binding.join();
    EXPECT_EQ(SamplerCount(), 500u);
}

} // namespace
} // namespace VideoCore
