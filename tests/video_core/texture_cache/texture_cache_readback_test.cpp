// Images the CPU reads back: GPU-written images copied into guest memory at
// once or deferred to their tick, and single-row images copied through the
// buffer cache. Each test runs in a process of its own: the switches are read
// once.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/texture_cache/reference_addressing.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

namespace TextureCacheTest {
namespace {

// Faults as the rasterizer takes them: a CPU access first lands the image
// readbacks over its bytes, then the buffer cache's own GPU data.
class ReadbackFaults final : public VideoCore::FaultEntryPoints {
public:
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(u64 addr, u64 size) override {
        return Host::InGuest(addr, size);
    }
    bool OnWriteFault(u64 addr, bool) override {
        if (!Host::InGuest(addr, 8)) {
            return false;
        }
        textures->ResolveReadbacks(addr, 8, true, VideoCore::ReadbackSource::CpuWrite);
        buffers->Tracker().MarkRegionAsCpuModified(addr & ~0xFFFULL, 0x1000);
        return true;
    }
    bool ReadMemory(u64 addr, u64 size, bool gpu_side) override {
        if (!Host::InGuest(addr, size)) {
            return false;
        }
        read_faults.fetch_add(1);
        textures->ResolveReadbacks(addr, size, true, VideoCore::ReadbackSource::CpuRead);
        buffers->ReadMemory(addr, size, false, gpu_side);
        return true;
    }
    void ReleaseStuckPage(u64, bool, bool) override {}

    TextureCache* textures = nullptr;
    VideoCore::BufferCache* buffers = nullptr;
    std::atomic<u32> read_faults{0};
};

class Readbacks : public TextureCacheFixture {
protected:
    // Turns the switches on before the cache reads them.
    void Build(std::initializer_list<const char*> switches) {
        for (const char* name : switches) {
            setenv(name, "1", 1);
        }
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        pages = std::make_unique<VideoCore::PageManager>(&readback_faults);
        caches = std::make_unique<Caches>(*instance, *scheduler, *runtime, *pages);
        readback_faults.textures = &caches->textures;
        readback_faults.buffers = &caches->buffers;
        scheduler->Finish();
    }
    void SetUp() override {}

    // A GPU-cleared image over guest memory holding kGuest, queued for
    // download as a storage write queues it.
    SlotId Written(const ImageInfo& info, u32 value) {
        const SlotId id = Find(info, BindingType::Storage);
        Cache().UpdateImage(id);
        Fill(id, 0, value);
        (void)Cache().FindTexture(id, Desc(info, BindingType::Storage), nullptr, false);
        return id;
    }
    static u32 Guest(u64 address) {
        u32 value;
        std::memcpy(&value, Host::BackingPointer(address), 4);
        return value;
    }

