// Keeping cached images honest with guest memory: write watches over the
// pages an image covers, the memory reports that turn writes into image
// state, and the refresh that uploads what is stale.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_set.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "shim/quarn_prompts.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

// Raised by UnmapMemory around its FreeImage calls. Being thread_local, it tells an unmap apart
// from other frees on the same thread without touching threads that free images meanwhile.
thread_local bool unmapping_images = false;

namespace {

constexpr u64 kWatchPageSize = 0x1000;

// Clearing the low twelve bits works because the page size is a power of two: 0x5234 becomes
// 0x5000.
constexpr u64 AlignDown(u64 value) {
    return value & ~(kWatchPageSize - 1);
}
// An aligned value stays as it is, 0x6000 for 0x6000, while 0x5001 becomes 0x6000.
constexpr u64 AlignUp(u64 value) {
    return AlignDown(value + kWatchPageSize - 1);
}

// The guest address is used directly as a host pointer, so the whole range must be mapped and
// readable when this runs.
u64 HashGuest(u64 address, u64 size) {
    return XXH3_64bits(reinterpret_cast<const void*>(address), size);
}

} // namespace

// Brings the write watch up to the image's full range by adding just the missing part. The watched
// range is [watch_begin, watch_end), and a zero in either field means that nothing is watched.
// Unregistered images and those without guest bytes are left alone.
void TextureCache::TrackImage(Common::SlotId id) {
    Image& image = slot_images[id];
    if ((image.flags & Registered) == 0 || image.info.guest_size == 0) {
        return;
    }
    if (image.watch_begin == image.cpu_addr && image.watch_end == image.cpu_addr_end) {
        return;
    }
    if (image.watch_begin == 0 || image.watch_end == 0) {
        image.watch_begin = image.cpu_addr;
        image.watch_end = image.cpu_addr_end;
        page_manager.UpdatePageWatchers<true, false>(image.cpu_addr,
                                                     image.cpu_addr_end - image.cpu_addr);
        return;
    }
    // A partial watch is left behind by UntrackImageHead or UntrackImageTail. Either end may be
    // missing, or both, so the two checks are independent.
    if (image.cpu_addr < image.watch_begin) {
        TrackImageHead(id);
    }
    if (image.watch_end < image.cpu_addr_end) {
        TrackImageTail(id);
    }
}

// Extends an existing watch down to the image start. It needs a watch that begins above cpu_addr;
// with watch_begin at zero the assertion fires, which is why TrackImage handles the unwatched case
// itself.
void TextureCache::TrackImageHead(Common::SlotId id) {
    Image& image = slot_images[id];
    if ((image.flags & Registered) == 0 || image.watch_begin == image.cpu_addr) {
        return;
    }
    ASSERT_MSG(image.watch_begin > image.cpu_addr, "Watched start {:#x} below image {:#x}",
               image.watch_begin, image.cpu_addr);
    // The request stops at the old watch_begin, so the part this image already watches is not
    // asked for twice. The field moves after the call because the size is computed from its old
    // value.
    page_manager.UpdatePageWatchers<true, false>(image.cpu_addr,
                                                 image.watch_begin - image.cpu_addr);
    image.watch_begin = image.cpu_addr;
}

// Counterpart of TrackImageHead for the upper end: it watches from the old watch_end to the image
// end, and requires that a watch exists.
void TextureCache::TrackImageTail(Common::SlotId id) {
    Image& image = slot_images[id];
    if ((image.flags & Registered) == 0 || image.watch_end == image.cpu_addr_end) {
        return;
    }
    ASSERT_MSG(image.watch_end != 0 && image.watch_end < image.cpu_addr_end,
               "Watched end {:#x} unlike image end {:#x}", image.watch_end, image.cpu_addr_end);
    page_manager.UpdatePageWatchers<true, false>(image.watch_end,
                                                 image.cpu_addr_end - image.watch_end);
    image.watch_end = image.cpu_addr_end;
}

// Drops whatever part of the image is still watched, which may be less than its full range. A
// second call finds the zeros and does nothing.
void TextureCache::UntrackImage(Common::SlotId id) {
    Image& image = slot_images[id];
    if (image.watch_begin == 0 || image.watch_end == 0) {
        return;
    }
    const u64 begin = std::exchange(image.watch_begin, 0);
    const u64 end = std::exchange(image.watch_end, 0);
    if (begin != end) {
        page_manager.UpdatePageWatchers<false, false>(begin, end - begin);
    }
}

