// Alias groups copying their newest contents between members, and depth
// targets: HTILE records, stencil images, depth and colour replacements.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/captured_output.h"
#include "video_core/texture_cache/texture_cache_fixture.h"

namespace TextureCacheTest {
namespace {

// Checks how images that share guest memory stay consistent. The alias tests build two overlapping
// images, publish a GPU write on one and update the other, then compare texels, the group's writer
// and pending state, and write sequences. The depth tests look up an image and prepare it as a
// depth target, or look up a second description over a cached one, then inspect metadata records,
// stencil ownership and whether the cached image was replaced. Unique ids are compared along with
// slots, since a freed slot can be handed to a new image.
constexpr u64 kFarDepthAddress = 0x90'0000'0000ULL;
constexpr u32 kGuestTexel = 0xFF203040;
// Each byte of this value and the next is 0x00 or 0xFF, so the clear in Fill uses exactly 0.0 or
// 1.0 per channel and the texels read back unchanged.
constexpr u32 kWritten = 0xFF00FF00;
constexpr u32 kOther = 0xFF0000FF;

// How many rows of the texels hold the value, counted from the top, before
// the first row that does not.
u32 RowsOf(const std::vector<u32>& texels, u32 width, u32 value) {
    u32 rows = 0;
    while (rows * width < texels.size() &&
           std::all_of(texels.begin() + rows * width, texels.begin() + (rows + 1) * width,
                       [value](u32 t) { return t == value; })) {
        ++rows;
    }
    return rows;
}

class AliasTest : public TextureCacheFixture {
protected:
    // A 64x64 image and a 64x32 one at its start, both up to date with
    // guest memory.
    void MakeGroup() {
        base = GuestFilled(64 * 64 * 4, kGuestTexel);
        // The large image spans 0x4000 bytes and the small one the first 0x2000 of them, so the
        // small image's 32 rows are the large one's top half.
        large = Find(Linear(base, 64, 64));
        small = Find(Linear(base, 64, 32));
        ASSERT_NE(large, small);
        ASSERT_NE(ImageOf(small).flags & VideoCore::Aliased, 0u);
        // Both uploads happen before any test writes, so later differences in texels come from
        // alias copies and not from a first upload.
        Cache().UpdateImage(large);
        Cache().UpdateImage(small);
    }
    // The GPU writes the image.
    void Write(SlotId id, u32 value) {
        // Publishing records this image as the group's newest writer and advances its sequence;
        // Fill alone changes texels without the cache knowing.
        Cache().PublishAliasWrite(id);
        Fill(id, 0, value);
    }

