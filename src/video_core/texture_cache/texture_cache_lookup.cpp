// Image lookup: the memo, the page-table walk, exact matches, render targets
// moved into mips of larger images, and image creation.

#include <atomic>
#include <cstdio>

#include "common/assert.h"
#include "common/log.h"
#include "core/host_imports.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Each xor-shift and each multiply by an odd constant can be undone, so two different keys never
// mix to the same value. Collisions come only from how the key is folded and from the mask that
// cuts the result down to a slot.
u64 Fmix64(u64 k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

// Picks the one slot a request may use. Depth, image type, mips and layers are left out of the
// key, so requests that differ only there share a slot and evict each other. That costs a walk,
// not a wrong answer, because MemoKeyMatches compares those fields in full.
u32 MemoIndex(const ImageInfo& info, TextureCache::BindingType binding, bool strict) {
    const u64 address = info.guest_address;
    const u64 size = info.guest_size;
    const u64 format = static_cast<u64>(info.pixel_format);
    const u64 width = info.width;
    const u64 height = info.height;
    const u64 type = static_cast<u64>(binding);
    const u64 strict_bit = strict ? 1 : 0;
    // The size is cut to 32 bits after its shift, so it stays below the format, which starts at
    // bit 40. Fields may still overlap one another, as the address spans many bits. The mixing
    // spreads them before the low bits are taken.
    const u64 key = (type << 58) ^ height ^ address ^
                    ((format << 40) | static_cast<u32>(size << 17)) ^
                    ((strict_bit << 63) | (width << 24));
    return static_cast<u32>(Fmix64(key) & (TextureCache::kLookupMemoSize - 1));
}

// The GPU wrote the image's newest bytes, and the CPU has changed none of
// them since: they lie in the image alone, not in guest memory.
bool HoldsGpuWrittenBytes(const Image& image) {
    return (image.flags & (kImageDirtyFlags | GpuModified)) == GpuModified;
}

// The slot is chosen by a hash, so landing in it proves nothing and the request has to be compared
// field by field. Strictness and binding count too, because both can change which image a walk
// settles on for the same description.
bool MemoKeyMatches(const TextureCache::LookupMemoEntry& entry, const ImageInfo& info,
                    TextureCache::BindingType binding, bool strict) {
    return entry.address == info.guest_address && entry.size == info.guest_size &&
           entry.width == info.width && entry.height == info.height &&
           entry.depth == info.depth && entry.format == static_cast<u32>(info.pixel_format) &&
           entry.type == static_cast<u64>(info.type) && entry.strict == (strict ? 1 : 0) &&
           entry.binding == static_cast<u32>(binding) && entry.mips == info.mips &&
           entry.layers == info.layers;
}

// The one is widened to 64 bits before the shift, so bits 32 to 63 can be tested as well.
bool HostBit(u32 bit) {
    return Vulkan::HostMask::IsSet(u64{1} << bit);
}

// A value of -1 means the result is the whole image, and both -1 and 0 leave the caller's base as
// it was. For example, mip 2 with slice 0 sets the base level to 2 and does not touch the base
// layer.
void WriteViewBase(ImageViewInfo& view, s32 mip, s32 slice) {
    if (mip > 0) {
        view.range.base_level = static_cast<u32>(mip);
    }
    if (slice > 0) {
        view.range.base_layer = static_cast<u32>(slice);
    }
}

} // namespace

// An entry stored under the current epoch is accepted without looking at its image. Once the epoch
// has moved on, the entry has to prove itself again against the image now in the slot.
bool TextureCache::MemoEntryValid(const LookupMemoEntry& entry) const {
    if (entry.epoch == registration_epoch.load(std::memory_order_acquire)) {
        return true;
    }
    // A whole image stays findable for as long as its slot holds it unchanged.
    if (entry.mip >= 0 || entry.slice >= 0 || !entry.image || !slot_images.IsLive(entry.image)) {
        return false;
    }
    const Image& image = slot_images[entry.image];
    const ImageInfo& info = image.info;
    // The format must be equal here, not just compatible. An entry that answered with a compatible
    // format therefore lasts only as long as its epoch, and then the walk is repeated.
    return (image.flags & Registered) != 0 && info.guest_address == entry.address &&
           info.guest_size == entry.size && info.width == entry.width &&
           info.height == entry.height && info.depth == entry.depth &&
           static_cast<u32>(info.pixel_format) == entry.format;
}

