// Eviction: the image collection that frees images when device memory runs
// short, the write-back of GPU-made contents before a free, and the deletion
// of an image's records once it is unregistered.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

using Clock = std::chrono::steady_clock;
// The longest time a usage reading is reused while memory stays below the collection level.
constexpr auto kReadingInterval = std::chrono::milliseconds{100};
constexpr auto kReportInterval = std::chrono::seconds{5};
// Bytes in one MiB, used both to scale the forced budget and to print sizes.
constexpr u64 kEvictionMiB = u64{1} << 20;

// The collector's switches, read once per process.
struct CollectorSwitches {
    // Allows a recent usage reading to stand in for a new one; when off, each collection reads
    // again.
    bool budget_cache = true;
    // In bytes; 0 means the budget is taken from the device or the injected source.
    u64 forced_budget = 0;
    // Keeps the existing levels on devices that are not integrated, unless a budget is forced.
    bool startup_rule = false;
    // Makes DeleteImage stop before it releases the image, its views and its slot.
    bool keep_freed = false;
};

// Compares the first character only, so a value of "10" also counts as beginning with 1. An unset
// variable gives false.
bool BeginsWith(const char* name, char first) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == first;
}

// A decimal MiB count in bytes; 0 when unset or not a number.
u64 BudgetFromMiB(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return 0;
    }
    u64 mib = 0;
    const char* end = value + std::strlen(value);
    // Parsing stops at the first character that is not a digit, so "512abc" gives 512. A number
    // too large for 64 bits is an error and gives 0.
    if (std::from_chars(value, end, mib).ec != std::errc{}) {
        return 0;
    }
    // The count is clamped before the multiplication, so a huge value yields the largest whole
    // number of MiB and does not wrap round to a small budget.
    return std::min(mib, ~u64{0} / kEvictionMiB) * kEvictionMiB;
}

const CollectorSwitches& EvictionSwitches() {
    // A function-local static is initialised once even with several threads calling, so later
    // changes to the environment have no effect.
    static const CollectorSwitches switches{
        .budget_cache = !BeginsWith("QUARN_GC_BUDGET_CACHE", '0'),
        .forced_budget = BudgetFromMiB("QUARN_GC_BUDGET_MB"),
        .startup_rule = BeginsWith("QUARN_GC_STARTUP_RULE", '1'),
        .keep_freed = BeginsWith("QUARN_KEEP_FREED_IMAGES", '1'),
    };
    return switches;
}

void AnnounceReadings(bool budget_cache) {
    static std::once_flag announced;
    std::call_once(announced, [budget_cache] {
        std::printf("Texture cache: memory budget read %s\n",
                    budget_cache ? "every 100 ms below the collection level "
                                   "(QUARN_GC_BUDGET_CACHE=0: every submission)"
                                 : "every submission (QUARN_GC_BUDGET_CACHE=0)");
        std::fflush(stdout);
    });
}

// Walks the images untouched for at least age ticks, least recent first;
// none while the tick is younger than that, so that an image touched at tick
// 0 is not taken for an old one.
template <typename Visit>
void PassOver(Common::LeastRecentlyUsedCache<Common::SlotId, u64>& lru, u64 tick, u64 age,
              Visit&& visit) {
    // Without this test the unsigned subtraction would wrap: tick 50 with age 80 would give an
    // enormous limit and visit every image.
    if (tick >= age) {
        lru.ForEachItemBelow(tick - age, visit);
    }
}

} // namespace

// Yields about 70, 85 and 95 percent of the budget. Dividing first keeps the products from
// overflowing at the cost of rounding down: a budget of 1999 gives 1393, 1615 and 1805.
TextureCache::CollectionLevels TextureCache::LevelsFromBudget(u64 budget) {
    return {7 * (budget / 10), 85 * (budget / 100), 95 * (budget / 100)};
}

void TextureCache::SetMemoryReadings(MemoryReadings readings) {
    std::scoped_lock lock{mutex};
    memory_readings = std::move(readings);
    // A new source is read at the next collection.
    next_reading = {};
    last_reading_above = false;
}

