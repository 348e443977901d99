// Registration of images in the page table, their deletion, and the plain
// forms of alias bookkeeping that registered images need.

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
    // Widened first so that rounding a size close to 4 GiB cannot wrap. A size of 1024 stays 1024,
    // while 1025 becomes 2048.
    const u64 size = guest_size;
    return (size & 1023) != 0 ? (size & ~u64{1023}) + 1024 : size;
}

// The 1 MiB pages [first, last] an image is listed in, clipped to the pages
// the table covers; an image of 0 bytes on a page boundary has none.
struct PageSpan {
    u64 first;
    u64 last;
};

// An image at 0x1FF000 of 0x2000 bytes ends at 0x200FFF and spans pages 1 and 2. Registering and
// unregistering both derive their pages from here, so the address and size must not change in
// between.
PageSpan ImagePages(const ImageInfo& info) {
    constexpr u64 kLastPage = TextureCache::PageTable::kNumPages - 1;
    const u64 first = info.guest_address >> TextureCache::Traits::kPageBits;
    // Subtracting one gives the last byte, so an image that ends exactly on a page boundary is not
    // listed in the page after it.
    const u64 last = (info.guest_address + info.guest_size - 1) >> TextureCache::Traits::kPageBits;
    return {first, std::min(last, kLastPage)};
}

} // namespace

// Makes an image findable by address and counts it in the totals. UnregisterImage undoes the flag,
// the memory total, the LRU entry and the page lists.
void TextureCache::RegisterImage(Common::SlotId id) {
    QuarnStats::images_registered.fetch_add(1, std::memory_order_relaxed);
    Image& image = slot_images[id];
    ASSERT_MSG((image.flags & Registered) == 0, "Trying to register an already registered image");
    image.flags |= Registered;
    registration_epoch.fetch_add(1, std::memory_order_acq_rel);
    generation.fetch_add(1, std::memory_order_acq_rel);

    const u64 rounded = RoundedSize(image.info.guest_size);
    memory_usage += rounded;
    QuarnStats::image_bytes.fetch_add(rounded, std::memory_order_relaxed);
    QuarnStats::images_live.fetch_add(1, std::memory_order_relaxed);

    const u64 now = CurrentTick();
    // The LRU handle is kept in the image because UnregisterImage needs it to free the entry.
    image.lru_id = image_lru.Insert(id, now);
    image.touched_tick.store(now, std::memory_order_relaxed);

    ScanAliases(id);

    const PageSpan pages = ImagePages(image.info);
    for (u64 page = pages.first; page <= pages.last; ++page) {
        page_table[page].push_back(id);
    }
}

// Links an image with registered images that start at the same address and can be copied to or
// from it. Looking at the page of the first byte is enough, since images sharing a start address
// are all listed there.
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
        // A copy in one direction is enough to count as an alias.
        if (!GetAliasCopyExtent(other.info, image.info) &&
            !GetAliasCopyExtent(image.info, other.info)) {
            continue;
        }
        // The state is created only when the first real alias turns up, so addresses with a single
        // image get none.
        if (state == nullptr) {
            auto [it, is_new] = alias_states.try_emplace(image.info.guest_address);
            state = &it.value();
            inserted = is_new;
        }
        other.flags |= Aliased;
        ++found;
        // The stored writer is unusable when none is set, when its slot is empty, or when the uid
        // shows that the slot now holds another image.
        const bool writer_gone = !state->writer || !slot_images.IsLive(state->writer) ||
                                 slot_images[state->writer].uid != state->writer_uid;
        // The first test also guards the slot access in the second. With no writer and write
        // sequences 3, 7 and 5, the first image is taken, the second replaces it and the third
        // does not.
        if (writer_gone || slot_images[state->writer].alias_write_seq < other.alias_write_seq) {
            state->writer = other_id;
            state->writer_uid = other.uid;
        }
    }
    if (found == 0) {
        return;
    }
    image.flags |= Aliased;
    // A new state counts the aliases found plus this image, so two others give 3. An existing
    // state already counts the others and grows by one.
    state->members = (inserted ? found : state->members) + 1;
}

void TextureCache::UnregisterImage(Common::SlotId id) {
    Image& image = slot_images[id];
    ASSERT_MSG((image.flags & Registered) != 0,
               "Trying to unregister an already unregistered image");
    image.flags &= ~Registered;
    registration_epoch.fetch_add(1, std::memory_order_acq_rel);
    generation.fetch_add(1, std::memory_order_acq_rel);
    image_lru.Free(image.lru_id);
    const u64 rounded = RoundedSize(image.info.guest_size);
    memory_usage -= rounded;
    QuarnStats::image_bytes.fetch_sub(rounded, std::memory_order_relaxed);
    QuarnStats::images_live.fetch_sub(1, std::memory_order_relaxed);

    const PageSpan pages = ImagePages(image.info);
    for (u64 page = pages.first; page <= pages.last; ++page) {
        // Uses a lookup that can fail rather than indexing, so a page that was never filled is
        // caught as a broken registration.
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

// Removes an image completely. The order matters: pending readbacks land while the image still
// exists, and its tracking and page entries are removed while its slot can still be read. After
// DeleteImage the reference must not be used.
void TextureCache::FreeImage(Common::SlotId id) {
    Image& image = slot_images[id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageFree);
    UntrackImage(id);
    UnregisterImage(id);
    DeleteImage(id);
}

} // namespace VideoCore