// Tries the memo, then an exact match, then reconciles the overlapping images, and creates an
// image if none of these gives one, so the caller gets an image in every case. The mutex is held
// throughout, because the helpers free, create and mark images. Of the description only the view
// base is written.
Common::SlotId TextureCache::FindImage(ImageDesc& desc, bool strict_format) {
    const ImageInfo& info = desc.info;
    ASSERT(info.guest_address != 0);
    std::scoped_lock lock{mutex};
    lookups.fetch_add(1, std::memory_order_relaxed);

    LookupMemoEntry& memo = lookup_memo[MemoIndex(info, desc.type, strict_format)];
    if (MemoEntryValid(memo) && MemoKeyMatches(memo, info, desc.type, strict_format) &&
        !HostBit(kNoLookupMemoBit)) {
        Image& image = slot_images[memo.image];
        // A memo hit has to refresh this tick just as a walk does. IsSafeToDelete judges age by
        // it, so an image found only through the memo would otherwise look idle and could be freed
        // by a later overlap.
        image.gpu_use_tick = scheduler.CurrentTick();
        TouchImageLocked(image);
        WriteViewBase(desc.view_info, memo.mip, memo.slice);
        return memo.image;
    }

    OverlapList overlaps;
    CollectOverlaps(info.guest_address, info.guest_size, overlaps);

    Resolved result{};
    // An exact match is looked for first because ResolveOverlaps may free or replace the images it
    // visits. With a match in hand, the other overlaps matter only to a render target that may
    // belong in a larger chain.
    const Common::SlotId candidate = FindExactCandidate(desc, strict_format, overlaps);
    if (candidate) {
        result = MoveMipTarget(desc, strict_format, overlaps, candidate);
    } else {
        result = ResolveOverlaps(desc, overlaps);
    }

    // Neither path above guarantees what is checked here: FindExactCandidate ignores mips and
    // layers, and overlap resolution accepts compatible formats. A format mismatch under a strict
    // request only drops the result and leaves that image cached. An image with too few mips, or
    // equal mips and too few layers, is freed. A request for 5 mips that found 1, for instance,
    // frees the image and creates a new one below.
    if (result.image) {
        const Image& found = slot_images[result.image];
        if (strict_format && found.info.pixel_format != info.pixel_format) {
            result = {};
        } else if (found.info.mips < info.mips ||
                   (found.info.mips == info.mips && found.info.layers < info.layers)) {
            FreeImage(result.image);
            LOG_WARNING("Render.Vulkan", "Image overlap resolve failed");
            result = {};
        }
    }
    if (!result.image) {
        result = {CreateImage(info), -1, -1};
    }

    Image& image = slot_images[result.image];
    image.gpu_use_tick = scheduler.CurrentTick();
    TouchImageLocked(image);
    ReportVideoFrame(info, image, result.mip, result.slice);
    WriteViewBase(desc.view_info, result.mip, result.slice);
    // The entry replaces whatever the slot held. Its epoch is read only now, after the frees and
    // creations above, so that a change of epoch made by this very lookup does not age the entry
    // at once.
    memo = {
        .address = info.guest_address,
        .size = info.guest_size,
        .width = info.width,
        .height = info.height,
        .depth = info.depth,
        .format = static_cast<u32>(info.pixel_format),
        .type = static_cast<u64>(info.type),
        .strict = static_cast<u8>(strict_format ? 1 : 0),
        .binding = static_cast<u32>(desc.type),
        .mips = info.mips,
        .layers = info.layers,
        .epoch = registration_epoch.load(std::memory_order_acquire),
        .image = result.image,
        .mip = result.mip,
        .slice = result.slice,
    };
    return result.image;
}