// Gives up the watch on the image's first page and keeps the rest. It does nothing if there is no
// watch or if the head has already been dropped.
void TextureCache::UntrackImageHead(Common::SlotId id) {
    Image& image = slot_images[id];
    if (image.watch_begin == 0 || image.watch_end == 0 || image.watch_begin > image.cpu_addr) {
        return;
    }
    // The added one makes a page-aligned start move on by a whole page: 0x5000 and 0x5800 both
    // give 0x6000. Without it an aligned start would yield an empty range.
    const u64 new_begin = AlignUp(image.cpu_addr + 1);
    // Nothing would stay watched, for example when the image covers 0x5800 to 0x6400 and its tail
    // was dropped before, leaving watch_end at 0x6000. Later writes would then go unnoticed, so
    // the image becomes maybe dirty and RefreshImage has to look at it.
    if (new_begin >= image.watch_end) {
        SeedProbe(image);
        image.flags |= MaybeCpuDirty;
        image.watch_begin = 0;
        image.watch_end = 0;
    } else {
        image.watch_begin = new_begin;
    }
    page_manager.UpdatePageWatchers<false, false>(image.cpu_addr, new_begin - image.cpu_addr);
}

// Gives up the watch on the image's last page and keeps the pages below it, unless the tail has
// already been dropped.
void TextureCache::UntrackImageTail(Common::SlotId id) {
    Image& image = slot_images[id];
    if (image.watch_begin == 0 || image.watch_end == 0 || image.watch_end < image.cpu_addr_end) {
        return;
    }
    // An image from 0x3000 to 0x5080 gives 0x5000: the watch shrinks to 0x3000 to 0x5000 and the
    // last 0x80 bytes are released. If new_end reaches watch_begin, no watch is left and the image
    // turns maybe dirty, as in UntrackImageHead.
    const u64 new_end = AlignDown(image.cpu_addr_end);
    if (new_end <= image.watch_begin) {
        SeedProbe(image);
        image.flags |= MaybeCpuDirty;
        image.watch_begin = 0;
        image.watch_end = 0;
    } else {
        image.watch_end = new_end;
    }
    page_manager.UpdatePageWatchers<false, false>(new_end, image.cpu_addr_end - new_end);
}

// Number of bytes RefreshImage hashes to test a maybe dirty image: at most 8 x 8 elements' worth,
// capped at the guest size so the hash stays inside the image. A 32-bit image of 8 x 8 texels or
// more gives 4 * 8 * 8 = 256 bytes.
u64 TextureCache::ProbeSize(const ImageInfo& info) {
    u32 width = std::min(info.width, 8u);
    u32 height = std::min(info.height, 8u);
    // Block formats are counted in 4 x 4 blocks, rounded up: 8 x 8 texels are 2 x 2 blocks, so
    // 64-bit blocks give 8 * 2 * 2 = 32 bytes.
    if (info.props.is_block) {
        width = (width + 3) / 4;
        height = (height + 3) / 4;
    }
    return std::min<u64>(u64{info.num_bits / 8} * width * height, info.guest_size);
}

void TextureCache::SeedProbe(Image& image) {
    // Zero stands for "no hash taken yet"; a hash already stored is kept.
    if (image.probe_hash == 0) {
        image.probe_hash = HashGuest(image.info.guest_address, image.info.guest_size);
    }
}

void TextureCache::MarkAsMaybeDirty(Common::SlotId id, Image& image) {
    SeedProbe(image);
    image.flags |= MaybeCpuDirty;
    UntrackImage(id);
}

// Handles a CPU write. The lookup is widened to whole pages because watches work per page, so
// images that merely share a page with the write are found too. What happens to each image depends
// on how it lies against the written bytes and pages.
void TextureCache::InvalidateMemory(u64 address, u64 size) {
    std::scoped_lock lock{mutex};
    const u64 end = address + size;
    const u64 pages_begin = AlignDown(address);
    const u64 pages_end = AlignUp(end);
    OverlapList images;
    CollectOverlaps(pages_begin, pages_end - pages_begin, images);
    if (!images.empty()) {
        generation.fetch_add(1, std::memory_order_acq_rel);
    }
    for (const Common::SlotId id : images) {
        Image& image = slot_images[id];
        const u64 image_begin = image.cpu_addr;
        const u64 image_end = image.cpu_addr_end;
        // The write touches the image's own bytes, so its content is known to be stale. Both
        // ranges are half open: an image that ends exactly at the write address does not count.
        if (image_begin < end && address < image_end) {
            InvalidateAlias(image);
            image.flags |= CpuDirty;
            UntrackImage(id);
        } else if (image_end > pages_end) {
            // The image starts after the written bytes and runs past the last written page. For a
            // write to 0x5100..0x5110 and an image from 0x5800 to 0x9000, the watch on the first
            // page goes and 0x6000 to 0x9000 stays watched.
            UntrackImageHead(id);
        } else if (image_begin >= pages_begin) {
            // The image lies wholly inside the written pages but outside the written bytes, such
            // as 0x5800 to 0x5c00 beside a write to 0x5100..0x5110. No page would remain to watch,
            // so a later probe has to decide.
            MarkAsMaybeDirty(id, image);
        } else {
            // What is left are images that begin below the written pages and end before the
            // written bytes; they lose just their last page's watch.
            UntrackImageTail(id);
        }
    }
}

