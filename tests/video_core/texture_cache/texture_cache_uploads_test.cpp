// Uploads and page watching of the texture cache: real write faults over the
// stand-in host's guest memory reach the cache as the rasterizer reports
// them, and refreshes upload only what changed.

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/quarn_stats.h"
#include "shim/quarn_prompts.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

namespace TextureCacheTest {
namespace {

using VideoCore::CpuDirty;
using VideoCore::GpuMemoryDirty;
using VideoCore::GpuModified;
using VideoCore::kImageDirtyFlags;
using VideoCore::MaybeCpuDirty;

constexpr u64 kPage = 0x1000;

// A write fault reaches both caches as the rasterizer sends it: the buffer
// cache first, then the texture cache with 8 bytes at the faulting address.
class UploadFaults final : public VideoCore::FaultEntryPoints {
public:
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(u64 addr, u64 size) override {
        return Host::InGuest(addr, size);
    }
    bool OnWriteFault(u64 addr, bool gpu_side) override {
        if (!Host::InGuest(addr, 8)) {
            return false;
        }
        caches->buffers.InvalidateMemory(addr, 8, gpu_side);
        caches->textures.InvalidateMemory(addr, 8);
        return true;
    }
    bool ReadMemory(u64 addr, u64 size, bool) override {
        return Host::InGuest(addr, size);
    }
    void ReleaseStuckPage(u64, bool, bool) override {}

    Caches* caches = nullptr;
};

class TextureUploads : public TextureCacheFixture {
protected:
    void SetUp() override {
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        pages = std::make_unique<VideoCore::PageManager>(&upload_faults);
        caches = std::make_unique<Caches>(*instance, *scheduler, *runtime, *pages);
        upload_faults.caches = caches.get();
        faults.cache = &caches->buffers;
        scheduler->Finish();
    }
    void TearDown() override {
        TextureCacheFixture::TearDown();
        upload_faults.caches = nullptr;
    }

    // An image found and brought up to date, as a draw does.
    SlotId Ready(const ImageInfo& info) {
        const SlotId id = Find(info);
        Cache().UpdateImage(id);
        scheduler->Finish();
        return id;
    }
    // Guest bytes uploaded by the refreshes of the call.
    template <typename F>
    u64 UploadedBy(F&& refreshes) {
        const u64 before = QuarnStats::image_upload_bytes.load();
        refreshes();
        scheduler->Finish();
        return QuarnStats::image_upload_bytes.load() - before;
    }
    u32 WriteWatches(u64 address) {
        return pages->GetPageState(address).num_write_watchers;
    }
    bool FullyWatched(SlotId id) {
        VideoCore::Image& image = ImageOf(id);
        return image.watch_begin == image.info.guest_address &&
               image.watch_end == image.info.guest_address + image.info.guest_size;
    }