    static constexpr u32 kGuest = 0x11223344;
    static constexpr u32 kDrawn = 0xFF00FF00;
    ReadbackFaults readback_faults;
};

constexpr const char* kTiny = "QUARN_TINY_IMAGE_READBACK";

TEST_F(Readbacks, DeferredClearLandsOnlyAfterItsTickAtTheNextSubmission) {
    Build({kDeferredReadback, kLinearReadback});
    const ImageInfo info = Linear(GuestFilled(64 * 64 * 4, kGuest), 64, 64);
    const SlotId id = Written(info, kDrawn);
    Cache().ProcessDownloadImages();
    EXPECT_EQ(Cache().PendingReadbacks(), 1u);
    scheduler->Finish();
    EXPECT_EQ(Guest(info.guest_address), kGuest);
    Cache().ProcessDownloadImages();
    EXPECT_EQ(Cache().PendingReadbacks(), 0u);
    EXPECT_EQ(Guest(info.guest_address), kDrawn);
    EXPECT_EQ(Guest(info.guest_address + info.guest_size - 4), kDrawn);
    EXPECT_FALSE(Cache().ResolveReadbacks(info.guest_address, 4, true,
                                          VideoCore::ReadbackSource::CpuRead));
    (void)id;
}

TEST_F(Readbacks, WithoutDeferralDownloadsLandAtOnceAndNothingIsPending) {
    Build({kLinearReadback});
    const ImageInfo info = Linear(GuestFilled(16 * 16 * 4, kGuest), 16, 16);
    Written(info, kDrawn);
    Cache().ProcessDownloadImages();
    EXPECT_EQ(Guest(info.guest_address + 4 * 17), kDrawn);
    EXPECT_FALSE(Cache().ResolveReadbacks(info.guest_address, 4, true,
                                          VideoCore::ReadbackSource::CpuRead));
}

TEST_F(Readbacks, CpuReadOfThePageLandsThePendingReadbackEarly) {
    Build({kDeferredReadback, kLinearReadback});
    // 16 x 15 texels end inside their last page: the reader touches the byte
    // after them, on the same page but outside the readback.
    const ImageInfo info = Linear(GuestFilled(0x1000, kGuest), 16, 15);
    Written(info, kDrawn);
    Cache().ProcessDownloadImages();
    ASSERT_EQ(Cache().PendingReadbacks(), 1u);
    const u64 beside = info.guest_address + info.guest_size;
    u32 read = 0;
    std::jthread{[&] { std::memcpy(&read, reinterpret_cast<const void*>(beside), 4); }}.join();
    EXPECT_GE(readback_faults.read_faults.load(), 1u);
    EXPECT_EQ(read, kGuest);
    EXPECT_EQ(Cache().PendingReadbacks(), 0u);
    EXPECT_EQ(Guest(info.guest_address), kDrawn);
}

TEST_F(Readbacks, UnmapCancelsThePendingReadback) {
    Build({kDeferredReadback, kLinearReadback});
    const ImageInfo info = Linear(GuestFilled(64 * 64 * 4, kGuest), 64, 64);
    Written(info, kDrawn);
    Cache().ProcessDownloadImages();
    // The memory goes away: its images are freed and nothing lands in it.
    Cache().UnmapMemory(info.guest_address, info.guest_size);
    EXPECT_FALSE(Cache().ResolveReadbacks(info.guest_address, 4, true,
                                          VideoCore::ReadbackSource::CpuRead));
    scheduler->Finish();
    Cache().ProcessDownloadImages();
    EXPECT_EQ(Cache().PendingReadbacks(), 0u);
    EXPECT_EQ(Guest(info.guest_address), kGuest);
    // The page watch went with it: a plain read takes no fault.
    u32 read = 0;
    std::jthread{[&] {
        std::memcpy(&read, reinterpret_cast<const void*>(info.guest_address), 4);
    }}.join();
    EXPECT_EQ(readback_faults.read_faults.load(), 0u);
}

TEST_F(Readbacks, SixtyFifthReadbackWaitsForTheEarlierOnes) {
    Build({kDeferredReadback, kLinearReadback});
    std::vector<ImageInfo> infos;
    for (u32 i = 0; i < 65; ++i) {
        infos.push_back(Linear(GuestFilled(0x1000, kGuest), 16, 16));
        Written(infos.back(), kDrawn);
    }
    Cache().ProcessDownloadImages();
    EXPECT_EQ(Cache().PendingReadbacks(), 1u);
    u32 landed = 0;
    for (const ImageInfo& info : infos) {
        landed += Guest(info.guest_address) == kDrawn ? 1 : 0;
    }
    EXPECT_EQ(landed, 64u);
}

TEST_F(Readbacks, ImageAboveThePendingLimitLandsAtOnce) {
    Build({kDeferredReadback, kLinearReadback});
    // 4096 x 5120 texels of 4 bytes: 80 MiB.
    const ImageInfo info = Linear(GuestFilled(80ULL << 20, kGuest), 4096, 5120);
    ASSERT_EQ(info.guest_size, 80ULL << 20);
    Written(info, kDrawn);
    Cache().ProcessDownloadImages();
    EXPECT_EQ(Cache().PendingReadbacks(), 0u);
    EXPECT_EQ(Guest(info.guest_address), kDrawn);
    EXPECT_EQ(Guest(info.guest_address + info.guest_size - 4), kDrawn);
}

// A copy longer than the image's guest memory writes back only that memory,
// whatever follows it keeps its bytes.
TEST_F(Readbacks, DownloadLargerThanTheGuestImageStopsAtItsEnd) {
    Build({});
    const ImageInfo info = Linear(GuestFilled(0x2000, kGuest), 32, 32);
    const SlotId id = Written(info, kDrawn);
    const u32 half = info.guest_size / 2;
    ImageOf(id).info.guest_size = half;
    Cache().DownloadImageMemory(id, true);
    EXPECT_EQ(Guest(info.guest_address + half - 4), kDrawn);
    EXPECT_EQ(Guest(info.guest_address + half), kGuest);
    ImageOf(id).info.guest_size = info.guest_size;
}

// A written 4-sample render target is queued for neither readback: its
// download would copy a multisampled image into a buffer.
TEST_F(Readbacks, MultisampledTargetsAreNotReadBack) {
    Build({kLinearReadback, kTiny});
    for (const u32 height : {16u, 1u}) {
        ImageInfo info = Linear(GuestFilled(0x1000 * 4, kGuest), 16, height);
        info.num_samples = 4;
        const SlotId id = Find(info, BindingType::RenderTarget);
        (void)Cache().FindRenderTarget(id, Desc(info, BindingType::RenderTarget));
        EXPECT_FALSE(Cache().IsQueuedForDownload(id)) << height;
        EXPECT_FALSE(Cache().IsQueuedForTinyReadback(id)) << height;
    }
}

TEST_F(Readbacks, TinyRowReachesGuestMemoryThroughTheBufferCache) {
    Build({kTiny});
    const ImageInfo info = Linear(GuestFilled(0x1000, kGuest), 16, 1);
    const SlotId id = Written(info, kDrawn);
    EXPECT_TRUE(Cache().IsQueuedForTinyReadback(id));
    EXPECT_FALSE(Cache().IsQueuedForDownload(id));
    Cache().ProcessDownloadImages();
    EXPECT_FALSE(Cache().IsQueuedForTinyReadback(id));
    const std::vector<std::pair<u64, u64>> ranges = Cache().TakeTinyReadbacks();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], std::make_pair(info.guest_address, u64{64}));
    EXPECT_TRUE(Cache().TakeTinyReadbacks().empty());
    caches->buffers.DownloadRanges(ranges);
    scheduler->Finish();
    caches->buffers.CompleteReadbacks(true, scheduler->CurrentTick());
    EXPECT_EQ(Guest(info.guest_address), kDrawn);
    EXPECT_EQ(Guest(info.guest_address + 60), kDrawn);
    EXPECT_EQ(Guest(info.guest_address + 64), kGuest);
}

} // namespace
} // namespace TextureCacheTest

