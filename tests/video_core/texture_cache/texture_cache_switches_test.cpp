// Switches of the texture cache that are read once per process: each test
// runs in a process of its own and turns its switch on before the first read.

#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

namespace TextureCacheTest {
namespace {

// A cache built with one switch on.
template <const char* kSwitch>
class WithSwitch : public TextureCacheFixture {
protected:
    void SetUp() override {
        setenv(kSwitch, "1", 1);
        TextureCacheFixture::SetUp();
    }
};

constexpr char kMipTargets[] = "QUARN_MIP_TARGETS";
constexpr char kMipTrace[] = "QUARN_MIP_TRACE";
constexpr char kReadbackLinear[] = "QUARN_READBACK_LINEAR";
constexpr char kStaleReadback[] = "QUARN_STALE_READBACK";
using MipTargets = WithSwitch<kMipTargets>;
using StaleReadback = WithSwitch<kStaleReadback>;
using MipTrace = WithSwitch<kMipTrace>;
using ReadbackLinear = WithSwitch<kReadbackLinear>;

// What a second cache over the same buffer cache prints when it is built.
std::string StartUpLines(const Vulkan::Instance& instance,
                         Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
                         VideoCore::PageManager& pages, VideoCore::BufferCache& buffers) {
    testing::internal::CaptureStdout();
    {
        const TextureCache second{instance, scheduler, runtime, nullptr, buffers, pages};
    }
    return ::Test::CapturedStdout();
}

// A one-mip render target over mip 1 of a chain moves into the chain when
// the chain is clean, taking what the GPU drew into it along.
TEST_F(MipTargets, AreAnnouncedAtStartUp) {
    const std::string lines =
        StartUpLines(*instance, *scheduler, *runtime, *pages, caches->buffers);
    EXPECT_NE(lines.find("GPU: render targets at a mip of a larger image draw into that mip "
                         "(QUARN_MIP_TARGETS)\n"),
              std::string::npos);
}

// Stale readbacks need deferred readbacks: alone the switch changes nothing.
TEST_F(StaleReadback, AloneLeavesReadbacksDisabled) {
    const std::string lines =
        StartUpLines(*instance, *scheduler, *runtime, *pages, caches->buffers);
    EXPECT_NE(lines.find("GPU: deferred image readback disabled (64 copies, 64 MiB pending "
                         "limit)\n"),
              std::string::npos);
    EXPECT_EQ(lines.find("previous frame"), std::string::npos);
    EXPECT_EQ(lines.find("QUARN_MIP_TARGETS"), std::string::npos);
}

TEST_F(MipTargets, RenderTargetMovesIntoTheMipOfAChain) {
    constexpr u32 kGuest = 0xFF0000FF;
    constexpr u32 kDrawn = 0xFF00FF00;
    for (const bool chain_dirty : {false, true}) {
        SCOPED_TRACE(chain_dirty);
        const ImageInfo chain_info = Linear(0, 16, 16, 2);
        const u64 base = GuestFilled(chain_info.guest_size, kGuest);
        const ImageInfo target = Linear(base + chain_info.mips_layout[1].offset, 8, 8);
        // The target's own image comes first; the chain then leaves it alone.
        const SlotId own = Find(target);
        const u64 own_uid = ImageOf(own).uid;
        const SlotId chain = Find(Linear(base, 16, 16, 2));
        ASSERT_NE(chain, own);
        Cache().UpdateImage(chain);
        if (chain_dirty) {
            ImageOf(chain).flags |= VideoCore::CpuDirty;
        }
        Fill(own, 0, kDrawn);
        ImageOf(own).flags &= ~VideoCore::kImageDirtyFlags;

        TextureCache::ImageDesc desc = Desc(target, BindingType::RenderTarget);
        const SlotId found = Cache().FindImage(desc, false);
        if (chain_dirty) {
            EXPECT_EQ(found, own);
            EXPECT_EQ(desc.view_info.range.base_level, 0u);
            continue;
        }
        EXPECT_EQ(found, chain);
        EXPECT_EQ(desc.view_info.range.base_level, 1u);
        EXPECT_FALSE(Survives(own, own_uid));
        for (const u32 texel : Texels(chain, 1)) {
            ASSERT_EQ(texel, kDrawn);
        }
    }
}

TEST_F(MipTrace, PrintsEachDecisionOnceAndAtMost400Lines) {
    ASSERT_TRUE(VideoCore::MipTraceEnabled());
    const ImageInfo chain = Linear(0x10'0000, 16, 16, 2);
    ImageInfo image = Linear(0x10'0400, 8, 8);
    testing::internal::CaptureStdout();
    VideoCore::TraceMip("not a mip of its chain", image, chain, -1, -1);
    VideoCore::TraceMip("not a mip of its chain", image, chain, -1, -1);
    for (u32 i = 1; i < 450; ++i) {
        image.guest_address = 0x10'0400 + i * 0x100;
        VideoCore::TraceMip("not a mip of its chain", image, chain, -1, -1);
    }
    const std::string out = ::Test::CapturedStdout();
    std::istringstream lines{out};
    std::string line;
    u32 count = 0;
    std::string first;
    while (std::getline(lines, line)) {
        if (line.starts_with("Mip trace: ")) {
            first = count == 0 ? line : first;
            ++count;
        }
    }
    EXPECT_EQ(count, 400u);
    EXPECT_EQ(first, "Mip trace: not a mip of its chain: 0x100400 8x8 R8G8B8A8Unorm pitch 8 tile "
                     "31 layers 1 bytes 0x100; chain 0x100000 16x16 pitch 16 tile 31 pow2 0 "
                     "levels 2 layers 1; mip -1 slice -1; [0 +0 pitch 16 size 0x400] "
                     "[1 +0x400 pitch 8 size 0x100]");
}

// With linear readbacks on, written linear images and tiled ones at most 8
// texels wide are copied back; wider tiled ones are not.
TEST_F(ReadbackLinear, WrittenImagesAreCopiedBackByWidth) {
    struct Case {
        bool tiled;
        u32 width;
        bool download;
    };
    u64 address = 0x80'0000'0000ULL;
    for (const Case c : {Case{false, 64, true}, Case{true, 8, true}, Case{true, 16, false}}) {
        SCOPED_TRACE(testing::Message() << c.tiled << " " << c.width);
        address += 0x10'0000;
        ImageInfo info = Linear(address, c.width, 8);
        info.props.is_tiled = c.tiled;
        const SlotId id = Find(info, BindingType::Storage);
        (void)Cache().FindTexture(id, Desc(info, BindingType::Storage), nullptr, false);
        EXPECT_EQ(Cache().IsQueuedForDownload(id), c.download);
        EXPECT_FALSE(Cache().IsQueuedForTinyReadback(id));
    }
}


// A cache whose switch has a value of its own.
template <const char* kSwitch, const char* kValue>
class WithSetting : public TextureCacheFixture {
protected:
    void SetUp() override {
        setenv(kSwitch, kValue, 1);
        TextureCacheFixture::SetUp();
    }
};
constexpr char kBudgetMiB[] = "QUARN_GC_BUDGET_MB";
constexpr char k4096[] = "4096";
using ForcedBudget = WithSetting<kBudgetMiB, k4096>;
constexpr char kKeepClears[] = "QUARN_HTILE_KEEP_CLEARS";
using KeepHtileClears = WithSwitch<kKeepClears>;

// A forced budget replaces the device's at a reading.
TEST_F(ForcedBudget, SetsTheLevelsAtAReading) {
    Cache().SetMemoryReadings({.has_budget = true,
                               .integrated = false,
                               .usage = [] { return u64{0}; },
                               .budget = [] { return u64{1} << 40; }});
    testing::internal::CaptureStdout();
    Cache().RunGarbageCollector();
    const std::string lines = ::Test::CapturedStdout();
    EXPECT_NE(lines.find("Texture cache: memory budget read every 100 ms below the collection "
                         "level (QUARN_GC_BUDGET_CACHE=0: every submission)\n"),
              std::string::npos);
    const TextureCache::CollectionLevels levels = Cache().Levels();
    EXPECT_EQ(levels.trigger, 3006477103u);
    EXPECT_EQ(levels.low, 3650722120u);
    EXPECT_EQ(levels.critical, 4080218840u);
}

// A deleted depth image keeps its HTILE as a retired record, unless it goes
// because its memory is unmapped.
TEST_F(KeepHtileClears, ADepthImageFreedByAnUnmappingLeavesNoRecord) {
    u64 address = 0x80'0000'0000ULL;
    for (const bool unmapping : {false, true}) {
        SCOPED_TRACE(unmapping);
        address += 0x10'0000;
        ImageInfo info = Linear(address, 16, 16, 1, vk::Format::eD32Sfloat);
        info.props.is_depth = 1;
        info.htile_address = address + 0x8'0000;
        const SlotId id = Find(info);
        VideoCore::unmapping_images = unmapping;
        Cache().FreeImage(id);
        VideoCore::unmapping_images = false;
        const auto record = Cache().FindRetiredHtile(info.htile_address);
        ASSERT_EQ(record.has_value(), !unmapping);
        if (record) {
            EXPECT_EQ(record->depth_address, address);
            EXPECT_FALSE(record->cleared);
        }
    }
}

constexpr char kKeepFreedImages[] = "QUARN_KEEP_FREED_IMAGES";

// Frees an image, lets the GPU pass the free and makes another image:
// whether the new image took the freed image's slot.
template <typename Base>
class SlotReuse : public Base {
protected:
    bool FreedSlotIsReused() {
        constexpr u64 kAddress = 0x90'0000'0000ULL;
        const SlotId freed = this->Find(Linear(kAddress, 16, 16));
        this->Cache().FreeImage(freed);
        this->scheduler->Finish();
        return this->Find(Linear(kAddress + 0x10'0000, 16, 16)) == freed;
    }
};
using DefaultSlotReuse = SlotReuse<TextureCacheFixture>;
using KeptFreedImages = SlotReuse<WithSwitch<kKeepFreedImages>>;

TEST_F(DefaultSlotReuse, AFreedImagesSlotIsReusedOnceTheGpuHasPassedTheFree) {
    EXPECT_TRUE(FreedSlotIsReused());
}

// A debugging aid: deleted images are never destroyed nor their slots freed.
TEST_F(KeptFreedImages, AFreedImagesSlotIsNeverReused) {
    EXPECT_FALSE(FreedSlotIsReused());
}

constexpr char kStartupRule[] = "QUARN_GC_STARTUP_RULE";
using StartupRule = WithSwitch<kStartupRule>;

// On a discrete GPU the levels made at construction stay through a reading;
// an integrated GPU still takes them from its budget.
TEST_F(StartupRule, KeepsTheConstructionLevelsOnADiscreteGpu) {
    const TextureCache::CollectionLevels made = Cache().Levels();
    for (const bool integrated : {false, true}) {
        Cache().SetMemoryReadings({.has_budget = true,
                                   .integrated = integrated,
                                   .usage = [] { return u64{0}; },
                                   .budget = [] { return u64{4096} << 20; }});
        testing::internal::CaptureStdout();
        Cache().RunGarbageCollector();
        ::Test::CapturedStdout();
        EXPECT_EQ(Cache().Levels().trigger == made.trigger, !integrated) << integrated;
    }
}

} // namespace
} // namespace TextureCacheTest