    UploadFaults upload_faults;
};

TEST_F(TextureUploads, CpuWriteFaultMarksOnlyTheWrittenImageAndOnlyItIsUploaded) {
    const u64 base = GuestFilled(4 * kPage, 0x11223344);
    const SlotId written = Ready(Linear(base, 64, 32));
    const SlotId other = Ready(Linear(base + 2 * kPage, 64, 32));
    ASSERT_EQ(ImageOf(written).info.guest_size, 2 * kPage);
    EXPECT_GE(WriteWatches(base + kPage), 1u);

    // A plain store into the watched page: the fault handler reports it.
    *reinterpret_cast<volatile u32*>(base + kPage + 4) = 0xAABBCCDD;

    EXPECT_EQ(ImageOf(written).flags & kImageDirtyFlags, CpuDirty);
    EXPECT_EQ(ImageOf(written).watch_begin, 0u);
    EXPECT_EQ(ImageOf(other).flags & kImageDirtyFlags, 0u);
    EXPECT_TRUE(FullyWatched(other));

    const u64 uploaded = UploadedBy([&] {
        Cache().UpdateImage(written);
        Cache().UpdateImage(other);
    });
    EXPECT_EQ(uploaded, ImageOf(written).info.guest_size);
    EXPECT_EQ(Texels(written, 0)[kPage / 4 + 1], 0xAABBCCDDu);
    EXPECT_TRUE(FullyWatched(written));
    EXPECT_EQ(ImageOf(written).flags & kImageDirtyFlags, 0u);
}

TEST_F(TextureUploads, MemoryReportsMoveImagesBetweenStates) {
    // The image lies at offset 0x800 of its first page.
    struct Case {
        const char* name;
        u32 width, height; // 32-bit texels
        s64 write;         // from the image's address
        u64 size;
        bool from_gpu;
        u32 dirty;
        // Expected watched range from the image's first page, 0 for none.
        u64 watch_begin, watch_end;
    };
    const Case cases[] = {
        {"cpu write on its bytes", 16, 64, 0x100, 8, false, CpuDirty, 0, 0},
        {"cpu write on the only page it shares", 16, 16, -0x100, 8, false, MaybeCpuDirty, 0, 0},
        {"cpu write one byte before it, first page", 16, 64, -8, 8, false, 0, kPage,
         0x800 + 0x1000},
        {"cpu write after it, last page", 16, 64, 0x1000 + 0x10, 8, false, 0, 0x800,
         kPage},
        {"gpu write at its start", 16, 64, 0, 0x40, true, GpuMemoryDirty, 0x800,
         0x800 + 0x1000},
        {"gpu write inside it", 16, 64, 0x40, 0x40, true, 0, 0x800, 0x800 + 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 page = FreshGuest(4 * kPage);
        const u64 address = page + 0x800;
        const SlotId id = Ready(Linear(address, c.width, c.height));
        ASSERT_TRUE(FullyWatched(id));
        const u32 watches = WriteWatches(address);
        const u64 write = address + c.write;
        if (c.from_gpu) {
            Cache().InvalidateMemoryFromGPU(write, c.size);
        } else {
            Cache().InvalidateMemory(write, c.size);
        }
        VideoCore::Image& image = ImageOf(id);
        EXPECT_EQ(image.flags & kImageDirtyFlags, c.dirty);
        EXPECT_EQ(image.watch_begin, c.watch_begin == 0 ? 0 : page + c.watch_begin);
        EXPECT_EQ(image.watch_end, c.watch_end == 0 ? 0 : page + c.watch_end);
        if (c.dirty == MaybeCpuDirty) {
            EXPECT_NE(image.probe_hash, 0u);
        }
        // The next use watches the whole image again and leaves it clean.
        Cache().UpdateImage(id);
        EXPECT_TRUE(FullyWatched(id));
        EXPECT_EQ(ImageOf(id).flags & kImageDirtyFlags, 0u);
        EXPECT_EQ(WriteWatches(address), watches);
        Cache().UnmapMemory(address, 1);
        EXPECT_FALSE(Registered(id));
        EXPECT_EQ(WriteWatches(address), watches - 1);
    }
}

// A maybe-dirty image is probed by its first 8 x 8 elements' bytes: a change
// there uploads it, a change further on is not looked for. The probe seeded
// over the whole image never equals the first probe, so the first refresh
// after the first marking uploads.
TEST_F(TextureUploads, MaybeDirtyImageIsProbedByItsFirstElements) {
    const u64 page = GuestFilled(kPage, 0x01010101);
    const u64 address = page + 0x800;
    const SlotId id = Ready(Linear(address, 16, 16));
    const u64 last = address + 15 * 64 + 60;
    struct Step {
        u64 changed;
        u32 value;
        u64 uploaded;
        u32 first_texel;
        u32 last_texel;
    };
    for (const Step step : {Step{last, 0x01010101u, 1024, 0x01010101u, 0x01010101u},
                            Step{last, 0x5A5A5A5Au, 0, 0x01010101u, 0x01010101u},
                            Step{address, 0x6B6B6B6Bu, 1024, 0x6B6B6B6Bu, 0x5A5A5A5Au}}) {
        SCOPED_TRACE(step.value);
        Cache().InvalidateMemory(page + 0x10, 4);
        ASSERT_EQ(ImageOf(id).flags & kImageDirtyFlags, MaybeCpuDirty);
        // The image is unwatched now: its bytes change without a fault.
        std::memcpy(Host::BackingPointer(step.changed), &step.value, 4);
        const u64 uploaded = UploadedBy([&] { Cache().UpdateImage(id); });
        EXPECT_EQ(uploaded, step.uploaded);
        const std::vector<u32> texels = Texels(id, 0);
        EXPECT_EQ(texels.front(), step.first_texel);
        EXPECT_EQ(texels.back(), step.last_texel);
        EXPECT_EQ(ImageOf(id).flags & kImageDirtyFlags, 0u);
    }
}

TEST_F(TextureUploads, UnchangedMipsOfAGpuModifiedImageAreNotUploaded) {
    const u64 address = GuestFilled(2 * kPage, 0x10203040);
    const SlotId id = Ready(Linear(address, 32, 16, 2));
    const VideoCore::MipInfo mip1 = ImageOf(id).info.mips_layout[1];
    ASSERT_NE(mip1.offset, 0u);

    // The GPU renders; a CPU write then seeds the mip hashes with one upload.
    Fill(id, 0, 0x77777777);
    ASSERT_NE(ImageOf(id).flags & GpuModified, 0u);
    *reinterpret_cast<volatile u32*>(address) = 0x10203040;
    Cache().UpdateImage(id);

    // Rendered again; the CPU changes mip 1 only.
    Fill(id, 0, 0x66666666);
    const u32 value = 0x0A0B0C0D;
    *reinterpret_cast<volatile u32*>(address + mip1.offset) = value;
    EXPECT_EQ(ImageOf(id).flags & kImageDirtyFlags, CpuDirty);
    Cache().UpdateImage(id);
    EXPECT_EQ(Texels(id, 0).front(), 0x66666666u);
    EXPECT_EQ(Texels(id, 1).front(), value);
    EXPECT_EQ(ImageOf(id).flags & kImageDirtyFlags, 0u);

    // A GPU-side write at the start brings every mip from guest memory.
    Fill(id, 0, 0x55555555);
    Cache().InvalidateMemoryFromGPU(address, 64);
    EXPECT_EQ(ImageOf(id).flags & kImageDirtyFlags, GpuMemoryDirty);
    Cache().UpdateImage(id);
    EXPECT_EQ(Texels(id, 0).front(), 0x10203040u);
}

TEST_F(TextureUploads, ImageWithoutGuestBytesRecordsNothingAndWarnsOncePerFormat) {
    testing::internal::CaptureStderr();
    const u64 address = FreshGuest(kPage);
    for (const vk::Format format :
         {vk::Format::eR8G8B8A8Unorm, vk::Format::eR8G8B8A8Unorm, vk::Format::eB8G8R8A8Unorm}) {
        ImageInfo info = Linear(address, 64, 64, 1, format);
        info.guest_size = 0;
        info.mips_layout[0] = {};
        const SlotId id = Ready(info);
        EXPECT_EQ(ImageOf(id).flags & kImageDirtyFlags, 0u);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    size_t warnings = 0;
    for (size_t at = log.find("has no guest bytes"); at != std::string::npos;
         at = log.find("has no guest bytes", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << log;
}

TEST_F(TextureUploads, MultisampledDirtyImageIsNotUploaded) {
    const u64 address = FreshGuest(kPage);
    ImageInfo info = Linear(address, 16, 16);
    info.num_samples = 4;
    const SlotId id = Find(info);
    EXPECT_EQ(UploadedBy([&] { Cache().UpdateImage(id); }), 0u);
}

// Tiled guest bytes go up detiled: the texels read back equal the linear
// source they were tiled from.
TEST_F(TextureUploads, TiledGuestBytesUploadAsTheirLinearTexels) {
    ImageInfo info;
    info.pixel_format = vk::Format::eR32Uint;
    info.type = AmdGpu::ImageType::Color2D;
    info.props.is_tiled = 1;
    info.tile_mode = AmdGpu::TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.num_bits = 32;
    info.width = info.pitch = 128;
    info.height = 128;
    info.UpdateSize();
    ASSERT_GT(info.guest_size, 0u);

    // The tiled bytes of a known linear pattern, made by the GPU tiler.
    std::vector<u32> linear(u64{info.width} * info.height);
    for (u32 i = 0; i < linear.size(); ++i) {
        linear[i] = 0x9E3779B9u * (i + 1);
    }
    const u64 bytes = linear.size() * 4;
    VideoCore::Buffer source{*instance, 0, bytes, VideoCore::MemoryType::HostCached};
    std::memcpy(source.MappedData(), linear.data(), bytes);
    source.Flush(0, bytes);
    Common::SlotVector<VideoCore::ImageView> views;
    VideoCore::Image staging_image{*instance, *runtime, views, info};
    std::vector<vk::BufferImageCopy> copies{{
        .bufferOffset = 0,
        .bufferRowLength = info.mips_layout[0].pitch,
        .bufferImageHeight = info.mips_layout[0].height,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {info.width, info.height, 1},
    }};
    runtime->UploadImage(&staging_image, &source, copies);
    VideoCore::Buffer tiled{*instance, 0, info.guest_size, VideoCore::MemoryType::HostCached};
    VideoCore::TileManager tiler{*instance, *scheduler, *runtime, caches->buffers.Stream()};
    tiler.TileImage(staging_image, copies, &tiled, 0);
    scheduler->Finish();
    tiled.Invalidate(0, info.guest_size);

    info.guest_address = GuestFilled(info.guest_size, 0);
    std::memcpy(Host::BackingPointer(info.guest_address), tiled.MappedData(), info.guest_size);
    const SlotId id = Ready(info);
    EXPECT_TRUE(Texels(id, 0) == linear);
}

// A recognised button image goes up from its replacement picture; a picture
// with too few mips, or none, leaves the guest bytes.
std::shared_ptr<const QuarnPrompts::Texels> g_prompt;
u32 g_prompt_asks = 0;

TEST_F(TextureUploads, ButtonImagesGoUpFromTheirReplacement) {
    QuarnPrompts::SetProvider([](u64, u32, u32, u32 width, u32 height, u32, bool, u32) {
        ++g_prompt_asks;
        EXPECT_EQ(width, 512u);
        EXPECT_EQ(height, 512u);
        return g_prompt;
    });
    auto picture = std::make_shared<QuarnPrompts::Texels>();
    // Rows of 520 texels after 64 bytes of padding.
    picture->data.assign(64 + 520 * 512 * 4, 0);
    for (u32 y = 0; y < 512; ++y) {
        for (u32 x = 0; x < 512; ++x) {
            const u32 value = 0xFF000000u | (y << 9) | x;
            std::memcpy(&picture->data[64 + (u64{y} * 520 + x) * 4], &value, 4);
        }
    }
    struct Case {
        const char* name;
        bool picture;
        std::size_t records;
        bool replaced;
    };
    const Case cases[] = {{"no picture", false, 0, false},
                          {"no mip record", true, 0, false},
                          {"one mip", true, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        picture->mips.assign(c.records, {64, 520, 512});
        g_prompt = c.picture ? picture : nullptr;
        const u32 asks = g_prompt_asks;
        const SlotId id = Ready(Linear(GuestFilled(512 * 512 * 4, 0x11223344), 512, 512));
        EXPECT_EQ(g_prompt_asks, asks + 1);
        const std::vector<u32> texels = Texels(id, 0);
        EXPECT_EQ(texels[0], c.replaced ? 0xFF000000u : 0x11223344u);
        const u32 corner = 0xFF000000u | (511u << 9) | 7u;
        EXPECT_EQ(texels[511 * 512 + 7], c.replaced ? corner : 0x11223344u);
        EXPECT_EQ(ImageOf(id).flags & kImageDirtyFlags, 0u);
    }
    // Other sizes are never asked about.
    const u32 asks = g_prompt_asks;
    (void)Ready(Linear(GuestFilled(256 * 256 * 4, 0), 256, 256));
    EXPECT_EQ(g_prompt_asks, asks);
    QuarnPrompts::SetProvider(nullptr);
    g_prompt = nullptr;
}

TEST_F(TextureUploads, DebugInvalidateAllMarksRegisteredImagesNotRenderedTo) {
    const u64 address = FreshGuest(4 * kPage);
    const SlotId plain = Ready(Linear(address, 16, 16));
    const SlotId rendered = Ready(Linear(address + 2 * kPage, 16, 16));
    Fill(rendered, 0, 0x12345678);
    EXPECT_EQ(Cache().DebugInvalidateAll(), 1u);
    EXPECT_EQ(ImageOf(plain).flags & kImageDirtyFlags, CpuDirty);
    EXPECT_EQ(ImageOf(plain).watch_begin, 0u);
    EXPECT_EQ(ImageOf(rendered).flags & kImageDirtyFlags, 0u);
}

} // namespace
} // namespace TextureCacheTest
