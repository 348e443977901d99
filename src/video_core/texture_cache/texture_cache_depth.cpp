// Depth targets: HTILE records, the image at the stencil address, and the
// reconciliation of depth and colour uses of one memory.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Lines printed for HTILE clears kept from a freed depth image.
constexpr u32 kKeptClearLines = 8;
// Counts every kept clear, including those not printed. Relaxed order is enough because no other
// data depends on the counter.
std::atomic<u32> kept_clear_lines{0};

} // namespace

// The image is updated before its HTILE and stencil addresses are recorded, and the view is looked
// up last. The slot is indexed again at the end because the stencil step may have added an image
// to the slot vector.
ImageView& TextureCache::FindDepthTarget(Common::SlotId id, const ImageDesc& desc) {
    // One hold of the cache mutex: the stencil step registers images and
    // changes the page table and the LRU, which lookups on other threads
    // change under it, and the slot vector is read only under it.
    std::scoped_lock lock{mutex};
    Image& image = slot_images[id];
    image.flags |= GpuModified;
    image.usage.depth_target = 1;
    UpdateImageLocked(id);
    if (desc.info.htile_address != 0) {
        RecordHtile(slot_images[id], desc.info.htile_address);
    }
    if (desc.info.stencil_address != 0) {
        FindStencilImage(id, desc);
    }
    return slot_images[id].FindView(desc.view_info, false);
}

// Registers the HTILE surface with the image's own clear mask, or with all bits set if a retired
// record shows that the same depth address was cleared after its image was freed.
void TextureCache::RecordHtile(Image& image, u64 htile_address) {
    u32 clear_mask = image.info.htile_clear_mask;
    // DeleteImage leaves these records behind when it drops a depth image that had HTILE.
    const auto retired = retired_htiles.find(htile_address);
    if (retired != retired_htiles.end()) {
        // The result is taken before the erase, which destroys the record. A record is used up on
        // the first lookup whether it matches or not.
        const bool matches =
            retired->second.cleared && retired->second.depth_address == image.info.guest_address;
        retired_htiles.erase(retired);
        bool recorded = false;
        if (matches) {
            // The shared hold ends with this block, before the exclusive one below is taken;
            // holding both on one thread would deadlock.
            std::shared_lock meta_lock{surface_metas_mutex};
            recorded = surface_metas.contains(htile_address);
        }
        if (matches && !recorded) {
            clear_mask = 0xFFFFFFFFu;
            // fetch_add returns the count before this call, so values 0 to 7 print and the ninth
            // clear is silent.
            if (kept_clear_lines.fetch_add(1, std::memory_order_relaxed) < kKeptClearLines) {
                const std::string format = vk::to_string(image.info.pixel_format);
                std::printf("GPU: HTILE clear kept for depth %s %ux%u at %#llx (HTILE %#llx; the "
                            "depth image was freed when its memory was reused; "
                            "QUARN_HTILE_KEEP_CLEARS)\n",
                            format.c_str(), image.info.width, image.info.height,
                            static_cast<unsigned long long>(image.info.guest_address),
                            static_cast<unsigned long long>(htile_address));
                std::fflush(stdout);
            }
        }
    }
    {
        std::unique_lock meta_lock{surface_metas_mutex};
        // try_emplace leaves an existing entry and its mask untouched, so binding the same target
        // again does not undo a recorded state.
        surface_metas.try_emplace(htile_address,
                                  MetaDataInfo{static_cast<u32>(MetaType::HTile), clear_mask});
    }
    // DeleteImage reads this address to erase the surface entry and to leave the retired record.
    image.info.htile_address = htile_address;
}