// Lists each image that shares at least one byte with the range, once, in page order. The caller
// must hold the mutex, since the walk uses a flag in the images themselves to spot repeats. An
// empty range returns early, because the last page is computed from end - 1.
void TextureCache::CollectOverlaps(u64 address, u64 size, OverlapList& overlaps) {
    if (size == 0) {
        return;
    }
    const u64 end = address + size;
    // Using end - 1 keeps a range that stops exactly on a page boundary from visiting the page
    // after it.
    const u64 last_page = (end - 1) >> Traits::kPageBits;
    for (u64 page = address >> Traits::kPageBits; page <= last_page; ++page) {
        const Traits::Entry* entry = page_table.Find(page);
        if (entry == nullptr) {
            continue;
        }
        for (const Common::SlotId id : *entry) {
            Image& image = slot_images[id];
            // An image is listed under each page it covers, so a large one turns up many times in
            // the walk. The mark makes this test constant in time, with no search of the list.
            if ((image.flags & ScanMark) != 0) {
                continue;
            }
            const u64 image_begin = image.info.guest_address;
            const u64 image_end = image_begin + image.info.guest_size;
            // Sharing a page is not enough, the bytes must meet. Both ranges are half open: for a
            // request of 0x1000 to 0x2000, an image that begins at 0x2000 is not an overlap.
            if (image_begin < end && address < image_end) {
                image.flags |= ScanMark;
                overlaps.push_back(id);
            }
        }
    }
    // Only listed images were marked, so this clears every mark set above. A mark left behind
    // would hide its image from the next walk.
    for (const Common::SlotId id : overlaps) {
        slot_images[id].flags &= ~ScanMark;
    }
}

// Mips and layers are not compared here, FindImage checks them afterwards. A request of 1x1x1 also
// accepts an image of another type, as a single texel has the same extent in each of them.
Common::SlotId TextureCache::FindExactCandidate(const ImageDesc& desc, bool strict_format,
                                                const OverlapList& overlaps) {
    const ImageInfo& info = desc.info;
    const bool unit = info.width == 1 && info.height == 1 && info.depth == 1;
    Common::SlotId candidate{};
    for (const Common::SlotId id : overlaps) {
        const ImageInfo& cached = slot_images[id].info;
        if (cached.guest_address != info.guest_address || cached.guest_size != info.guest_size ||
            cached.width != info.width || cached.height != info.height ||
            cached.depth != info.depth ||
            !IsVulkanFormatCompatible(cached.pixel_format, info.pixel_format) ||
            (cached.type != info.type && !unit) ||
            (strict_format && cached.pixel_format != info.pixel_format)) {
            continue;
        }
        // The search goes on after a match, so with several matches the last one in the list wins.
        candidate = id;
    }
    return candidate;
}

// Handles a single-mip render target that has an image of its own while its address is also a
// level of a larger cached image. The larger image then becomes the answer, with the mip and slice
// to draw to, and the small image is freed. In all other cases the candidate is returned as a
// whole image.
TextureCache::Resolved TextureCache::MoveMipTarget(const ImageDesc& desc, bool strict_format,
                                                   const OverlapList& overlaps,
                                                   Common::SlotId candidate_id) {
    const ImageInfo& info = desc.info;
    const bool mip_targets = ImageInfo::MipTargetsEnabled();
    const bool tracing = MipTraceEnabled();
    // With tracing on and mip targets off the walk still runs, but it only reports what it finds
    // and moves nothing.
    if (desc.type != BindingType::RenderTarget || info.mips != 1 || (!mip_targets && !tracing)) {
        return {candidate_id, -1, -1};
    }
    for (const Common::SlotId id : overlaps) {
        if (id == candidate_id) {
            continue;
        }
        Image& larger = slot_images[id];
        if (larger.info.mips < 2 || larger.info.guest_address > info.guest_address ||
            !info.IsCompatible(larger.info) ||
            (strict_format && larger.info.pixel_format != info.pixel_format)) {
            continue;
        }
        const s32 mip = info.MipOf(larger.info);
        const s32 slice = mip >= 0 ? info.SliceOf(larger.info, mip) : -1;
        if (mip < 0 || slice < 0) {
            if (tracing) {
                TraceMip("target with an image of its own, not a mip of", info, larger.info, mip,
                         slice);
            }
            continue;
        }
        if (!mip_targets) {
            if (tracing) {
                TraceMip("target with an image of its own, at a mip of", info, larger.info, mip,
                         slice);
            }
            continue;
        }
        Image& candidate = slot_images[candidate_id];
        // This ends the search instead of trying the next overlap, and the target stays in its own
        // image.
        if (IsTinyReadbackImage(candidate) || larger.IsDirty()) {
            break;
        }
        // Contents are copied only if the GPU wrote them and nothing has outdated them since. The
        // copy has to be made before the candidate is freed.
        const bool copy = (candidate.flags & (kImageDirtyFlags | GpuModified)) == GpuModified;
        if (copy) {
            runtime.CopyMip(&candidate, &larger, static_cast<u32>(mip), static_cast<u32>(slice));
        }
        if (candidate.binding_marks.bound_texture || candidate.binding_marks.bound_attachment) {
            candidate.binding_marks.relocated = 1;
        }
        if (tracing) {
            TraceMip(copy ? "target moved (contents copied) into" : "target moved into", info,
                     larger.info, mip, slice);
        }
        FreeImage(candidate_id);
        return {id, mip, slice};
    }
    return {candidate_id, -1, -1};
}