namespace TextureCacheTest {
namespace {

TEST_F(Readbacks, ProfileNamesTheQueueAndTheImagesReadBack) {
    Build({kDeferredReadback, kLinearReadback, "QUARN_PERF_DIAG"});
    const ImageInfo info = Linear(GuestFilled(64 * 64 * 4, kGuest), 64, 64);
    Written(info, kDrawn);
    testing::internal::CaptureStdout();
    Cache().ProcessDownloadImages();
    const std::string lines = ::Test::CapturedStdout();
    EXPECT_NE(lines.find("Readback profile: queued 1, completed 0, demand/budget waits 0, "
                         "canceled 0, pending 0.02 MiB, peak 0.02 MiB\n"),
              std::string::npos)
        << lines;
    char image_line[160];
    std::snprintf(image_line, sizeof(image_line),
                  "Readback image %#llx: 64x64, 32 bits, R8G8B8A8Unorm, 1 copies, 0 CPU "
                  "accesses while pending\n",
                  static_cast<unsigned long long>(info.guest_address));
    EXPECT_NE(lines.find(image_line), std::string::npos) << lines;
}

// In stale mode a small readback lets a CPU write to other bytes of its last
// page go on; a large one is landed first.
TEST_F(Readbacks, StaleModeLetsWritesBesideSmallReadbacksGoOn) {
    Build({kDeferredReadback, kLinearReadback, "QUARN_STALE_READBACK"});
    struct Case {
        u32 width;
        u32 height;
        bool waits;
    };
    for (const Case c : {Case{64, 63, false}, Case{256, 127, true}}) {
        SCOPED_TRACE(c.width);
        const ImageInfo info = Linear(GuestFilled(u64{c.width} * c.height * 4, kGuest), c.width,
                                      c.height);
        Written(info, kDrawn);
        Cache().ProcessDownloadImages();
        const u64 beside = info.guest_address + info.guest_size;
        EXPECT_EQ(Cache().ResolveReadbacks(beside, 4, true, VideoCore::ReadbackSource::CpuWrite),
                  c.waits);
        EXPECT_EQ(Guest(info.guest_address) == kDrawn, c.waits);
        scheduler->Finish();
        Cache().ProcessDownloadImages();
        EXPECT_EQ(Guest(info.guest_address), kDrawn);
    }
}

// A tiled 32-bit image over guest memory, described as its texture
// descriptor would describe it.
ImageInfo Tiled(u64 address, AmdGpu::TileMode mode, u32 width, u32 height, u32 layers = 1) {
    ImageInfo info = Linear(address, width, height, 1, vk::Format::eR32Uint);
    info.props.is_tiled = 1;
    info.tile_mode = mode;
    info.array_mode = AmdGpu::GetArrayMode(mode);
    info.layers = layers;
    info.UpdateSize();
    return info;
}

// Distinct texel values, row after row, layer after layer.
std::vector<u32> TexelPattern(const ImageInfo& info) {
    std::vector<u32> texels(u64{info.width} * info.height * info.layers);
    for (u32 i = 0; i < texels.size(); ++i) {
        texels[i] = 0x9E3779B9u * (i + 1);
    }
    return texels;
}

// Mip 0 of the image in guest memory by the tiling rules: every texel at
// its address, the padding of rows and slices zero.
std::vector<u8> ReferenceTiledMip0(const ImageInfo& info, const std::vector<u32>& texels) {
    const TileReference::ReferenceAddressing addressing{info};
    const VideoCore::MipInfo& level = info.mips_layout[0];
    std::vector<u8> bytes(level.size, 0);
    for (u32 layer = 0; layer < info.layers; ++layer) {
        for (u32 y = 0; y < info.height; ++y) {
            for (u32 x = 0; x < info.width; ++x) {
                const u32 address = addressing.Address(x, y, layer, level.pitch, level.height);
                const u32 texel = texels[(u64{layer} * info.height + y) * info.width + x];
                // A layout too small for its texels shows as a longer result.
                bytes.resize(std::max<std::size_t>(bytes.size(), address + 4));
                std::memcpy(&bytes[address], &texel, 4);
            }
        }
    }
    return bytes;
}

class TiledReadbacks : public Readbacks {
protected:
    // The image drawn with the texels and written by a storage binding.
    SlotId Drawn(const ImageInfo& info, const std::vector<u32>& texels) {
        const SlotId id = Find(info, BindingType::Storage);
        Cache().UpdateImage(id);
        const u64 size = texels.size() * 4;
        VideoCore::Buffer source{*instance, 0, size, VideoCore::MemoryType::HostCached};
        std::memcpy(source.MappedData(), texels.data(), size);
        source.Flush(0, size);
        const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, info.layers},
                                       {0, 0, 0}, {info.width, info.height, 1}};
        runtime->UploadImage(&ImageOf(id), &source, {&copy, 1});
        scheduler->Finish();
        TextureCache::ImageDesc desc = Desc(info, BindingType::Storage);
        if (info.layers > 1) {
            desc.view_info.type = AmdGpu::ImageType::Color2DArray;
        }
        (void)Cache().FindTexture(id, desc, nullptr, false);
        return id;
    }
};