// Refreshes usage and levels when a reading is due, then frees old images in one or two passes if
// usage has reached the trigger. Both passes share one visitor, whose budget and flags carry over
// from image to image.
void TextureCache::GarbageCollectImages() {
    const CollectorSwitches& switches = EvictionSwitches();
    AnnounceReadings(switches.budget_cache);
    // Taken before the lock, so the time reported to the statistics includes waiting for the
    // mutex.
    const Clock::time_point start = Clock::now();

    // The estimate changes with every registration: read and compare it
    // under the cache mutex.
    std::scoped_lock lock{mutex};
    const bool injected = static_cast<bool>(memory_readings.usage);
    const bool has_budget = injected ? memory_readings.has_budget
                                     : instance.IsMemoryBudgetSupported();
    if (has_budget) {
        // The old reading is reused only if it was below the trigger, the running estimate still
        // is, and the interval has not passed. An estimate that climbs to the trigger therefore
        // forces a real reading early.
        const bool cached = switches.budget_cache && !last_reading_above &&
                            memory_usage < gc_trigger && start < next_reading;
        if (!cached) {
            memory_usage = injected ? memory_readings.usage() : instance.GetDeviceMemoryUsage();
            const bool integrated =
                injected ? memory_readings.integrated
                         : instance.GetProperties().deviceType ==
                               vk::PhysicalDeviceType::eIntegratedGpu;
            if (integrated || switches.forced_budget != 0 || !switches.startup_rule) {
                u64 budget = switches.forced_budget;
                if (budget == 0) {
                    budget = injected ? memory_readings.budget()
                                      : instance.GetDeviceMemoryBudgetNow();
                }
                // A budget of 0 is treated as unknown and leaves the previous levels in force.
                if (budget != 0) {
                    const CollectionLevels levels = LevelsFromBudget(budget);
                    gc_trigger = levels.trigger;
                    gc_low = levels.low;
                    gc_critical = levels.critical;
                }
            }
            // Compared after the levels are updated, so the flag refers to the new trigger. While
            // it is set, the next collection reads again without waiting.
            last_reading_above = memory_usage >= gc_trigger;
            if (switches.budget_cache) {
                next_reading = start + kReadingInterval;
            }
        }
    }
    if (memory_usage < gc_trigger) {
        return;
    }

    bool above_low = memory_usage >= gc_low;
    bool second_pass = false;
    // The number of images this pass may examine. An image that ends up being kept uses up one as
    // well.
    u32 budget = above_low ? 20 : 10;
    u64 written_back = 0;
    const auto visit = [&](Common::SlotId id) {
        // The visitor cannot stop the walk, so once the budget is spent the remaining images are
        // passed over here.
        if (budget == 0) {
            return;
        }
        --budget;
        Image& image = slot_images[id];
        // Outstanding readbacks of this range are settled before the flags are tested and the
        // image can go.
        ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                         ReadbackSource::CacheCleanup);
        // True only when the GPU holds the sole current contents. If a dirty bit is set as well,
        // the image is freed without a write-back.
        if ((image.flags & (kImageDirtyFlags | GpuModified)) == GpuModified) {
            // Tiled GPU-made contents cannot be written back here: kept.
            if (image.info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned || !above_low) {
                return;
            }
            // Must come before FreeImage, which would otherwise discard the only copy of the
            // contents.
            DownloadImageMemory(id, true);
            ++written_back;
            ++written_back_count;
        }
        ++evicted_count;
        FreeImage(id);
        // While usage stays critical the budget is not cut. Below that level the pass winds down,
        // as less needs to be freed.
        if (memory_usage >= gc_critical) {
            return;
        }
        // Happens once, at the first free that leaves usage below critical: with 28 of 40 left,
        // the budget falls to 7.
        if (second_pass) {
            budget /= 4;
            second_pass = false;
        } else if (above_low && memory_usage < gc_low) {
            budget /= 2;
            above_low = false;
        }
    };
    const u64 collection_tick = CurrentTick();
    PassOver(image_lru, collection_tick, above_low ? 80 : 16, visit);
    // The first pass was not enough. The flag is worked out afresh because the visitor may have
    // cleared it, and whatever was left of the first budget is replaced.
    if (memory_usage >= gc_critical) {
        second_pass = true;
        above_low = memory_usage >= gc_low;
        budget = 40;
        PassOver(image_lru, collection_tick, 160, visit);
    }

    const Clock::time_point now = Clock::now();
    // The counters are reset only after printing, so collections that stay silent within the
    // interval are included in the next report.
    if ((above_low || written_back != 0) && now - last_report >= kReportInterval) {
        std::printf("Texture cache: memory pressure, %llu of %llu MiB (critical %llu): %llu "
                    "images evicted, %llu written back since the last report\n",
                    static_cast<unsigned long long>(memory_usage / kEvictionMiB),
                    static_cast<unsigned long long>(gc_low / kEvictionMiB),
                    static_cast<unsigned long long>(gc_critical / kEvictionMiB),
                    static_cast<unsigned long long>(evicted_count),
                    static_cast<unsigned long long>(written_back_count));
        std::fflush(stdout);
        evicted_count = 0;
        written_back_count = 0;
        last_report = now;
    }
    if (QuarnStats::enabled) {
        const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
        QuarnStats::t_gc.fetch_add(static_cast<u64>(spent.count()), std::memory_order_relaxed);
    }
}

