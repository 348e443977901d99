// The texture cache on lavapipe: registration and the page table, lookups,
// overlap resolution, views and freshness, on real images.

#include <algorithm>
#include <cstddef>
#include <new>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "video_core/texture_cache/texture_cache_fixture.h"

extern "C" std::uint64_t runtime_disabled_optimizations;

namespace TextureCacheTest {
namespace {

constexpr u64 kMiB = 1ULL << 20;
constexpr u64 kGiB = 1ULL << 30;
// Lookups that never upload need no guest memory behind their addresses.
constexpr u64 kFarAddress = 0x80'0000'0000ULL;

// Sets host-mask bits for one scope.
class HostBits {
public:
    explicit HostBits(u64 bits) : saved{runtime_disabled_optimizations} {
        runtime_disabled_optimizations |= bits;
    }
    ~HostBits() {
        runtime_disabled_optimizations = saved;
    }

private:
    u64 saved;
};

using TextureCacheTest = TextureCacheFixture;

std::vector<SlotId> PageEntry(const TextureCache& cache, u64 page) {
    const TextureCache::Traits::Entry* entry = cache.Pages().Find(page);
    if (entry == nullptr) {
        return {};
    }
    return {entry->begin(), entry->end()};
}

TEST_F(TextureCacheTest, RegistrationListsImagesInTheirPagesAndCountsWholeKiB) {
    struct Case {
        u64 address;
        u32 size;
        std::vector<u64> pages;
        u64 counted;
    };
    const u64 base = kFarAddress >> 20;
    const std::vector<Case> cases{
        {kFarAddress, 0, {}, 0},
        {kFarAddress + 16 * kMiB + 0x40, 0, {base + 16}, 0},
        {kFarAddress + 32 * kMiB, static_cast<u32>(kMiB + 1), {base + 32, base + 33}, kMiB + 1024},
        {kFarAddress + 48 * kMiB, static_cast<u32>(kMiB), {base + 48}, kMiB},
        {kFarAddress + 64 * kMiB, 1025, {base + 64}, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " size " << c.size);
        ImageInfo info = Linear(c.address, 16, 16);
        info.guest_size = c.size;
        const u64 epoch = Cache().RegistrationEpoch();
        const u64 usage = Cache().ImageMemoryUsage();
        const SlotId id = Find(info);
        EXPECT_EQ(Cache().RegistrationEpoch(), epoch + 1);
        EXPECT_EQ(Cache().ImageMemoryUsage() - usage, c.counted);
        for (u64 page = (c.address >> 20) - 1; page <= (c.address >> 20) + 2; ++page) {
            const bool listed = std::ranges::count(PageEntry(Cache(), page), id) == 1;
            EXPECT_EQ(listed, std::ranges::count(c.pages, page) == 1) << "page " << page;
        }
    }
}

TEST_F(TextureCacheTest, UnregisteringKeepsTheOtherSlotsInOrder) {
    const SlotId a = Find(Linear(kFarAddress, 16, 16));
    const SlotId b = Find(Linear(kFarAddress + 0x1000, 16, 16));
    const SlotId c = Find(Linear(kFarAddress + 0x2000, 16, 16));
    ASSERT_EQ(PageEntry(Cache(), kFarAddress >> 20), (std::vector<SlotId>{a, b, c}));
    const u64 epoch = Cache().RegistrationEpoch();
    Cache().FreeImage(b);
    EXPECT_EQ(PageEntry(Cache(), kFarAddress >> 20), (std::vector<SlotId>{a, c}));
    EXPECT_EQ(Cache().RegistrationEpoch(), epoch + 1);
    EXPECT_FALSE(Cache().HasImage(b));
}

TEST_F(TextureCacheTest, ImageEndingPastTheTableIsListedInItsCoveredPagesOnly) {
    constexpr u64 kEnd = 1ULL << 40;
    ImageInfo info = Linear(kEnd - kMiB, 16, 16);
    info.guest_size = static_cast<u32>(4 * kMiB);
    const SlotId id = Find(info);
    EXPECT_EQ(PageEntry(Cache(), (kEnd >> 20) - 1), std::vector<SlotId>{id});
    // Found again by a lookup and freed without touching pages past the end.
    EXPECT_EQ(Find(info), id);
    Cache().FreeImage(id);
    EXPECT_TRUE(PageEntry(Cache(), (kEnd >> 20) - 1).empty());
}

TEST_F(TextureCacheTest, DoubleRegistrationEndsTheProcess) {
    const SlotId id = Find(Linear(kFarAddress, 16, 16));
    EXPECT_DEATH(Cache().RegisterImage(id), "Trying to register an already registered image");
}

TEST_F(TextureCacheTest, AliasesCountTheirMembersAndKeepTheNewestWriter) {
    // One address, one pitch, shorter and shorter: each copies into the next.
    const SlotId first = Find(Linear(kFarAddress, 64, 64));
    const SlotId second = Find(Linear(kFarAddress, 64, 32));
    ASSERT_NE(first, second);
    auto state = Cache().FindAliasState(kFarAddress);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->members, 2u);
    EXPECT_EQ(state->writer, first);
    EXPECT_NE(ImageOf(first).flags & VideoCore::Aliased, 0u);
    EXPECT_NE(ImageOf(second).flags & VideoCore::Aliased, 0u);