// The readback tiles the image into its guest layout byte for byte, and
// writes nothing past it: small images, queued by their storage write, and
// large ones, written back on demand.
TEST_F(TiledReadbacks, TiledImagesLandInTheirGuestLayoutAndNoFurther) {
    Build({kLinearReadback});
    struct Case {
        AmdGpu::TileMode mode;
        u32 width;
        u32 height;
        u32 layers;
    };
    for (const Case c : {Case{AmdGpu::TileMode::Thin2DThin, 8, 8, 1},
                         Case{AmdGpu::TileMode::Display2DThin, 4, 8, 1},
                         Case{AmdGpu::TileMode::Thin1DThin, 8, 5, 2},
                         Case{AmdGpu::TileMode::Thin2DThin, 300, 140, 1},
                         Case{AmdGpu::TileMode::Thin1DThin, 72, 40, 3}}) {
        SCOPED_TRACE(fmt::format("{} {}x{} layers {}", AmdGpu::NameOf(c.mode), c.width, c.height,
                                 c.layers));
        constexpr u64 kTail = 0x1000;
        const ImageInfo probe = Tiled(0, c.mode, c.width, c.height, c.layers);
        const ImageInfo info = Tiled(GuestFilled(probe.guest_size + kTail, kGuest), c.mode,
                                     c.width, c.height, c.layers);
        const std::vector<u32> texels = TexelPattern(info);
        const SlotId id = Drawn(info, texels);
        if (c.width <= 8) {
            ASSERT_TRUE(Cache().IsQueuedForDownload(id));
            Cache().ProcessDownloadImages();
        } else {
            Cache().DownloadImageMemory(id, true);
        }
        const std::vector<u8> expected = ReferenceTiledMip0(info, texels);
        ASSERT_EQ(expected.size(), info.mips_layout[0].size);
        const u8* const guest = Host::BackingPointer(info.guest_address);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), guest));
        u32 overwritten = 0;
        for (u64 at = info.guest_size; at < info.guest_size + kTail; at += 4) {
            overwritten += Guest(info.guest_address + at) != kGuest ? 1 : 0;
        }
        EXPECT_EQ(overwritten, 0u);
    }
}