// Links the image at the stencil address to its depth image, creating a placeholder if there is
// none. It relies on the caller's hold of the cache mutex.
void TextureCache::FindStencilImage(Common::SlotId depth_id, const ImageDesc& desc) {
    const u64 address = desc.info.stencil_address;
    OverlapList overlaps;
    CollectOverlaps(address, desc.info.stencil_size, overlaps);
    Common::SlotId stencil_id{};
    // There is no early exit, so the last match wins. The undefined format is accepted because
    // placeholders made below have 0 bits per element and would fail the test for 8; without it
    // each call would create another.
    for (const Common::SlotId other_id : overlaps) {
        const Image& other = slot_images[other_id];
        if (other_id != depth_id && other.info.guest_address == address &&
            (other.info.num_bits == 8 || other.info.pixel_format == vk::Format::eUndefined)) {
            stencil_id = other_id;
        }
    }
    if (!stencil_id) {
        ImageInfo info{};
        info.htile_clear_mask = 0xFFFFFFFFu;
        info.pixel_format = vk::Format::eUndefined;
        info.mips = 1;
        info.layers = 1;
        info.width = desc.info.width;
        info.height = desc.info.height;
        info.depth = desc.info.depth;
        info.num_bits = 0;
        info.num_samples = 1;
        info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        info.array_mode = AmdGpu::ArrayMode::ArrayLinearAligned;
        info.guest_address = address;
        info.guest_size = desc.info.stencil_size;
        stencil_id = CreateImage(info);
    }
    // This reference is taken only now because CreateImage may have added to the slot vector.
    Image& stencil = slot_images[stencil_id];
    TouchImageLocked(stencil);
    stencil.depth_owner = depth_id;
    // The unique id goes with the slot so that a later reader can tell this depth image from
    // another one in the same slot.
    stencil.depth_owner_uid = slot_images[depth_id].uid;
}

// Returns a null id if neither side is depth, the cached id if that image can serve the request,
// or the id of a replacement, in which case the cached image has been freed and its id must not be
// used again.
Common::SlotId TextureCache::ResolveDepthOverlap(const ImageInfo& info, BindingType binding,
                                                 Common::SlotId cached_id) {
    Image& cached = slot_images[cached_id];
    const ImageInfo& old = cached.info;
    if (!old.props.is_depth && !info.props.is_depth) {
        return {};
    }
    // Mips decide first and layers count only when mips are equal. A cached image with 5 mips and
    // 1 layer is therefore not too small for a request of 1 mip and 6 layers.
    const bool too_small =
        old.mips < info.mips || (old.mips == info.mips && old.layers < info.layers);
    bool replace = too_small;
    switch (binding) {
    case BindingType::Texture:
        // A cached depth image can be sampled through a colour description, so only the opposite
        // case forces a replacement.
        replace = too_small || (info.props.is_depth && !old.props.is_depth);
        break;
    case BindingType::Storage:
        replace = too_small || old.props.is_depth;
        break;
    case BindingType::RenderTarget:
        // A colour attachment is never looked up with a depth description.
        ASSERT(!info.props.is_depth);
        replace = too_small || old.props.is_depth;
        break;
    case BindingType::DepthTarget:
        // Depth attachments need the closest match: a difference in stencil presence or bit count
        // is enough to replace the image.
        replace = !old.props.is_depth || too_small ||
                  old.props.has_stencil != info.props.has_stencil || old.num_bits != info.num_bits;
        break;
    case BindingType::VideoOut:
    default:
        break;
    }
    if (!replace) {
        return cached_id;
    }

    // The replacement keeps the larger subresource range. If a cached image with 5 mips is
    // replaced for a request of 1, the new one still has 5.
    ImageInfo merged = info;
    if (old.mips > info.mips || (old.mips == info.mips && old.layers > info.layers)) {
        merged.mips = old.mips;
        merged.layers = old.layers;
    }
    // The size depends on the counts just changed, so it is recomputed before the image is created
    // from them.
    merged.UpdateSize();
    const Common::SlotId new_id = CreateImage(merged);
    Image& replacement = slot_images[new_id];
    Image& source = slot_images[cached_id];
    replacement.usage = source.usage;
    // RecordHtile uses this mask when it adds a surface entry, so the replacement starts with no
    // clear bits unless a retired clear applies.
    replacement.info.htile_clear_mask = 0;
    // The copy has to run while the cached image still exists. On success the dirty bits are
    // dropped so that guest memory does not overwrite the result.
    if (runtime.CopyColorAndDepth(&source, &replacement)) {
        replacement.flags &= ~kImageDirtyFlags;
    }
    // Without a copy the dirty bits stay, so guest memory is uploaded.
    FreeImage(cached_id);
    return new_id;
}

} // namespace VideoCore