// The caller must already have unregistered and untracked the image. Records that refer to the
// slot are removed first, and the image itself is moved out last because the steps before read its
// description.
void TextureCache::DeleteImage(Common::SlotId id) {
    Image& image = slot_images[id];
    const ImageInfo& info = image.info;
    CancelReadbacks(info.guest_address, info.guest_size);
    if (tiny_image_readback) {
        std::scoped_lock lock{download_mutex};
        tiny_readback_images.erase(id);
    }
    ASSERT_MSG(image.watch_begin == 0 || image.watch_end == 0, "Image was not untracked");
    ASSERT_MSG((image.flags & Registered) == 0, "Image was not unregistered");

    if ((image.flags & Aliased) != 0) {
        const auto it = alias_states.find(info.guest_address);
        if (it != alias_states.end()) {
            AliasState& state = it.value();
            // The unique id is compared along with the slot so that only this image's own claim is
            // dropped.
            if (state.writer == id && state.writer_uid == image.uid) {
                state.writer = {};
                state.writer_uid = 0;
            }
            if (state.pending == id && state.pending_uid == image.uid) {
                state.pending = {};
                state.pending_uid = 0;
            }
            // With 3 members the count falls to 2 and the group lives on. At 2 only one other
            // image remains, so the group is dissolved.
            if (state.members > 2) {
                --state.members;
            } else {
                // The last other member is no longer aliased to anything.
                const Traits::Entry* entry = page_table.Find(info.guest_address >> Traits::kPageBits);
                // Searching the page of the start address is enough, since members share that
                // exact address. A page without an entry gives an empty list.
                for (const Common::SlotId other_id : entry ? *entry : Traits::Entry{}) {
                    Image& other = slot_images[other_id];
                    if (other_id != id && other.info.guest_address == info.guest_address &&
                        (GetAliasCopyExtent(other.info, info) ||
                         GetAliasCopyExtent(info, other.info))) {
                        other.flags &= ~Aliased;
                    }
                }
                alias_states.erase(it);
            }
        }
    }

    {
        // Once these entries are gone, RecordHtile can find the HTILE address unregistered and
        // consult the retired record instead.
        std::unique_lock lock{surface_metas_mutex};
        for (const u64 address : {info.cmask_address, info.fmask_address, info.htile_address}) {
            if (address != 0) {
                surface_metas.erase(address);
            }
        }
    }
    // The record starts as not cleared, and RecordHtile ignores it unless that flag has been set
    // by then. Nothing is kept while images are being unmapped.
    if (info.htile_address != 0 && KeepHtileClears() && info.props.is_depth &&
        !unmapping_images) {
        // Bounds the table: at 256 records it is emptied before the next is added.
        if (retired_htiles.size() > 255) {
            retired_htiles.clear();
        }
        retired_htiles[info.htile_address] = {info.guest_address, false};
    }
    {
        std::scoped_lock lock{download_mutex};
        download_images.erase(id);
    }
    if (EvictionSwitches().keep_freed) {
        return;
    }

    // The GPU may still use the image and its views: both go once it has
    // passed the current tick. The slots are free at once; the unique id tells
    // stale references apart.
    struct Retired {
        // Members are destroyed in reverse order of declaration, so the views go before the image
        // they refer to.
        std::unique_ptr<Image> image;
        std::vector<ImageView> views;
    };
    // Shared ownership keeps the lambda below copyable, which capturing a unique_ptr would not.
    auto retired = std::make_shared<Retired>();
    // The views are collected while the image still holds its backings, because their ids are read
    // from there.
    for (Image::BackingImage& backing : image.backings) {
        for (const Common::SlotId view_id : backing.view_ids) {
            retired->views.push_back(std::move(slot_image_views[view_id]));
            slot_image_views.erase(view_id);
        }
    }
    // The image has to leave the slot before the slot is erased, or it would be destroyed at once.
    // The references image and info must not be used after this.
    retired->image = std::make_unique<Image>(std::move(image));
    slot_images.erase(id);
    scheduler.DeferOperation([retired = std::move(retired)]() mutable { retired.reset(); });
}

} // namespace VideoCore