// A 64x64 depth target in the 64-byte tile split mode is smaller than one
// macro tile: its texels spread over the whole padded tile, and every one of
// them lands where the tiling rules put it.
TEST_F(TiledReadbacks, SmallMacroTiledDepthTargetLandsEveryTexel) {
    Build({});
    AmdGpu::DepthBuffer buffer{};
    buffer.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    buffer.z_info.tile_mode_index = static_cast<u32>(AmdGpu::TileMode::Depth2DThin64);
    buffer.depth_size.pitch_tile_max = 64 / 8 - 1;
    buffer.depth_size.height_tile_max = 64 / 8 - 1;
    buffer.depth_slice.slice_tile_max = 64 * 64 / 64 - 1;
    buffer.z_write_base = 1;
    const ImageInfo sized{buffer, 1, 0, AmdGpu::CbDbExtent{}, true};
    constexpr u64 kTail = 0x1000;
    const u64 base = GuestFilled(sized.guest_size + kTail, kGuest);
    buffer.z_write_base = buffer.z_read_base = static_cast<u32>(base >> 8);
    const ImageInfo info{buffer, 1, 0, AmdGpu::CbDbExtent{}, true};
    ASSERT_EQ(info.guest_address, base);

    std::vector<u32> texels(64 * 64);
    for (u32 i = 0; i < texels.size(); ++i) {
        const float depth = static_cast<float>(i + 1) / 8192.0f;
        std::memcpy(&texels[i], &depth, 4);
    }
    TextureCache::ImageDesc desc = Desc(info, BindingType::DepthTarget);
    const SlotId id = Cache().FindImage(desc);
    (void)Cache().FindDepthTarget(id, desc);
    ASSERT_NE(ImageOf(id).flags & VideoCore::GpuModified, 0u);
    VideoCore::Buffer source{*instance, 0, texels.size() * 4, VideoCore::MemoryType::HostCached};
    std::memcpy(source.MappedData(), texels.data(), texels.size() * 4);
    source.Flush(0, texels.size() * 4);
    const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eDepth, 0, 0, 1}, {0, 0, 0},
                                   {64, 64, 1}};
    runtime->UploadImage(&ImageOf(id), &source, {&copy, 1});
    Cache().DownloadImageMemory(id, true);

    const std::vector<u8> expected = ReferenceTiledMip0(info, texels);
    ASSERT_EQ(expected.size(), info.mips_layout[0].size);
    const u8* const guest = Host::BackingPointer(info.guest_address);
    u32 wrong = 0;
    const TileReference::ReferenceAddressing addressing{info};
    for (u32 y = 0; y < 64; ++y) {
        for (u32 x = 0; x < 64; ++x) {
            const u32 at = addressing.Address(x, y, 0, info.mips_layout[0].pitch,
                                              info.mips_layout[0].height);
            wrong += std::memcmp(guest + at, &texels[y * 64 + x], 4) != 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), guest));
    EXPECT_EQ(Guest(info.guest_address + info.guest_size), kGuest);
}