// Folds the overlaps into one result. Each step sees the image found so far as the request, so
// later overlaps are reconciled with that image and not with the original description.
TextureCache::Resolved TextureCache::ResolveOverlaps(const ImageDesc& desc,
                                                     const OverlapList& overlaps) {
    const bool mip_targets = ImageInfo::MipTargetsEnabled();
    Resolved result{};
    for (const Common::SlotId id : overlaps) {
        if (!slot_images.IsLive(id)) {
            // Freed by an earlier step of this walk.
            continue;
        }
        // The description is held by value because the step may create or free images while it
        // still reads it.
        const ImageInfo info = result.image ? slot_images[result.image].info : desc.info;
        const Resolved previous = result;
        const Resolved step = ResolveOverlap(info, desc.type, id, result.image);
        if (!step.image) {
            result.mip = -1;
            result.slice = -1;
            continue;
        }
        result = step;
        // A step that merely hands back the same image reports no position, which would turn a mip
        // view into a view of the base level. With mip targets on, {A, 2, 0} followed by {A, -1,
        // -1} stays {A, 2, 0}. A lost position of 0 needs no such care, since WriteViewBase treats
        // 0 like -1.
        if (mip_targets && previous.image && step.image == previous.image && step.mip < 0 &&
            step.slice < 0 && (previous.mip > 0 || previous.slice > 0)) {
            result.mip = previous.mip;
            result.slice = previous.slice;
            if (MipTraceEnabled()) {
                TraceMip("mip kept over a chance overlap, in", desc.info,
                         slot_images[result.image].info, result.mip, result.slice);
            }
        }
    }
    return result;
}

// Expects the mutex to be held. It only inserts and registers the image; ExpandImage does its own
// refresh, copy and tracking on top.
Common::SlotId TextureCache::CreateImage(const ImageInfo& info) {
    const Common::SlotId id = slot_images.insert(instance, runtime, slot_image_views, info);
    RegisterImage(id);
    return id;
}

// For callers that do not hold the mutex. Code already under it, such as FindImage, uses
// TouchImageLocked.
void TextureCache::TouchImage(const Image& image) {
    // The tick only grows, so an image that carries it was touched in this
    // tick under the mutex, which is all the locked path would do: a draw
    // touches each of its images several times.
    if (image.touched_tick.load(std::memory_order_relaxed) == CurrentTick()) {
        return;
    }
    std::scoped_lock lock{mutex};
    TouchImageLocked(image);
}

void TextureCache::TouchImageLocked(const Image& image) {
    const u64 now = CurrentTick();
    if (image.touched_tick.load(std::memory_order_relaxed) == now) {
        return;
    }
    // The recency fields are the cache's own bookkeeping, changed under its
    // mutex even for a caller holding the image as read-only.
    Image& touched = const_cast<Image&>(image);
    // Relaxed order is enough, because the reader outside the mutex compares this number and
    // reaches no other data through it. The LRU list itself is changed only under the mutex.
    touched.touched_tick.store(now, std::memory_order_relaxed);
    image_lru.Touch(touched.lru_id, now);
}

// On a miss this returns the index of an empty id, so callers have to recognise that value.
u32 TextureCache::FindImageFromRange(u64 addr, u64 size, bool gpu_modified_only) {
    std::scoped_lock lock{mutex};
    return FindImageFromRangeLocked(addr, size, gpu_modified_only).index;
}

// Takes images that overlap the range anywhere, unlike FindImageFromRange, which wants them to
// begin at the address.
std::vector<u32> TextureCache::FindGpuModifiedImages(u64 addr, u64 size) {
    std::scoped_lock lock{mutex};
    OverlapList overlaps;
    CollectOverlaps(addr, size, overlaps);
    std::vector<u32> found;
    for (const Common::SlotId id : overlaps) {
        if (HoldsGpuWrittenBytes(slot_images[id])) {
            found.push_back(id.index);
        }
    }
    return found;
}