void TextureCache::InvalidateMemoryFromGPU(u64 address, u64 size) {
    ResolveReadbacks(address, size, true, ReadbackSource::GpuPartialWrite);
    std::scoped_lock lock{mutex};
    OverlapList images;
    CollectOverlaps(address, size, images);
    for (const Common::SlotId id : images) {
        Image& image = slot_images[id];
        // Images that overlap the write but start at another address are passed over. Those marked
        // keep their write watches, since the CPU wrote nothing.
        if (image.info.guest_address != address) {
            continue;
        }
        InvalidateAlias(image);
        image.flags |= GpuMemoryDirty;
        generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

void TextureCache::UnmapMemory(u64 address, u64 size) {
    // Pending readbacks over the range are dropped before the images go:
    // nothing may land in memory that is going away.
    CancelReadbacks(address, size);
    std::scoped_lock lock{mutex};
    OverlapList images;
    CollectOverlaps(address, size, images);
    unmapping_images = true;
    for (const Common::SlotId id : images) {
        FreeImage(id);
    }
    unmapping_images = false;
}

// Marks registered images as CPU dirty so that their next refresh reads guest memory again, and
// returns how many were marked.
size_t TextureCache::DebugInvalidateAll() {
    std::scoped_lock lock{mutex};
    size_t marked = 0;
    for (auto it = slot_images.begin(); it != slot_images.end(); ++it) {
        Image& image = *it;
        // One comparison tests two conditions: Registered must be set and GpuModified clear.
        // Images the GPU has written are skipped.
        if ((image.flags & (Registered | GpuModified)) != Registered) {
            continue;
        }
        InvalidateAlias(image);
        image.flags |= CpuDirty;
        UntrackImage(it.Id());
        ++marked;
    }
    if (marked != 0) {
        generation.fetch_add(1, std::memory_order_acq_rel);
    }
    return marked;
}

// Uploads a stale image from guest memory. Cheap exits come first, then the probe for maybe dirty
// images, then a per-mip choice of what to copy, and last the replacement picture or the guest
// bytes. A multisampled image returns at once with its dirty flags untouched.
void TextureCache::RefreshImage(Image& image) {
    const ImageInfo& info = image.info;
    if (!image.IsDirty() || info.num_samples > 1) {
        return;
    }
    if (info.props.stencil_only) {
        // Its stencil lives on the GPU and it has no depth memory to take.
        image.flags &= ~kImageDirtyFlags;
        return;
    }
    if (info.guest_size == 0) {
        // Nothing in guest memory to take: the image keeps what it holds.
        if (warned_empty_formats.insert(static_cast<u32>(info.pixel_format)).second) {
            LOG_WARNING("Render.Vulkan", "Image of format {} at {:#x} has no guest bytes; "
                        "not uploaded",
                        vk::to_string(info.pixel_format), info.guest_address);
        }
        image.flags &= ~kImageDirtyFlags;
        return;
    }
    // Has to come before the hashes and the upload, which read this same guest range.
    ResolveReadbacks(info.guest_address, info.guest_size, true, ReadbackSource::ImageRefresh);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = QuarnStats::enabled ? Clock::now() : Clock::time_point{};
    struct RefreshTimer {
        Clock::time_point start;
        // Running in a destructor, the time is added on whichever return below is taken.
        ~RefreshTimer() {
            if (QuarnStats::enabled) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
                QuarnStats::t_refresh.fetch_add(static_cast<u64>(elapsed.count()),
                                                std::memory_order_relaxed);
            }
        }
    } timer{start};

    // An image that is only maybe dirty shares a page with a CPU write that
    // missed its bytes: its first rows stand for it, so that a write beside a
    // large image costs a tiny hash rather than one over all its memory.
    if ((image.flags & (MaybeCpuDirty | CpuDirty)) == MaybeCpuDirty) {
        const u64 probe = HashGuest(info.guest_address, ProbeSize(info));
        if (probe == image.probe_hash) {
            image.flags &= ~(MaybeCpuDirty | CpuDirty);
            return;
        }
        image.probe_hash = probe;
    }

    // Counts the full guest size before mips are filtered, so it also includes refreshes that end
    // up copying fewer mips or none.
    QuarnStats::image_upload_bytes.fetch_add(info.guest_size, std::memory_order_relaxed);

    // For an image the GPU has written, with no GPU write to its guest memory reported, mips whose
    // guest bytes hash as before are left out. Uploading them would replace newer GPU content with
    // old guest data.
    const bool hash_mips = (image.flags & (GpuModified | GpuMemoryDirty)) == GpuModified;
    // A Vulkan buffer copy region may name just one of the depth and stencil aspects, so stencil
    // is taken out.
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    const u32 mips = std::min(info.mips, kMaxMips);
    if (image.mip_hashes.size() < mips) {
        image.mip_hashes.resize(mips, 0);
    }
    boost::container::small_vector<vk::BufferImageCopy, 14> copies;
    for (u32 mip = 0; mip < mips; ++mip) {
        const MipInfo& level = info.mips_layout[mip];
        if (hash_mips) {
            const u64 hash = HashGuest(info.guest_address + level.offset, level.size);
            if (hash == image.mip_hashes[mip]) {
                continue;
            }
            image.mip_hashes[mip] = hash;
        }
        // Mip sizes halve and stop at one texel: a width of 100 gives 12 at mip 3, and at mip 7
        // the shift gives 0, raised to 1.
        u32 width = std::max(info.width >> mip, 1u);
        // Vulkan requires a nonzero buffer row length to be at least the copied width. A pitch of
        // zero means tightly packed rows and sets no bound. The height below follows the same
        // rule.
        if (level.pitch != 0) {
            width = std::min(width, level.pitch);
        }
        u32 height = std::max(info.height >> mip, 1u);
        if (level.height != 0) {
            height = std::min(height, level.height);
        }
        const u32 depth = info.props.is_volume ? std::max(info.depth >> mip, 1u) : 1u;
        copies.push_back({
            .bufferOffset = level.offset,
            .bufferRowLength = level.pitch,
            .bufferImageHeight = level.height,
            .imageSubresource = {aspect, mip, 0, info.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {width, height, depth},
        });
    }
    if (copies.empty()) {
        image.flags &= ~kImageDirtyFlags;
        return;
    }
    // Vulkan does not allow buffer-to-image copies inside a render pass.
    scheduler.EndRendering();
    if (UploadPromptReplacement(image, {copies.data(), copies.size()})) {
        return;
    }

    const auto [guest_buffer, guest_offset] =
        buffer_cache.ObtainBufferForImage(info.guest_address, info.guest_size);
    // Tiled guest layouts become linear texels first; linear ones go up as
    // they are.
    const auto [buffer, offset] = Tiles().DetileImage(guest_buffer, guest_offset, info);
    // Until here the offsets count from the image's first byte; they now become offsets into the
    // buffer that holds the linear data.
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += offset;
    }
    runtime.UploadImage(&image, buffer, {copies.data(), copies.size()});
}

// A recognised button image goes up from its replacement picture instead of
// guest memory: a 512 x 512 image of 32-bit texels and one mip, or a BC1
// image between 64 and 512 texels on each side, never rendered to, one
// layer. A picture with fewer mips than the image is not used.
bool TextureCache::UploadPromptReplacement(Image& image,
                                           std::span<vk::BufferImageCopy> copies) {
    const ImageInfo& info = image.info;
    if ((image.flags & GpuModified) != 0 || info.layers != 1) {
        return false;
    }
    const bool bc1 = info.pixel_format == vk::Format::eBc1RgbaUnormBlock ||
                     info.pixel_format == vk::Format::eBc1RgbaSrgbBlock;
    const bool square = info.width == 512 && info.height == 512 && info.mips == 1 &&
                        info.num_bits == 32;
    const bool bc1_sized = bc1 && info.width >= 64 && info.width <= 512 && info.height >= 64 &&
                           info.height <= 512;
    if (!square && !bc1_sized) {
        return false;
    }
    const auto picture = QuarnPrompts::Replacement(
        info.guest_address, info.guest_size, info.mips_layout[0].size, info.width, info.height,
        info.mips, bc1, static_cast<u32>(info.tile_mode));
    // One record per mip is required because the loop below indexes picture->mips by mip level.
    // All refusals come before the copies are altered, so the caller can go on with guest memory
    // after a false.
    if (picture == nullptr || picture->mips.size() < info.mips || picture->data.empty()) {
        return false;
    }
    const Vulkan::StagingBufferRef staging = runtime.Staging().Request(
        picture->data.size(), MemoryType::HostUncached, 16);
    std::memcpy(staging.mapped, picture->data.data(), picture->data.size());
    staging.Flush();
    // Only the buffer side of a copy is replaced; its extent and subresource still come from the
    // image.
    for (vk::BufferImageCopy& copy : copies) {
        const QuarnPrompts::Texels::Mip& record = picture->mips[copy.imageSubresource.mipLevel];
        copy.bufferOffset = staging.offset + record.offset;
        copy.bufferRowLength = record.row_length;
        copy.bufferImageHeight = record.height;
    }
    runtime.UploadImage(&image, AsBuffer(staging.buffer), copies);
    image.flags &= ~kImageDirtyFlags;
    return true;
}

} // namespace VideoCore
