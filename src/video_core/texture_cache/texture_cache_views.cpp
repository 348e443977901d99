// Texture and render-target views, with what binding an image for writing
// records about it.

#include <cstdlib>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

void TextureCache::RegisterReadback(Common::SlotId id, Image& image, bool need_address) {
    // A multisampled image cannot be copied into a buffer, and its samples are
    // not laid out in guest memory as a plain image: it is never read back.
    if (image.info.num_samples > 1) {
        return;
    }
    const bool wide_tiled = image.info.props.is_tiled && image.info.width > 8;
    if (readback_linear && !wide_tiled && (!need_address || image.info.guest_address != 0)) {
        std::scoped_lock lock{download_mutex};
        download_images.insert(id);
        return;
    }
    QueueTinyReadback(id);
}

ImageView& TextureCache::FindTexture(Common::SlotId id, const ImageDesc& desc, ViewMemo* memo,
                                     bool update) {
    // One hold of the cache mutex, as the depth target lookup takes it: the
    // image's flags change under it on the threads that report CPU writes,
    // and the slot vectors are read only under it.
    std::scoped_lock lock{mutex};
    Image& image = slot_images[id];
    const bool storage = desc.type == BindingType::Storage;
    if (storage) {
        image.flags |= GpuModified;
        RegisterReadback(id, image, true);
    }
    if (update) {
        UpdateImageUnderLock(id);
    }
    if (storage) {
        PublishAliasWriteLocked(id);
    }
    if (memo == nullptr || Vulkan::HostMask::IsSet(u64{1} << kNoViewMemoBit)) {
        return image.FindView(desc.view_info, true);
    }
    if (memo->image == id && memo->backing == image.backing && memo->view) {
        return slot_image_views[memo->view];
    }
    ImageView& view = image.FindView(desc.view_info, true);
    const Image::BackingImage& backing = *image.backing;
    Common::SlotId view_id = backing.view_ids.back();
    if (backing.last_view_index < backing.view_ids.size() &&
        &slot_image_views[backing.view_ids[backing.last_view_index]] == &view) {
        view_id = backing.view_ids[backing.last_view_index];
    }
    *memo = {id, image.backing, view_id};
    return view;
}

ImageView& TextureCache::FindRenderTarget(Common::SlotId id, const ImageDesc& desc) {
    std::scoped_lock lock{mutex};
    Image& image = slot_images[id];
    image.flags |= GpuModified;
    RegisterReadback(id, image, false);
    image.usage.render_target = 1;
    UpdateImageUnderLock(id);
    PublishAliasWriteLocked(id);
    if (desc.info.cmask_address != 0) {
        RecordMeta(desc.info.cmask_address, MetaType::CMask);
        image.info.cmask_address = desc.info.cmask_address;
    }
    if (desc.info.fmask_address != 0) {
        RecordMeta(desc.info.fmask_address, MetaType::FMask);
        image.info.fmask_address = desc.info.fmask_address;
    }
    return image.FindView(desc.view_info, false);
}

void TextureCache::RecordMeta(u64 address, MetaType type) {
    std::unique_lock lock{surface_metas_mutex};
    surface_metas.try_emplace(address, MetaDataInfo{static_cast<u32>(type), 0xFFFFFFFFu});
}

bool TextureCache::KeepHtileClears() {
    static const bool keep = [] {
        const char* value = std::getenv("QUARN_HTILE_KEEP_CLEARS");
        return value != nullptr && value[0] == '1';
    }();
    return keep;
}

bool TextureCache::ClearRetiredMeta(u64 address) {
    // The records are written by image deletion under the cache mutex.
    std::scoped_lock lock{mutex};
    if (retired_htiles.empty()) {
        return false;
    }
    const auto it = retired_htiles.find(address);
    if (it == retired_htiles.end()) {
        return false;
    }
    it.value().cleared = true;
    return true;
}

void TextureCache::RetireHtile(u64 htile_address, u64 depth_address) {
    std::scoped_lock lock{mutex};
    retired_htiles[htile_address] = {depth_address, false};
}

std::optional<TextureCache::RetiredHtile> TextureCache::FindRetiredHtile(u64 htile_address) {
    std::scoped_lock lock{mutex};
    const auto it = retired_htiles.find(htile_address);
    if (it == retired_htiles.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<TextureCache::MetaDataInfo> TextureCache::FindMetaRecord(u64 address) {
    std::shared_lock lock{surface_metas_mutex};
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return std::nullopt;
    }
    return it->second;
}

void TextureCache::ClearMetaSlice(u64 address, u32 slice) {
    std::unique_lock lock{surface_metas_mutex};
    const auto it = surface_metas.find(address);
    if (it != surface_metas.end()) {
        it.value().clear_mask &= ~(1u << (slice % 32));
    }
}

bool TextureCache::MarkMetaCleared(u64 address) {
    std::unique_lock lock{surface_metas_mutex};
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return false;
    }
    it.value().clear_mask = 0xFFFFFFFFu;
    return true;
}

} // namespace VideoCore
