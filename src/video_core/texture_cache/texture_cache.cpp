/*
 * Brings cached images up to date with guest memory before use, sets the cache up from environment
 * switches and device limits, and answers small queries about its state. An update first tries a
 * lock-free freshness test; only when that fails does it take the cache mutex and track, touch,
 * refresh and alias-synchronise the image, in that order. Image slots and alias states are read
 * under the cache mutex, apart from that test. Metadata records have their own shared mutex and
 * the two readback sets share the download mutex, so those queries do not wait for image work.
 */
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

constexpr s64 kMiB = s64{1} << 20;
constexpr s64 kGiB = s64{1} << 30;

// True only when the variable's first character is '1': "1" and "10" pass, while unset, empty, "0"
// and "true" do not. An empty value is fine to index, as its first character is the terminator.
bool BeginsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// Registered is in the mask because it must be set, the other flags because they must be clear. An
// aliased image therefore never takes the shortcut, and its alias step runs on every update.
constexpr u32 kUpToDateMask = MaybeCpuDirty | CpuDirty | GpuMemoryDirty | Registered | Aliased;

} // namespace

// With a budget, up to 8 GiB of it (m) sets the margins kept free: 60% of m above low and 20%
// above critical. For 16 GiB this gives trigger 4 GiB, low 11.2 GiB and critical 14.4 GiB; for 8
// GiB it gives 0, 3.2 GiB and 6.4 GiB.
TextureCache::CollectionLevels TextureCache::ComputeCollectionLevels(bool has_budget,
                                                                     u64 usable_memory) {
    if (!has_budget) {
        // The product comes first, since 3 / 2 alone would truncate to 1 and lose the half GiB.
        return {0, static_cast<u64>(kGiB * 3 / 2), static_cast<u64>(3 * kGiB)};
    }
    // Signed arithmetic lets e - 1 GiB go negative on a small budget, where the floor then wins;
    // unsigned it would wrap to a huge level. The cap keeps the conversion from u64 in range.
    const s64 e = static_cast<s64>(std::min<u64>(usable_memory, u64{1} << 62));
    const s64 m = std::min(e, 8 * kGiB);
    s64 low = std::max(kGiB * 3 / 2, std::min(e - kGiB, e - 6 * m / 10));
    s64 critical = std::max(3 * kGiB, std::min(e - 512 * kMiB, e - m / 5));
    const s64 trigger = (e - m) / 2;
    // Below 1 GiB the floors lie beyond the whole budget, and no usage would
    // ever reach them: the levels fall back to their shares of the budget.
    if (e < kGiB) {
        // For 512 MiB, m equals e, so low becomes about 205 MiB and critical about 410 MiB, both
        // within the budget.
        low = e - 6 * m / 10;
        critical = e - m / 5;
    }
    return {static_cast<u64>(trigger), static_cast<u64>(low), static_cast<u64>(critical)};
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Liverpool* liverpool_,
                           BufferCache& buffer_cache_, PageManager& page_manager_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, liverpool{liverpool_},
      buffer_cache{buffer_cache_}, page_manager{page_manager_} {
    slot_images.Reserve(2048);
    slot_image_views.Reserve(2048);
    alias_states.max_load_factor(0.5f);
    surface_metas.max_load_factor(0.5f);
    retired_htiles.max_load_factor(0.5f);

    tiny_image_readback = BeginsWithOne("QUARN_TINY_IMAGE_READBACK");
    readback_linear = EmulatorSettingsImpl::IsReadbackLinearImagesEnabled();
    deferred_readback = BeginsWithOne("QUARN_DEFERRED_READBACK");
    // Stale reads need a deferred copy to read from, so this switch has no effect unless deferred
    // readback is on as well.
    stale_readback = deferred_readback && BeginsWithOne("QUARN_STALE_READBACK");

    std::printf("GPU: deferred image readback %s (64 copies, 64 MiB pending limit)%s\n",
                deferred_readback ? "enabled" : "disabled",
                stale_readback ? "; CPU reads use the previous frame's copy" : "");
    if (ImageInfo::MipTargetsEnabled()) {
        std::printf("GPU: render targets at a mip of a larger image draw into that mip "
                    "(QUARN_MIP_TARGETS)\n");
    }
    // Output to a pipe or file is usually buffered in full, so without the flush these lines could
    // show up late or be lost in a crash.
    std::fflush(stdout);

    const CollectionLevels levels = ComputeCollectionLevels(instance.IsMemoryBudgetSupported(),
                                                            instance.GetUsableDeviceMemory());
    gc_trigger = levels.trigger;
    gc_low = levels.low;
    gc_critical = levels.critical;

    samplers.max_load_factor(0.5f);
    const SamplerLevels sampler_levels = ComputeSamplerLevels(
        instance.GetDriverId(), instance.GetProperties().limits.maxSamplerAllocationCount);
    sampler_gc_start = sampler_levels.start;
    sampler_gc_high = sampler_levels.high;
    sampler_gc_max = sampler_levels.max;
}

TextureCache::~TextureCache() {
    // Images give their memory back only after the GPU has passed their last
    // use, and no readback is ever left pending.
    scheduler.Finish();
}

// The caller must not hold the cache mutex: it is not recursive, and a failed shortcut locks it
// here. Setting the host mask bit forces the full path each time.
void TextureCache::UpdateImage(Common::SlotId id) {
    if (!Vulkan::HostMask::IsSet(u64{1} << kNoUpToDateShortcutBit) && IsUpToDate(id)) {
        return;
    }
    std::scoped_lock lock{mutex};
    UpdateImageLocked(id);
}

void TextureCache::UpdateImageUnderLock(Common::SlotId id) {
    if (!Vulkan::HostMask::IsSet(u64{1} << kNoUpToDateShortcutBit) && IsUpToDate(id)) {
        return;
    }
    UpdateImageLocked(id);
}

// Tracking comes before the refresh so that a CPU write landing while guest memory is being read
// is still noticed, rather than leaving the image stale but marked current.
void TextureCache::UpdateImageLocked(Common::SlotId id) {
    Image& image = slot_images[id];
    TrackImage(id);
    TouchImageLocked(image);
    RefreshImage(image);
    SynchronizeAlias(id);
}

// The watch must span the image's exact range, so one with only its head or tail tracked fails.
// The tick comparison sends the first use in each collection tick down the slow path, which is
// what keeps the image recent for the collector.
bool TextureCache::IsUpToDate(Common::SlotId id) const {
    const Image& image = slot_images[id];
    return (image.flags & kUpToDateMask) == Registered && image.watch_begin == image.cpu_addr &&
           image.watch_end == image.cpu_addr_end &&
           image.touched_tick.load(std::memory_order_relaxed) ==
               tick.load(std::memory_order_relaxed);
}

std::string TextureCache::DebugSizes() {
    std::scoped_lock lock{mutex};
    u64 images = 0;
    u64 backings = 0;
    u64 views = 0;
    u64 most_views = 0;
    for (Image& image : slot_images) {
        ++images;
        for (const Image::BackingImage& backing : image.backings) {
            ++backings;
            views += backing.view_ids.size();
            most_views = std::max<u64>(most_views, backing.view_ids.size());
        }
    }
    // Counted from the slots rather than through the backings, so a view that no backing lists
    // shows up as a difference between the two totals.
    u64 view_slots = 0;
    for ([[maybe_unused]] ImageView& view : slot_image_views) {
        ++view_slots;
    }
    u64 metas = 0;
    {
        // Taken while the cache mutex is held; code needing both must keep this order or risk a
        // deadlock.
        std::shared_lock meta_lock{surface_metas_mutex};
        metas = surface_metas.size();
    }
    return fmt::format("{} images ({} backings, {} views, at most {} per backing), {} view "
                       "slots, {} samplers, {} alias states, {} surface metas",
                       images, backings, views, most_views, view_slots, SamplerCount(),
                       alias_states.size(), metas);
}

// Size bounds are inclusive, while the address range excludes its end. Only an image's start
// address is tested: with a range of 0x2000 to 0x3000, an image starting at 0x1000 is left out
// even if it reaches past 0x2000.
std::vector<std::pair<u64, u32>> TextureCache::DebugImagesWhere(u32 min_width, u32 max_width,
                                                                u32 min_height, u32 max_height,
                                                                u64 address_begin,
                                                                u64 address_end) {
    std::scoped_lock lock{mutex};
    std::vector<std::pair<u64, u32>> found;
    for (Image& image : slot_images) {
        const ImageInfo& info = image.info;
        if ((image.flags & Registered) != 0 && min_width <= info.width &&
            info.width <= max_width && min_height <= info.height && info.height <= max_height &&
            address_begin <= info.guest_address && info.guest_address < address_end) {
            found.emplace_back(info.guest_address, info.guest_size);
        }
    }
    return found;
}

std::optional<MetaType> TextureCache::FindMetadata(u64 addr) {
    std::shared_lock lock{surface_metas_mutex};
    const auto it = surface_metas.find(addr);
    if (it == surface_metas.end()) {
        return std::nullopt;
    }
    return static_cast<MetaType>(it->second.type);
}

void TextureCache::TouchImage(u32 image) {
    std::scoped_lock lock{mutex};
    TouchImageLocked(slot_images[Common::SlotId{image}]);
}

// Returns a copy of the layout, which stays usable after the lock is released but does not follow
// later changes to the image.
TextureCacheAccess::ImageLayout TextureCache::DescribeImage(u32 image_index) {
    std::scoped_lock lock{mutex};
    const Image& image = slot_images[Common::SlotId{image_index}];
    const ImageInfo& info = image.info;
    ImageLayout layout{
        .guest_address = info.guest_address,
        .guest_size = info.guest_size,
        .aspect_mask = static_cast<u32>(image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil),
        .layers = info.layers,
        .width = info.width,
        .height = info.height,
        .depth = info.depth,
        .mips = {},
    };
    // The cap keeps the index inside the per-mip layout table even if the image claims more
    // levels.
    for (u32 mip = 0; mip < std::min(info.mips, kMaxMips); ++mip) {
        const MipInfo& level = info.mips_layout[mip];
        layout.mips.push_back({level.offset, level.size, level.pitch, level.height});
    }
    return layout;
}

void TextureCache::TileImage(u32 image_index, std::span<const vk::BufferImageCopy> regions,
                             const Buffer* target, u64 offset) {
    std::scoped_lock lock{mutex};
    // The index must name a live slot; it is turned into a slot id without a check here.
    Image& image = slot_images[Common::SlotId{image_index}];
    // Written back in the image's guest layout.
    std::vector<vk::BufferImageCopy> copies{regions.begin(), regions.end()};
    Tiles().TileImage(image, copies, target, offset);
}

TileManager& TextureCache::Tiles() {
    if (!tile_manager) {
        tile_manager.emplace(instance, scheduler, runtime, buffer_cache.Stream());
    }
    return *tile_manager;
}

// Returns the state by value, because a reference into the map could dangle once the lock is gone
// and another thread inserts or erases.
std::optional<TextureCache::AliasState> TextureCache::FindAliasState(u64 address) {
    std::scoped_lock lock{mutex};
    const auto it = alias_states.find(address);
    if (it == alias_states.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The answer is a snapshot: the queue may change as soon as the lock is released.
bool TextureCache::IsQueuedForDownload(Common::SlotId id) {
    std::scoped_lock lock{download_mutex};
    return download_images.contains(id);
}

bool TextureCache::IsQueuedForTinyReadback(Common::SlotId id) {
    std::scoped_lock lock{download_mutex};
    return tiny_readback_images.contains(id);
}

} // namespace VideoCore
