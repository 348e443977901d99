// Registration of images in the page table, their deletion, and the plain
// forms of watching, refreshing and alias bookkeeping that registered images
// need.

#include <algorithm>
#include <memory>

#include "common/assert.h"
#include "common/quarn_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// What an image counts against the image memory total: its guest size
// rounded up to whole KiB.
u64 RoundedSize(u32 guest_size) {
    const u64 size = guest_size;
    return (size & 1023) != 0 ? (size & ~u64{1023}) + 1024 : size;
}

// The 1 MiB pages [first, last] an image is listed in, clipped to the pages
// the table covers; an image of 0 bytes on a page boundary has none.
struct PageSpan {
    u64 first;
    u64 last;
};

PageSpan ImagePages(const ImageInfo& info) {
    constexpr u64 kLastPage = TextureCache::PageTable::kNumPages - 1;
    const u64 first = info.guest_address >> TextureCache::Traits::kPageBits;
    const u64 last = (info.guest_address + info.guest_size - 1) >> TextureCache::Traits::kPageBits;
    return {first, std::min(last, kLastPage)};
}

} // namespace

void TextureCache::RegisterImage(Common::SlotId id) {
    QuarnStats::images_registered.fetch_add(1, std::memory_order_relaxed);
    Image& image = slot_images[id];
    ASSERT_MSG((image.flags & Registered) == 0, "Trying to register an already registered image");
    image.flags |= Registered;
    registration_epoch.fetch_add(1, std::memory_order_acq_rel);

    const u64 rounded = RoundedSize(image.info.guest_size);
    memory_usage += rounded;
    QuarnStats::image_bytes.fetch_add(rounded, std::memory_order_relaxed);
    QuarnStats::images_live.fetch_add(1, std::memory_order_relaxed);

    image.lru_id = image_lru.Insert(id, tick);
    image.touched_tick = tick;

    ScanAliases(id);

    const PageSpan pages = ImagePages(image.info);
    for (u64 page = pages.first; page <= pages.last; ++page) {
        page_table[page].push_back(id);
    }
}

void TextureCache::ScanAliases(Common::SlotId id) {
    Image& image = slot_images[id];
    const Traits::Entry* entry = page_table.Find(image.info.guest_address >> Traits::kPageBits);
    if (entry == nullptr || entry->empty()) {
        return;
    }
    AliasState* state = nullptr;
    bool inserted = false;
    u32 found = 0;
    for (const Common::SlotId other_id : *entry) {
        if (other_id == id) {
            continue;
        }
        Image& other = slot_images[other_id];
        if (other.info.guest_address != image.info.guest_address) {
            continue;
        }
        if (!GetAliasCopyExtent(other.info, image.info) &&
            !GetAliasCopyExtent(image.info, other.info)) {
            continue;
        }
        if (state == nullptr) {
            auto [it, is_new] = alias_states.try_emplace(image.info.guest_address);
            state = &it.value();
            inserted = is_new;
        }
        other.flags |= Aliased;
        ++found;
        const bool writer_gone = !state->writer || !slot_images.IsLive(state->writer) ||
                                 slot_images[state->writer].uid != state->writer_uid;
        if (writer_gone || slot_images[state->writer].alias_write_seq < other.alias_write_seq) {
            state->writer = other_id;
            state->writer_uid = other.uid;
        }
    }
    if (found == 0) {
        return;
    }
    image.flags |= Aliased;
    state->members = (inserted ? found : state->members) + 1;
}

void TextureCache::UnregisterImage(Common::SlotId id) {
    Image& image = slot_images[id];
    ASSERT_MSG((image.flags & Registered) != 0,
               "Trying to unregister an already unregistered image");
    image.flags &= ~Registered;
    registration_epoch.fetch_add(1, std::memory_order_acq_rel);
    image_lru.Free(image.lru_id);
    const u64 rounded = RoundedSize(image.info.guest_size);
    memory_usage -= rounded;
    QuarnStats::image_bytes.fetch_sub(rounded, std::memory_order_relaxed);
    QuarnStats::images_live.fetch_sub(1, std::memory_order_relaxed);

    const PageSpan pages = ImagePages(image.info);
    for (u64 page = pages.first; page <= pages.last; ++page) {
        Traits::Entry* entry = page_table.Find(page);
        if (entry == nullptr) {
            UNREACHABLE_MSG("Unregistering unregistered page={:#x}", page << Traits::kPageBits);
        }
        const auto it = std::find(entry->begin(), entry->end(), id);
        ASSERT_MSG(it != entry->end(), "Unregistering unregistered image in page={:#x}",
                   page << Traits::kPageBits);
        entry->erase(it);
    }
}