    u64 base = 0;
    SlotId large{};
    SlotId small{};
};

TEST_F(AliasTest, WriteToTheSmallImageReachesTheLargeOneWhichStaysWriter) {
    MakeGroup();
    Write(small, kWritten);
    EXPECT_EQ(Cache().FindAliasState(base)->pending, small);
    // The update pulls the pending rows into the large image. As that image covers all of the
    // small one, it then holds the newest contents of the whole group and becomes the writer,
    // leaving nothing pending.
    Cache().UpdateImage(large);
    const std::vector<u32> texels = Texels(large, 0);
    EXPECT_EQ(RowsOf(texels, 64, kWritten), 32u);
    EXPECT_EQ(texels.back(), kGuestTexel);
    const auto state = Cache().FindAliasState(base);
    EXPECT_EQ(state->writer, large);
    EXPECT_FALSE(state->pending);
    // Equal sequences mark the two as holding the same write, so neither has anything newer to
    // copy from the other.
    EXPECT_EQ(ImageOf(large).alias_write_seq, ImageOf(small).alias_write_seq);
    EXPECT_NE(ImageOf(large).flags & VideoCore::GpuModified, 0u);
}

TEST_F(AliasTest, WriteToTheLargeImageCopiesItsStartOverTheSmallOne) {
    MakeGroup();
    Write(large, kWritten);
    Cache().UpdateImage(small);
    EXPECT_EQ(RowsOf(Texels(small, 0), 64, kWritten), 32u);
    // The small image does not cover the writer.
    EXPECT_EQ(Cache().FindAliasState(base)->writer, large);
    // Nothing newer: a second use copies nothing over a later fill.
    Fill(small, 0, kOther);
    // The fill above was not published, so the sequences still match. A needless second copy would
    // show up as kWritten in place of kOther.
    Cache().UpdateImage(small);
    EXPECT_EQ(RowsOf(Texels(small, 0), 64, kOther), 32u);
}

TEST_F(AliasTest, PendingWriterWhoseSlotWasReusedIsDroppedAndTheStateReset) {
    MakeGroup();
    Write(small, kWritten);
    Cache().FreeImage(small);
    // The new image lies 1 MiB past the group, outside both members, and takes over the freed
    // slot. The assertion below confirms the reuse, without which the test would prove nothing.
    const SlotId reused = Find(Linear(base + 0x100000, 16, 16));
    ASSERT_EQ(reused, small);
    Cache().UpdateImage(large);
    // The write went only to the small image, which was freed before any copy, so all 64 rows
    // still hold the guest value.
    EXPECT_EQ(RowsOf(Texels(large, 0), 64, kGuestTexel), 64u);
    // Freeing one of two members dissolved the group, its pending writer
    // with it: the reused slot is not taken for that writer.
    EXPECT_FALSE(Cache().FindAliasState(base).has_value());
}

TEST_F(AliasTest, PublishingAnImageOutsideAGroupStillAdvancesItsSequence) {
    const SlotId id = Find(Linear(kFarDepthAddress, 16, 16));
    ASSERT_EQ(ImageOf(id).flags & VideoCore::Aliased, 0u);
    const u64 before = ImageOf(id).alias_write_seq;
    Cache().PublishAliasWrite(id);
    EXPECT_GT(ImageOf(id).alias_write_seq, before);
    EXPECT_FALSE(Cache().FindAliasState(kFarDepthAddress).has_value());
}

ImageInfo Depth(u64 address, u32 width, u32 height, vk::Format format = vk::Format::eD32Sfloat,
                u32 mips = 1) {
    ImageInfo info = Linear(address, width, height, mips, format);
    info.props.is_depth = 1;
    info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint;
    // Linear already computed a size, but before the depth and stencil properties were set, so it
    // is computed again from the final description.
    info.UpdateSize();
    return info;
}

class DepthTest : public TextureCacheFixture {
protected:
    // The depth image of the description, prepared as a depth target.
    SlotId Target(const TextureCache::ImageDesc& desc) {
        // The lookup works on a copy, so FindDepthTarget receives the description exactly as the
        // caller wrote it.
        TextureCache::ImageDesc lookup = desc;
        const SlotId id = Cache().FindImage(lookup);
        (void)Cache().FindDepthTarget(id, desc);
        return id;
    }
};

TEST_F(DepthTest, DepthTargetWithoutMetadataOnlyMarksUpdatesAndViews) {
    const u64 base = GuestFilled(64 * 64 * 4, 0);
    const SlotId id = Target(Desc(Depth(base, 64, 64), BindingType::DepthTarget));
    EXPECT_NE(ImageOf(id).flags & VideoCore::GpuModified, 0u);
    EXPECT_EQ(ImageOf(id).usage.depth_target, 1u);
    EXPECT_FALSE(ImageOf(id).IsDirty());
    EXPECT_EQ(ImageOf(id).info.htile_address, 0u);
}

TEST_F(DepthTest, HtileRecordsAndRetiredClears) {
    const u64 base = GuestFilled(64 * 64 * 4, 0);
    constexpr u64 kHtile = kFarDepthAddress + 0x10000;
    struct Case {
        const char* name;
        u64 retired_depth; // 0: no retired record
        bool cleared;
        u32 mask;
        bool printed;
    };
    // A clear carries over only when the retired record was cleared and belongs to the same depth
    // address. The mask is then all ones and the message is printed; the other rows end with a
    // zero mask and no message.
    const Case cases[] = {
        {"none", 0, false, 0, false},
        {"kept clear", base, true, 0xFFFFFFFFu, true},
        {"not cleared", base, false, 0, false},
        {"other depth", base + 0x1000, true, 0, false},
    };
    u64 htile = kHtile;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own HTILE address, so a record left by an earlier case cannot answer
        // for this one.
        htile += 0x1000;
        TextureCache::ImageDesc desc = Desc(Depth(base, 64, 64), BindingType::DepthTarget);
        TextureCache::ImageDesc lookup = desc;
        const SlotId id = Cache().FindImage(lookup);
        // The cases share one depth address and so can share one image; resetting the mask keeps
        // the clear of one case out of the next.
        ImageOf(id).info.htile_clear_mask = 0;
        if (c.retired_depth != 0) {
            Cache().RetireHtile(htile, c.retired_depth);
            if (c.cleared) {
                ASSERT_TRUE(Cache().ClearRetiredMeta(htile));
            }
        }
        // Set after the lookup, so it is FindDepthTarget that attaches the HTILE address to the
        // image, as checked below.
        desc.info.htile_address = htile;
        testing::internal::CaptureStdout();
        (void)Cache().FindDepthTarget(id, desc);
        const std::string out = ::Test::CapturedStdout();
        EXPECT_EQ(out.find("GPU: HTILE clear kept for depth D32Sfloat 64x64") != std::string::npos,
                  c.printed)
            << out;
        const auto record = Cache().FindMetaRecord(htile);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->type, static_cast<u32>(VideoCore::MetaType::HTile));
        EXPECT_EQ(record->clear_mask, c.mask);
        EXPECT_EQ(ImageOf(id).info.htile_address, htile);
        // The retired record is gone in every case, including the one whose depth address did not
        // match.
        EXPECT_FALSE(Cache().FindRetiredHtile(htile).has_value());
    }
}