// The command thread queues deferred readbacks of a tiled image while
// another thread refreshes a maybe-dirty image: one takes the readback and
// download mutexes and tiles under the cache mutex, the other refreshes under
// the cache mutex and resolves readbacks under the readback mutex. Taken in
// two orders, the locks deadlock within a few rounds; the stress run fails
// on a deadlock by its time limit, not by an assertion.
TEST_F(TiledReadbacks, DownloadsAndRefreshesTakeTheLocksInOneOrder) {
    Build({kDeferredReadback, kLinearReadback});
    const ImageInfo tiled = Tiled(0, AmdGpu::TileMode::Thin2DThin, 8, 8);
    const ImageInfo drawn = Tiled(GuestFilled(tiled.guest_size, kGuest), tiled.tile_mode, 8, 8);
    const SlotId written = Drawn(drawn, TexelPattern(drawn));
    // An image of exactly its probe's size: an unchanged refresh uploads
    // nothing, so only the command thread records.
    const u64 page = GuestFilled(0x1000, kGuest);
    const ImageInfo probed = Linear(page + 0x800, 8, 8);
    const SlotId refreshed = Find(probed);
    Cache().UpdateImage(refreshed);
    scheduler->Finish();

    std::atomic<bool> done{false};
    std::promise<void> finished;
    std::jthread command_thread{[&] {
        for (u32 round = 0; round < 300; ++round) {
            (void)Cache().FindTexture(written, Desc(drawn, BindingType::Storage), nullptr, false);
            Cache().ProcessDownloadImages();
        }
        done.store(true);
        finished.set_value();
    }};
    std::jthread refresher{[&] {
        while (!done.load()) {
            Cache().InvalidateMemory(page + 0x10, 4);
            Cache().UpdateImage(refreshed);
        }
    }};
    if (finished.get_future().wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the command thread and the refresher deadlocked";
        std::fflush(stdout);
        std::_Exit(1);
    }
    refresher.join();
    EXPECT_EQ(ImageOf(refreshed).flags & VideoCore::kImageDirtyFlags, 0u);
}

TEST(ReadbackSourceStats, ReportPrintsSourcesWithHitsThenClears) {
    VideoCore::ReadbackSourceStats stats;
    stats.Note(VideoCore::ReadbackSource::CpuRead, 1 << 20, true, 2'000'000);
    stats.Note(VideoCore::ReadbackSource::CpuRead, 1 << 20, true, 3'000'000);
    stats.Note(VideoCore::ReadbackSource::ImageFree, 4096, false, 0);
    for (const char* expected :
         {"Readback source cpu-read: hits 2, waits 2, wait 5.000 ms, max 3.000 ms, 2.00 MiB\n"
          "Readback source image-free: hits 1, waits 0, wait 0.000 ms, max 0.000 ms, 0.00 MiB\n",
          ""}) {
        char buffer[512] = {};
        std::FILE* file = fmemopen(buffer, sizeof(buffer), "w");
        stats.Report(file);
        std::fclose(file);
        EXPECT_EQ(std::string{buffer}, expected);
    }
}

} // namespace
} // namespace TextureCacheTest