void TextureCache::FreeImage(Common::SlotId id) {
    Image& image = slot_images[id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageFree);
    if (image.watch_begin != 0 && image.watch_end != 0) {
        const u64 begin = std::exchange(image.watch_begin, 0);
        const u64 end = std::exchange(image.watch_end, 0);
        if (begin != end) {
            page_manager.UpdatePageWatchers<false, false>(begin, end - begin);
        }
    }
    UnregisterImage(id);
    DeleteImage(id);
}

void TextureCache::DeleteImage(Common::SlotId id) {
    Image& image = slot_images[id];
    if ((image.flags & Aliased) != 0) {
        const auto it = alias_states.find(image.info.guest_address);
        if (it != alias_states.end()) {
            AliasState& state = it.value();
            if (state.writer == id) {
                state.writer = {};
                state.writer_uid = 0;
            }
            if (state.members <= 1) {
                alias_states.erase(it);
            } else {
                --state.members;
            }
        }
    }
    if (KeepHtileClears() && image.info.htile_address != 0) {
        retired_htiles[image.info.htile_address] = {image.info.guest_address, false};
    }
    {
        std::scoped_lock lock{download_mutex};
        download_images.erase(id);
        tiny_readback_images.erase(id);
    }
    // The GPU may still use the image and its views: both go once it has
    // passed the current tick.
    struct Retired {
        std::unique_ptr<Image> image;
        std::vector<ImageView> views;
    };
    auto retired = std::make_shared<Retired>();
    for (Image::BackingImage& backing : image.backings) {
        for (const Common::SlotId view_id : backing.view_ids) {
            retired->views.push_back(std::move(slot_image_views[view_id]));
            slot_image_views.erase(view_id);
        }
    }
    retired->image = std::make_unique<Image>(std::move(image));
    slot_images.erase(id);
    scheduler.DeferOperation([retired = std::move(retired)]() mutable { retired.reset(); });
}

void TextureCache::TrackImage(Common::SlotId id) {
    Image& image = slot_images[id];
    if (image.info.guest_size == 0) {
        return;
    }
    if (image.watch_begin == image.cpu_addr && image.watch_end == image.cpu_addr_end) {
        return;
    }
    if (image.watch_begin != 0 && image.watch_end > image.watch_begin) {
        page_manager.UpdatePageWatchers<false, false>(image.watch_begin,
                                                      image.watch_end - image.watch_begin);
    }
    page_manager.UpdatePageWatchers<true, false>(image.cpu_addr,
                                                 image.cpu_addr_end - image.cpu_addr);
    image.watch_begin = image.cpu_addr;
    image.watch_end = image.cpu_addr_end;
}

void TextureCache::RefreshImage(Image& image) {
    if (!image.IsDirty() || image.info.guest_size == 0) {
        return;
    }
    // Guest bytes go up in their linear layout, one copy per mip.
    const auto [buffer, offset] =
        buffer_cache.ObtainBufferForImage(image.info.guest_address, image.info.guest_size);
    const ImageInfo& info = image.info;
    const vk::ImageAspectFlags aspect = image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil;
    std::vector<vk::BufferImageCopy> copies;
    for (u32 mip = 0; mip < std::min(info.mips, kMaxMips); ++mip) {
        const MipInfo& level = info.mips_layout[mip];
        const u32 depth = info.type == AmdGpu::ImageType::Color3D
                              ? std::max(info.depth >> mip, 1u)
                              : 1u;
        copies.push_back({
            .bufferOffset = offset + level.offset,
            .bufferRowLength = level.pitch,
            .bufferImageHeight = level.height,
            .imageSubresource = {aspect, mip, 0, info.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::max(info.width >> mip, 1u), std::max(info.height >> mip, 1u),
                            depth},
        });
    }
    runtime.UploadImage(&image, buffer, copies);
}

bool TextureCache::IsTinyReadbackImage(const Image& image) {
    const ImageInfo& info = image.info;
    return !info.props.is_tiled && info.height == 1 && info.depth == 1 && info.layers == 1 &&
           info.mips == 1 && info.guest_size != 0 && info.guest_size <= 4096;
}

void TextureCache::QueueTinyReadback(Common::SlotId id) {
    if (!IsTinyReadbackImage(slot_images[id])) {
        return;
    }
    std::scoped_lock lock{download_mutex};
    tiny_readback_images.insert(id);
}

} // namespace VideoCore