TEST_F(DepthTest, StencilAddressReusesAnEightBitImageOrRegistersAPlaceholder) {
    // Room for the 0x4000 bytes of depth followed by two stencil planes of 0x1000 bytes: the first
    // gets an image beforehand, the second stays empty.
    const u64 base = GuestFilled(64 * 64 * 4 + 2 * 64 * 64, 0);
    const u64 stencil_address = base + 64 * 64 * 4;
    ImageInfo eight = Linear(stencil_address, 64, 64, 1, vk::Format::eR8Unorm);
    // Linear assumes 32 bits per texel; with 8 bits and a new size the image spans 64 * 64 =
    // 0x1000 bytes, matching stencil_size.
    eight.num_bits = 8;
    eight.UpdateSize();
    const SlotId existing = Find(eight);

    TextureCache::ImageDesc desc = Desc(Depth(base, 64, 64), BindingType::DepthTarget);
    desc.info.stencil_address = stencil_address;
    desc.info.stencil_size = 64 * 64;
    const SlotId depth = Target(desc);
    EXPECT_EQ(ImageOf(existing).depth_owner, depth);
    // The unique id is stored beside the slot because a slot alone could later name a different
    // image.
    EXPECT_EQ(ImageOf(existing).depth_owner_uid, ImageOf(depth).uid);
    EXPECT_EQ(Cache().FindImageFromRange(stencil_address, 64 * 64, false), existing.index);

    // Elsewhere nothing is there: a placeholder is registered and found again.
    desc.info.stencil_address = stencil_address + 64 * 64;
    (void)Cache().FindDepthTarget(depth, desc);
    const u32 placeholder = Cache().FindImageFromRange(desc.info.stencil_address, 64 * 64, false);
    ASSERT_NE(placeholder, existing.index);
    const VideoCore::Image& made = ImageOf(SlotId{placeholder});
    EXPECT_EQ(made.info.pixel_format, vk::Format::eUndefined);
    EXPECT_EQ(made.info.guest_size, 64u * 64u);
    EXPECT_EQ(made.depth_owner, depth);
    (void)Cache().FindDepthTarget(depth, desc);
    // Getting the same index after a second call shows that the placeholder was reused and not
    // registered again.
    EXPECT_EQ(Cache().FindImageFromRange(desc.info.stencil_address, 64 * 64, false), placeholder);
}