    ImageOf(second).alias_write_seq = ImageOf(first).alias_write_seq + 1;
    const SlotId third = Find(Linear(kFarAddress, 64, 16));
    state = Cache().FindAliasState(kFarAddress);
    EXPECT_EQ(state->members, 3u);
    EXPECT_EQ(state->writer, second);
    EXPECT_NE(ImageOf(third).flags & VideoCore::Aliased, 0u);
}

TEST_F(TextureCacheTest, MemoAnswersRepeatsAndWholeImagesSurviveRegistrations) {
    const ImageInfo info = Linear(kFarAddress, 32, 32);
    const SlotId first = Find(info);
    EXPECT_EQ(Find(info), first);
    // A sibling of a compatible format beside it, made by a strict lookup.
    const SlotId sibling = Find(Linear(kFarAddress, 32, 32, 1, vk::Format::eR8G8B8A8Srgb),
                                BindingType::Texture, true);
    ASSERT_NE(sibling, first);
    EXPECT_TRUE(Registered(first));
    // The memo still names the first; the walk prefers the later candidate.
    EXPECT_EQ(Find(info), first);
    const HostBits no_memo{1ULL << TextureCache::kNoLookupMemoBit};
    EXPECT_EQ(Find(info), sibling);
}

TEST_F(TextureCacheTest, MipResultsAreLookedUpAgainAfterARegistration) {
    const ImageInfo chain = Linear(kFarAddress, 32, 32, 3);
    const SlotId chain_id = Find(chain);
    ImageInfo level = Linear(kFarAddress + chain.mips_layout[1].offset, 16, 16);
    TextureCache::ImageDesc desc = Desc(level);
    EXPECT_EQ(Cache().FindImage(desc, false), chain_id);
    EXPECT_EQ(desc.view_info.range.base_level, 1u);

    // A strict lookup of another format sets the chain aside and registers
    // an image of its own for the level.
    const SlotId own = Find(Linear(level.guest_address, 16, 16, 1, vk::Format::eR8G8B8A8Srgb),
                            BindingType::Texture, true);
    ASSERT_NE(own, chain_id);
    TextureCache::ImageDesc again = Desc(level);
    EXPECT_EQ(Cache().FindImage(again, false), own);
    EXPECT_EQ(again.view_info.range.base_level, 0u);
}

// Another type of the same size at one address is an expansion; a request of
// one texel is the same image whatever its type.
TEST_F(TextureCacheTest, UnitRequestMatchesAnImageOfAnotherType) {
    for (const u32 width : {1u, 4u}) {
        SCOPED_TRACE(width);
        const u64 address = kFarAddress + width * kMiB;
        const SlotId image = Find(Linear(address, width, 1));
        const u64 uid = ImageOf(image).uid;
        ImageInfo volume = Linear(address, width, 1);
        volume.type = AmdGpu::ImageType::Color3D;
        const SlotId found = Find(volume);
        EXPECT_EQ(found == image && ImageOf(found).uid == uid, width == 1);
        EXPECT_EQ(Survives(image, uid), width == 1);
    }
}

TEST_F(TextureCacheTest, ResultWithTooFewMipsIsReplaced) {
    const SlotId old = Find(Linear(kFarAddress, 64, 64));
    const u64 uid = ImageOf(old).uid;
    testing::internal::CaptureStderr();
    const SlotId chain = Find(Linear(kFarAddress, 64, 64, 2, vk::Format::eR8G8B8A8Srgb));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Image overlap resolve failed"), std::string::npos);
    EXPECT_FALSE(Survives(old, uid));
    EXPECT_EQ(ImageOf(chain).info.mips, 2u);
}

TEST_F(TextureCacheTest, IdleImageOfAnotherShapeIsFreedFrom33Ticks) {
    for (const auto& [idle, freed] : {std::pair{32ULL, false}, std::pair{33ULL, true}}) {
        SCOPED_TRACE(idle);
        const u64 address = kFarAddress + idle * kMiB;
        const SlotId cached = Find(Linear(address, 64, 64));
        const u64 uid = ImageOf(cached).uid;
        ImageOf(cached).gpu_use_tick = scheduler->CurrentTick() - idle;
        const SlotId other = Find(Linear(address, 32, 32));
        EXPECT_NE(ImageOf(other).uid, uid);
        EXPECT_EQ(Survives(cached, uid), !freed);
    }
}

TEST_F(TextureCacheTest, RequestAtMip2OfAChainGetsBaseLevel2) {
    const ImageInfo chain = Linear(kFarAddress, 64, 64, 3);
    const SlotId chain_id = Find(chain);
    TextureCache::ImageDesc desc = Desc(Linear(kFarAddress + chain.mips_layout[2].offset, 16, 16));
    EXPECT_EQ(Cache().FindImage(desc, false), chain_id);
    EXPECT_EQ(desc.view_info.range.base_level, 2u);
    EXPECT_EQ(desc.view_info.range.base_layer, 0u);
}

TEST_F(TextureCacheTest, ExpansionKeepsTheOldTexelsOverItsUpload) {
    constexpr u32 kGuest = 0xFF0000FF;
    constexpr u32 kDrawn = 0xFF00FF00;
    const ImageInfo chain_info = Linear(0, 16, 16, 2);
    const u64 base = GuestFilled(chain_info.guest_size, kGuest);
    const SlotId old = Find(Linear(base, 16, 16));
    const u64 uid = ImageOf(old).uid;
    Cache().UpdateImage(old);
    Fill(old, 0, kDrawn);
    const SlotId chain = Find(Linear(base, 16, 16, 2));
    EXPECT_FALSE(Survives(old, uid));
    const std::vector<u32> level0 = Texels(chain, 0);
    const std::vector<u32> level1 = Texels(chain, 1);
    EXPECT_TRUE(std::ranges::all_of(level0, [](u32 t) { return t == kDrawn; }));
    EXPECT_TRUE(std::ranges::all_of(level1, [](u32 t) { return t == kGuest; }));
}

// A small image at mip 1 of a new chain, met after the image the chain grew
// from, becomes that mip: always when it is a plain image, and when it is a
// render target only with what the GPU drew into it.
TEST_F(TextureCacheTest, SmallImageInsideANewChainBecomesItsMip1) {
    constexpr u32 kGuest = 0xFF0000FF;
    constexpr u32 kDrawn = 0xFFFF0000;
    struct Case {
        bool render_target;
        bool gpu_modified;
        bool copied;
    };
    for (const Case c :
         {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
        SCOPED_TRACE(testing::Message() << c.render_target << c.gpu_modified);
        const ImageInfo chain_info = Linear(0, 16, 16, 2);
        const u64 base = GuestFilled(chain_info.guest_size, kGuest);
        const SlotId grown = Find(Linear(base, 16, 16));
        Fill(grown, 0, kGuest);
        const SlotId small = Find(Linear(base + chain_info.mips_layout[1].offset, 8, 8));
        Fill(small, 0, kDrawn);
        const u64 small_uid = ImageOf(small).uid;
        ImageOf(small).binding_marks.bound_attachment = c.render_target;
        // The clear stands for a draw; without GPU-modified it stands for
        // contents the guest already holds.
        if (!c.gpu_modified) {
            ImageOf(small).flags &= ~VideoCore::GpuModified;
        }
        const SlotId chain = Find(Linear(base, 16, 16, 2));
        EXPECT_FALSE(Survives(small, small_uid));
        EXPECT_EQ(static_cast<bool>(ImageOf(chain).binding_marks.bound_attachment),
                  c.render_target);
        const std::vector<u32> level1 = Texels(chain, 1);
        const u32 expected = c.copied ? kDrawn : kGuest;
        EXPECT_TRUE(std::ranges::all_of(level1, [&](u32 t) { return t == expected; }));
    }
}

TEST_F(TextureCacheTest, UnresolvableEqualAddressOverlapGivesWayToTheRequest) {
    const SlotId cached = Find(Linear(kFarAddress, 64, 64));
    const u64 uid = ImageOf(cached).uid;
    ImageInfo larger = Linear(kFarAddress, 64, 64);
    larger.guest_size += 0x1000;
    testing::internal::CaptureStderr();
    const SlotId found = Find(larger);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unresolvable image overlap with equal memory address:"), std::string::npos);
    EXPECT_NE(log.find("=== COMPARISON ==="), std::string::npos);
    EXPECT_TRUE(Registered(found));
    EXPECT_EQ(ImageOf(found).info.guest_size, larger.guest_size);
    EXPECT_FALSE(Survives(cached, uid));
}

TEST_F(TextureCacheTest, DebugQueriesListRegisteredImages) {
    (void)Find(Linear(kFarAddress, 16, 16));
    (void)Find(Linear(kFarAddress + kMiB, 16, 16));
    (void)Find(Linear(kFarAddress + 2 * kMiB, 16, 8));
    const auto found = Cache().DebugImagesWhere(16, 16, 16, 16, 0, ~0ULL);
    EXPECT_EQ(found, (std::vector<std::pair<u64, u32>>{{kFarAddress, 1024},
                                                       {kFarAddress + kMiB, 1024}}));
    EXPECT_EQ(Cache().DebugSizes(), "3 images (3 backings, 0 views, at most 0 per backing), 0 "
                                    "view slots, 0 samplers, 0 alias states, 0 surface metas");
}

TEST_F(TextureCacheTest, FindImageFromRangeNamesTheImageAtTheAddress) {
    const SlotId image = Find(Linear(kFarAddress, 16, 16));
    EXPECT_EQ(Cache().FindImageFromRange(kFarAddress, 4, false), image.index);
    EXPECT_EQ(Cache().FindImageFromRange(kFarAddress + 4, 4, false), TextureCache::kNoImage);
    // Only GPU-modified, clean images count when asked for.
    EXPECT_EQ(Cache().FindImageFromRange(kFarAddress, 4, true), TextureCache::kNoImage);
    ImageOf(image).flags = (ImageOf(image).flags & ~VideoCore::kImageDirtyFlags) |
                           VideoCore::GpuModified;
    EXPECT_EQ(Cache().FindImageFromRange(kFarAddress, 4, true), image.index);
}

TEST_F(TextureCacheTest, BindingRecordsWhatTheDrawDoesToTheImage) {
    struct Case {
        BindingType type;
        bool modified;
    };
    for (const Case c : {Case{BindingType::Texture, false}, Case{BindingType::Storage, true}}) {
        SCOPED_TRACE(static_cast<u32>(c.type));
        const u64 address = kFarAddress + static_cast<u64>(c.type) * kMiB;
        const ImageInfo row = Linear(address, 64, 1);
        const SlotId id = Find(row, c.type);
        const u64 sequence = ImageOf(id).alias_write_seq;
        (void)Cache().FindTexture(id, Desc(row, c.type), nullptr, false);
        EXPECT_EQ((ImageOf(id).flags & VideoCore::GpuModified) != 0, c.modified);
        EXPECT_EQ(ImageOf(id).alias_write_seq > sequence, c.modified);
        // Single-row images go the tiny way only with that path switched on.
        EXPECT_FALSE(Cache().IsQueuedForTinyReadback(id));
        EXPECT_FALSE(Cache().IsQueuedForDownload(id));
    }
}

TEST_F(TextureCacheTest, StorageWriteMakesTheImageItsAliasWriter) {
    const SlotId first = Find(Linear(kFarAddress, 64, 64));
    const SlotId second = Find(Linear(kFarAddress, 64, 32));
    ASSERT_EQ(Cache().FindAliasState(kFarAddress)->writer, first);
    // Covering only part of the writer, the smaller image waits as the
    // pending writer; the larger one covers it and takes over at once.
    (void)Cache().FindTexture(second, Desc(Linear(kFarAddress, 64, 32), BindingType::Storage),
                              nullptr, false);
    EXPECT_EQ(Cache().FindAliasState(kFarAddress)->writer, first);
    EXPECT_EQ(Cache().FindAliasState(kFarAddress)->pending, second);
    (void)Cache().FindTexture(first, Desc(Linear(kFarAddress, 64, 64), BindingType::Storage),
                              nullptr, false);
    EXPECT_EQ(Cache().FindAliasState(kFarAddress)->writer, first);
}

TEST_F(TextureCacheTest, RenderTargetsRecordTheirMetadataOnce) {
    const u64 base = FreshGuest(0x2000);
    ImageInfo target = Linear(base, 16, 16);
    target.cmask_address = kFarAddress + 2 * kMiB;
    target.fmask_address = kFarAddress + 3 * kMiB;
    const SlotId id = Find(target, BindingType::RenderTarget);
    (void)Cache().FindRenderTarget(id, Desc(target, BindingType::RenderTarget));
    EXPECT_TRUE(ImageOf(id).usage.render_target);
    EXPECT_NE(ImageOf(id).flags & VideoCore::GpuModified, 0u);
    EXPECT_EQ(ImageOf(id).info.cmask_address, target.cmask_address);
    const auto cmask = Cache().FindMetaRecord(target.cmask_address);
    const auto fmask = Cache().FindMetaRecord(target.fmask_address);
    ASSERT_TRUE(cmask && fmask);
    EXPECT_EQ(cmask->type, static_cast<u32>(VideoCore::MetaType::CMask));
    EXPECT_EQ(cmask->clear_mask, 0xFFFFFFFFu);
    EXPECT_EQ(fmask->type, static_cast<u32>(VideoCore::MetaType::FMask));
    EXPECT_EQ(Cache().FindMetadata(target.fmask_address), VideoCore::MetaType::FMask);

    // A target naming the FMASK address as its CMASK keeps the existing record.
    ImageInfo other = Linear(base + 0x1000, 16, 16);
    other.cmask_address = target.fmask_address;
    const SlotId other_id = Find(other, BindingType::RenderTarget);
    (void)Cache().FindRenderTarget(other_id, Desc(other, BindingType::RenderTarget));
    EXPECT_EQ(Cache().FindMetaRecord(target.fmask_address)->type,
              static_cast<u32>(VideoCore::MetaType::FMask));
}

TEST_F(TextureCacheTest, ViewMemoIsRefilledAfterABackingSwitch) {
    const ImageInfo info = Linear(kFarAddress, 16, 16);
    const SlotId id = Find(info);
    TextureCache::ViewMemo memo{};
    VideoCore::ImageView& view = Cache().FindTexture(id, Desc(info), &memo, false);
    EXPECT_EQ(memo.image, id);
    EXPECT_EQ(memo.backing, ImageOf(id).backing);
    EXPECT_EQ(&Cache().GetImageView(memo.view), &view);
    EXPECT_EQ(&Cache().FindTexture(id, Desc(info), &memo, false), &view);

    // A texture is read at the description's sample count: the stale memo
    // must not hand out the old view while the image sits on another
    // backing, so the lookup goes back to the single-sample backing.
    const VideoCore::Image::BackingImage* single = ImageOf(id).backing;
    runtime->SetBackingSamples(&ImageOf(id), 4, false);
    ASSERT_NE(ImageOf(id).backing, single);
    VideoCore::ImageView& again = Cache().FindTexture(id, Desc(info), &memo, false);
    EXPECT_EQ(ImageOf(id).backing, single);
    EXPECT_EQ(&again, &view);
    EXPECT_EQ(memo.backing, ImageOf(id).backing);
    EXPECT_EQ(&Cache().GetImageView(memo.view), &again);
    EXPECT_EQ(std::ranges::count(ImageOf(id).backing->view_ids, memo.view), 1);
}

TEST_F(TextureCacheTest, RetiredHtileRecordsAreMarkedCleared) {
    EXPECT_FALSE(Cache().ClearRetiredMeta(kFarAddress));
    Cache().RetireHtile(kFarAddress, kFarAddress + kMiB);
    EXPECT_FALSE(Cache().ClearRetiredMeta(kFarAddress + 0x100));
    EXPECT_FALSE(Cache().FindRetiredHtile(kFarAddress)->cleared);
    EXPECT_TRUE(Cache().ClearRetiredMeta(kFarAddress));
    EXPECT_TRUE(Cache().FindRetiredHtile(kFarAddress)->cleared);
}

// Lookups on one thread beside range lookups, touches and retired-record
// marks on another; run under the thread sanitizer (QUARN_TSAN) it shows
// them serialised. None of these calls reaches the buffer cache, whose guest
// mirror (a reservation of the whole 1 TiB guest space) the sanitizer's
// memory layout cannot hold: the cache is built beside storage for one that
// is never constructed.
class ThreadedLookups : public BufferCacheTest::BufferCacheFixture {
protected:
    void SetUp() override {
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        pages = std::make_unique<VideoCore::PageManager>(&faults);
        textures = std::make_unique<TextureCache>(
            *instance, *scheduler, *runtime, nullptr,
            *std::launder(reinterpret_cast<VideoCore::BufferCache*>(unbuilt_buffers)), *pages);
    }
    void TearDown() override {
        scheduler->Finish();
        textures.reset();
        BufferCacheFixture::TearDown();
    }

    SlotId Find(const ImageInfo& info) {
        TextureCache::ImageDesc desc = Desc(info);
        return textures->FindImage(desc, false);
    }

    alignas(VideoCore::BufferCache) std::byte unbuilt_buffers[sizeof(VideoCore::BufferCache)];
    std::unique_ptr<TextureCache> textures;
};

// The lookups register and free images (two shapes at one address take
// turns, each freeing the idle other) and retire HTILE records, while other
// threads scan that address, touch a third image and mark records, one call
// each so that no lock of one orders another.
TEST_F(ThreadedLookups, BesideRangeLookupsTouchesAndRetiredMarks) {
    const ImageInfo kept = Linear(kFarAddress + kMiB, 16, 16);
    const ImageInfo shapes[] = {Linear(kFarAddress, 64, 64), Linear(kFarAddress, 32, 32)};
    const SlotId touched = Find(kept);
    SlotId current = Find(shapes[0]);
    std::atomic<bool> done{false};
    const auto repeat = [&](auto call) {
        return std::jthread{[&done, call] {
            while (!done.load(std::memory_order_acquire)) {
                call();
            }
        }};
    };
    const std::jthread scans = repeat(
        [&] { (void)textures->FindImageFromRange(kFarAddress, shapes[0].guest_size, false); });
    const std::jthread touches = repeat([&] { textures->TouchImage(touched.index); });
    const std::jthread marks =
        repeat([&] { (void)textures->ClearRetiredMeta(kFarAddress + 64 * kMiB); });
    for (u32 round = 1; round <= 100; ++round) {
        const u64 uid = textures->GetImage(current).uid;
        textures->GetImage(current).gpu_use_tick = scheduler->CurrentTick() - 40;
        current = Find(shapes[round % 2]);
        EXPECT_FALSE(textures->HasImage(current) && textures->GetImage(current).uid == uid);
        textures->RetireHtile(kFarAddress + 64 * kMiB + (round % 4) * 0x1000, kFarAddress);
    }
    done.store(true, std::memory_order_release);
}

// Depth targets find or register stencil images while another thread's
// lookups register images of their own: both change the page table, the
// slot vector and the LRU.
TEST_F(ThreadedLookups, DepthTargetsBesideLookups) {
    ImageInfo depth_info = Linear(kFarAddress, 64, 64, 1, vk::Format::eD32Sfloat);
    depth_info.props.is_depth = 1;
    TextureCache::ImageDesc desc = Desc(depth_info);
    desc.type = BindingType::DepthTarget;
    const SlotId depth = textures->FindImage(desc, false);
    // Nothing to upload: this fixture has no buffer cache.
    textures->GetImage(depth).flags &= ~VideoCore::kImageDirtyFlags;
    std::atomic<bool> done{false};
    std::jthread lookups{[&] {
        for (u32 i = 0; !done.load(std::memory_order_acquire); ++i) {
            (void)Find(Linear(kFarAddress + 256 * kMiB + (i % 16) * 0x10000, 16, 16));
        }
    }};
    for (u32 i = 0; i < 200; ++i) {
        desc.info.stencil_address = kFarAddress + 128 * kMiB + i * 0x10000;
        desc.info.stencil_size = 64 * 64;
        (void)textures->FindDepthTarget(depth, desc);
    }
    done.store(true, std::memory_order_release);
    lookups.join();
    const u32 stencil =
        textures->FindImageFromRange(kFarAddress + 128 * kMiB, 64 * 64, false);
    ASSERT_NE(stencil, ~0u);
    EXPECT_EQ(textures->GetImage(SlotId{stencil}).depth_owner, depth);
}

TEST_F(TextureCacheTest, UpdateImageReturnsAtOnceOnlyWhenEveryConditionHolds) {
    const ImageInfo info = Linear(0, 16, 16);
    const u64 base = GuestFilled(info.guest_size, 0xFF0000FF);
    const SlotId id = Find(Linear(base, 16, 16));
    EXPECT_FALSE(Cache().IsUpToDate(id));
    Cache().UpdateImage(id);
    ASSERT_TRUE(Cache().IsUpToDate(id));
    VideoCore::Image& image = ImageOf(id);
    struct Case {
        const char* name;
        void (*breaks)(VideoCore::Image&);
    };
    const Case cases[] = {
        {"maybe dirty", [](VideoCore::Image& i) { i.flags |= VideoCore::MaybeCpuDirty; }},
        {"cpu dirty", [](VideoCore::Image& i) { i.flags |= VideoCore::CpuDirty; }},
        {"gpu dirty", [](VideoCore::Image& i) { i.flags |= VideoCore::GpuMemoryDirty; }},
        {"aliased", [](VideoCore::Image& i) { i.flags |= VideoCore::Aliased; }},
        {"head unwatched", [](VideoCore::Image& i) { i.watch_begin += 0x1000; }},
        {"tail unwatched", [](VideoCore::Image& i) { i.watch_end -= 0x100; }},
        {"touched earlier", [](VideoCore::Image& i) { i.touched_tick -= 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 flags = image.flags;
        const u64 begin = image.watch_begin;
        const u64 end = image.watch_end;
        const u64 touched = image.touched_tick;
        c.breaks(image);
        EXPECT_FALSE(Cache().IsUpToDate(id));
        image.flags = flags;
        image.watch_begin = begin;
        image.watch_end = end;
        image.touched_tick = touched;
        EXPECT_TRUE(Cache().IsUpToDate(id));
    }
}

TEST(TextureCacheLevels, CollectionLevelsFollowTheBudget) {
    struct Case {
        bool budget;
        u64 memory;
        u64 trigger;
        u64 low;
        u64 critical;
    };
    const Case cases[] = {
        {false, 16 * kGiB, 0, 3 * kGiB / 2, 3 * kGiB},
        {true, 4 * kGiB, 0, 4 * kGiB - 6 * 4 * kGiB / 10, 4 * kGiB - 4 * kGiB / 5},
        {true, 16 * kGiB, 4 * kGiB, 16 * kGiB - 6 * 8 * kGiB / 10, 16 * kGiB - 8 * kGiB / 5},
        {true, kGiB / 2, 0, kGiB / 2 - 6 * (kGiB / 2) / 10, kGiB / 2 - (kGiB / 2) / 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory);
        const auto levels = TextureCache::ComputeCollectionLevels(c.budget, c.memory);
        EXPECT_EQ(levels.trigger, c.trigger);
        EXPECT_EQ(levels.low, c.low);
        EXPECT_EQ(levels.critical, c.critical);
        if (c.budget) {
            EXPECT_LT(levels.critical, c.memory);
        }
    }
}


// Eviction, with the device's memory readings injected.
class EvictionTest : public TextureCacheFixture {
protected:
    static constexpr u64 kBudget = 1000 * kMiB;

    void Readings(bool has_budget, u64 usage) {
        Cache().SetMemoryReadings({.has_budget = has_budget,
                                   .integrated = false,
                                   .usage = [usage] { return usage; },
                                   .budget = [] { return kBudget; }});
    }
    void Collect(u32 times) {
        for (u32 i = 0; i < times; ++i) {
            Cache().RunGarbageCollector();
        }
    }
    // Marks the image written by the GPU and in step with guest memory.
    void GpuWritten(SlotId id) {
        VideoCore::Image& image = ImageOf(id);
        image.flags = (image.flags & ~VideoCore::kImageDirtyFlags) | VideoCore::GpuModified;
    }
    struct Made {
        SlotId id;
        u64 uid;
    };
    Made Make(const ImageInfo& info) {
        const SlotId id = Find(info);
        return {id, ImageOf(id).uid};
    }
    u32 Survivors(const std::vector<Made>& images) {
        return static_cast<u32>(std::count_if(images.begin(), images.end(), [&](const Made& m) {
            return Survives(m.id, m.uid);
        }));
    }
};

// Without memory-budget readings every submission collects, looking at no
// more than 10 images untouched for 16 ticks; GPU-written ones are kept and
// still count against those 10.
TEST_F(EvictionTest, WithoutBudgetTenImagesUntouchedForSixteenTicksAreLookedAt) {
    Readings(false, 0);
    Collect(1);
    const Made linear_written = Make(Linear(kFarAddress, 16, 16));
    const Made tiled_written = Make(Linear(kFarAddress + kMiB, 16, 16));
    GpuWritten(linear_written.id);
    GpuWritten(tiled_written.id);
    std::vector<Made> plain;
    for (u64 i = 0; i < 10; ++i) {
        plain.push_back(Make(Linear(kFarAddress + (2 + i) * kMiB, 16, 16)));
    }
    Collect(16);
    EXPECT_EQ(Survivors(plain), 10u);
    Collect(1);
    EXPECT_EQ(Survivors(plain), 2u);
    Collect(1);
    EXPECT_EQ(Survivors(plain), 0u);
    EXPECT_TRUE(Survives(linear_written.id, linear_written.uid));
    EXPECT_TRUE(Survives(tiled_written.id, tiled_written.uid));
}

// The collection tick advances once a run; an image touched at tick 0 is as
// young as any other and goes only after 16 ticks untouched.
TEST_F(EvictionTest, ImagesOfTheFirstTickWaitTheirSixteenTicks) {
    Readings(false, 0);
    ASSERT_EQ(Cache().CollectionTick(), 0u);
    std::vector<Made> first;
    for (u64 i = 0; i < 4; ++i) {
        first.push_back(Make(Linear(kFarAddress + i * kMiB, 16, 16)));
    }
    Collect(16);
    EXPECT_EQ(Cache().CollectionTick(), 16u);
    EXPECT_EQ(Survivors(first), 4u);
    Collect(1);
    EXPECT_EQ(Survivors(first), 0u);
}

// A touch counts once per tick: the repeated touches of one tick change
// nothing, and a touch in a later tick starts the sixteen ticks again.
TEST_F(EvictionTest, ATouchInALaterTickRestartsTheWait) {
    Readings(false, 0);
    const Made touched = Make(Linear(kFarAddress, 16, 16));
    const Made untouched = Make(Linear(kFarAddress + kMiB, 16, 16));
    Collect(8);
    Cache().TouchImage(ImageOf(touched.id));
    Cache().TouchImage(ImageOf(touched.id));
    Collect(8);
    Cache().TouchImage(ImageOf(touched.id));
    Cache().TouchImage(ImageOf(touched.id));
    Collect(9);
    EXPECT_FALSE(Survives(untouched.id, untouched.uid));
    EXPECT_TRUE(Survives(touched.id, touched.uid));
}

// With a budget of 1000 MiB (levels 700, 850 and 950 MiB), images untouched
// for 160 ticks: below low one pass of 10, between low and critical one of
// 20, at or above critical a second pass of 40 more.
TEST_F(EvictionTest, TheEstimateDecidesHowManyImagesAreLookedAt) {
    struct Case {
        u64 usage;
        u32 survivors;
    };
    for (const Case& c : {Case{600 * kMiB, 70}, Case{800 * kMiB, 60}, Case{900 * kMiB, 50},
                          Case{960 * kMiB, 10}}) {
        SCOPED_TRACE(c.usage / kMiB);
        Readings(true, 0);
        Collect(1);
        std::vector<Made> images;
        for (u64 i = 0; i < 70; ++i) {
            images.push_back(Make(Linear(kFarAddress + i * kMiB, 16, 16)));
        }
        Collect(160);
        EXPECT_EQ(Survivors(images), 70u);
        Readings(true, c.usage);
        Collect(1);
        EXPECT_EQ(Cache().Levels().trigger, 7 * (kBudget / 10));
        EXPECT_EQ(Survivors(images), c.survivors);
        for (const Made& m : images) {
            if (Survives(m.id, m.uid)) {
                Cache().FreeImage(m.id);
            }
        }
    }
}

// Above low, a linear GPU-written image is written back before it is freed;
// a tiled one is kept.
TEST_F(EvictionTest, AboveLowLinearGpuWritesAreWrittenBackAndTiledOnesKept) {
    Readings(true, 900 * kMiB);
    Collect(1);
    ImageInfo linear = Linear(GuestFilled(64 * 64 * 4, 0x11111111), 64, 64);
    linear.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    linear.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
    linear.UpdateSize();
    const Made written = Make(linear);
    const Made tiled = Make(Linear(kFarAddress, 64, 64));
    Cache().UpdateImage(written.id);
    Fill(written.id, 0, 0xAABBCCDDu);
    GpuWritten(written.id);
    GpuWritten(tiled.id);
    Collect(80);
    ASSERT_TRUE(Survives(written.id, written.uid));
    Collect(1);
    EXPECT_FALSE(Survives(written.id, written.uid));
    EXPECT_TRUE(Survives(tiled.id, tiled.uid));
    for (u64 i = 0; i < linear.guest_size; i += 4) {
        u32 word = 0;
        std::memcpy(&word, Host::BackingPointer(linear.guest_address + i), 4);
        ASSERT_EQ(word, 0xAABBCCDDu) << "at byte " << i;
    }
}

// Deleting one of two aliases dissolves the group; one of three leaves two,
// and a deleted writer is no longer the writer.
TEST_F(EvictionTest, DeletingAnAliasShrinksOrDissolvesTheGroup) {
    const SlotId first = Find(Linear(kFarAddress, 64, 64));
    const SlotId second = Find(Linear(kFarAddress, 64, 32));
    const SlotId third = Find(Linear(kFarAddress, 64, 16));
    ASSERT_EQ(Cache().FindAliasState(kFarAddress)->members, 3u);
    ASSERT_EQ(Cache().FindAliasState(kFarAddress)->writer, first);
    Cache().FreeImage(first);
    auto state = Cache().FindAliasState(kFarAddress);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->members, 2u);
    EXPECT_FALSE(state->writer);
    EXPECT_NE(ImageOf(second).flags & VideoCore::Aliased, 0u);

    Cache().FreeImage(second);
    EXPECT_FALSE(Cache().FindAliasState(kFarAddress).has_value());
    EXPECT_EQ(ImageOf(third).flags & VideoCore::Aliased, 0u);
}

} // namespace
} // namespace TextureCacheTest