// Has to run before the write reaches guest memory. An image the write covers only in part, and
// whose newest bytes are on the GPU alone, is first saved to guest memory, or the next upload
// would lose what lies outside the write.
void TextureCache::WriteBackBeforePartialWrite(u64 address, u64 size) {
    std::scoped_lock lock{mutex};
    OverlapList overlaps;
    CollectOverlaps(address, size, overlaps);
    for (const Common::SlotId id : overlaps) {
        Image& image = slot_images[id];
        // For an image from 0x1000 to 0x3000, a write of 0x1000 bytes at 0x2000 does not cover it,
        // so the image is downloaded. A write of 0x2800 bytes at 0x800 replaces all of it, and
        // there is nothing to save.
        const bool covered = address <= image.info.guest_address &&
                             image.info.guest_address + image.info.guest_size <= address + size;
        if (!covered && HoldsGpuWrittenBytes(image)) {
            DownloadImageMemory(id, true);
        }
        // Its next upload takes every mip, wherever in it the write starts:
        // the write may leave guest bytes that hash as at the last upload,
        // which the draws since then changed.
        InvalidateAlias(image);
        image.flags |= GpuMemoryDirty;
    }
    if (!overlaps.empty()) {
        generation.fetch_add(1, std::memory_order_acq_rel);
    }
}

// Expects the mutex to be held. A lone image that begins at the address is returned whatever its
// size, so one of 0x4000 bytes answers for a range of 0x1000. Only with several does the size
// decide, and if none fits exactly the result is empty.
Common::SlotId TextureCache::FindImageFromRangeLocked(u64 addr, u64 size,
                                                      bool gpu_modified_only) {
    OverlapList overlaps;
    CollectOverlaps(addr, size, overlaps);
    OverlapList candidates;
    for (const Common::SlotId id : overlaps) {
        const Image& image = slot_images[id];
        if (image.info.guest_address != addr) {
            continue;
        }
        if (gpu_modified_only && !HoldsGpuWrittenBytes(image)) {
            continue;
        }
        candidates.push_back(id);
    }
    if (candidates.empty()) {
        return {};
    }
    if (candidates.size() == 1) {
        return candidates.front();
    }
    for (const Common::SlotId id : candidates) {
        if (slot_images[id].info.guest_size == size) {
            return id;
        }
    }
    LOG_WARNING("Render.Vulkan", "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                addr, size);
    return {};
}

// Prints what was asked for and what was found when a request touches the video frame range, where
// a low bound of 0 means no range is set. FindImage calls it only after a walk, so memo hits are
// not reported.
void TextureCache::ReportVideoFrame(const ImageInfo& asked, const Image& result, s32 mip,
                                    s32 slice) {
    const u64 lo = std::atomic_ref<std::uint64_t>{runtime_video_frame_lo}.load(
        std::memory_order_relaxed);
    const u64 hi = std::atomic_ref<std::uint64_t>{runtime_video_frame_hi}.load(
        std::memory_order_relaxed);
    if (lo == 0 || !(asked.guest_address < hi && asked.guest_address + asked.guest_size > lo)) {
        return;
    }
    static std::atomic<u32> reports{0};
    // The counter returns its old value, so 0 to 23 pass and 24 reports are printed in the life of
    // the process. Only requests that touch the range use them up.
    if (reports.fetch_add(1, std::memory_order_relaxed) > 23) {
        return;
    }
    const ImageInfo& got = result.info;
    std::printf("Video frame image: asked %#llx size %llu %ux%u fmt %s tile %u pitch %u; got "
                "%#llx size %llu %ux%u fmt %s tile %u pitch %u%s\n",
                static_cast<unsigned long long>(asked.guest_address),
                static_cast<unsigned long long>(asked.guest_size), asked.width, asked.height,
                vk::to_string(asked.pixel_format).c_str(), static_cast<u32>(asked.tile_mode),
                asked.pitch, static_cast<unsigned long long>(got.guest_address),
                static_cast<unsigned long long>(got.guest_size), got.width, got.height,
                vk::to_string(got.pixel_format).c_str(), static_cast<u32>(got.tile_mode),
                got.pitch, (mip > 0 || slice > 0) ? " (view)" : "");
    std::fflush(stdout);
}

} // namespace VideoCore