TEST_F(DepthTest, BindingDecidesWhetherADepthOverlapReplacesTheCachedImage) {
    struct Case {
        const char* name;
        bool cached_depth;
        bool request_depth;
        BindingType binding;
        bool replaced;
    };
    const Case cases[] = {
        {"depth texture over colour", false, true, BindingType::Texture, true},
        {"colour texture over depth", true, false, BindingType::Texture, false},
        {"storage over depth", true, false, BindingType::Storage, true},
        {"colour target over depth", true, false, BindingType::RenderTarget, true},
        {"video out over depth", true, false, BindingType::VideoOut, false},
        {"depth target over colour", false, true, BindingType::DepthTarget, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u64 base = GuestFilled(64 * 64 * 4, 0);
        const ImageInfo depth = Depth(base, 64, 64);
        // Address, extent and bits per texel equal those of the depth image, so the cases turn on
        // depth against colour and on the binding.
        const ImageInfo colour = Linear(base, 64, 64, 1, vk::Format::eR32Sfloat);
        const SlotId cached = Find(c.cached_depth ? depth : colour);
        const u64 uid = ImageOf(cached).uid;
        const SlotId found = Find(c.request_depth ? depth : colour, c.binding);
        // Checked from both sides: whether the old image is still registered under its unique id,
        // and whether the lookup returned that very image.
        EXPECT_EQ(!Survives(cached, uid), c.replaced);
        EXPECT_EQ(found == cached && ImageOf(found).uid == uid, !c.replaced);
    }
}

TEST_F(DepthTest, DepthDescriptionAsAColourTargetStops) {
    const u64 base = GuestFilled(64 * 64 * 4, 0);
    const SlotId cached = Find(Depth(base, 64, 64));
    const u64 uid = ImageOf(cached).uid;
    // Makes a failed assertion throw so the test can catch it. The flag is global and is lowered
    // again right after the expected throw.
    quarn_assert_throws = true;
    // More mips than the cached image: not the same image, an overlap.
    EXPECT_THROW((void)Find(Depth(base, 64, 64, vk::Format::eD32Sfloat, 2),
                            BindingType::RenderTarget),
                 std::runtime_error);
    quarn_assert_throws = false;
    EXPECT_TRUE(Survives(cached, uid));
}

TEST_F(DepthTest, StencilMismatchReplacementKeepsTheDepthTexels) {
    // A quarter is exactly representable and lies within the depth range, and it differs from the
    // zeros written to guest memory later, so the final count tells a GPU copy from a fresh
    // upload.
    constexpr u32 kQuarter = 0x3E800000; // 0.25f
    const u64 base = GuestFilled(64 * 64 * 4, kQuarter);
    const SlotId cached = Find(Depth(base, 64, 64, vk::Format::eD32SfloatS8Uint),
                               BindingType::DepthTarget);
    Cache().UpdateImage(cached);
    // Waits for the upload to complete before guest memory is overwritten.
    scheduler->Finish();
    // Guest memory changes; the GPU copy is what the replacement must keep.
    std::memset(Host::BackingPointer(base), 0, 64 * 64 * 4);

    const SlotId replaced = Find(Depth(base, 64, 64), BindingType::DepthTarget);
    ASSERT_TRUE(Cache().HasImage(replaced));
    VideoCore::Image& image = ImageOf(replaced);
    EXPECT_FALSE(image.info.props.has_stencil);
    EXPECT_EQ(image.info.htile_clear_mask, 0u);
    // A dirty replacement would upload the zeroed guest memory at its next use and lose the copied
    // depth.
    EXPECT_FALSE(image.IsDirty());
    EXPECT_EQ(Cache().FindImageFromRange(base, 64 * 64 * 4, false), replaced.index);

    const u64 size = 64 * 64 * 4;
    VideoCore::Buffer host{*instance, 0, size, VideoCore::MemoryType::HostCached};
    // Written out here because the fixture's readback copies the colour aspect, while this image
    // has only depth.
    const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
                                   {0, 0, 0}, {64, 64, 1}};
    runtime->DownloadImage(&image, &host, {&copy, 1});
    scheduler->Finish();
    // Host-cached memory must be invalidated after the GPU has finished and before the CPU reads
    // it, or stale bytes could be seen.
    host.Invalidate(0, size);
    std::vector<u32> depths(64 * 64);
    std::memcpy(depths.data(), host.MappedData(), size);
    EXPECT_EQ(std::count(depths.begin(), depths.end(), kQuarter), 64 * 64);
}

TEST_F(DepthTest, ReplacementWithoutACopyKeepsItsDirtyBitsForTheUpload) {
    const u64 base = GuestFilled(64 * 64 * 4 * 4, 0);
    ImageInfo multisampled = Depth(base, 64, 64);
    // Four samples of 8 bits: the same block shape as one of 32.
    multisampled.num_samples = 4;
    multisampled.num_bits = 8;
    multisampled.UpdateSize();
    const SlotId cached = Find(multisampled, BindingType::DepthTarget);
    ASSERT_TRUE(Cache().HasImage(cached));
    // Two mips make the request larger; a multisampled source has no copy
    // into a single-sampled image.
    const SlotId replaced =
        Find(Depth(base, 64, 64, vk::Format::eD32Sfloat, 2), BindingType::Texture);
    ASSERT_TRUE(Cache().HasImage(replaced));
    EXPECT_EQ(ImageOf(replaced).info.mips, 2u);
    // With no texels copied, the dirty state is what makes the next update fill the image from
    // guest memory.
    EXPECT_TRUE(ImageOf(replaced).IsDirty());
}

} // namespace
} // namespace TextureCacheTest
