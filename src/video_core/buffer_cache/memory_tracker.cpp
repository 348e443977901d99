/*
 * Tracks page by page whether the CPU or the GPU changed guest memory, so that uploads copy just
 * what the CPU touched. A range is cut at region boundaries, each piece updates a region's cpu or
 * gpu bitmap, and UpdateProtection passes the difference from the protection last applied to the
 * page manager. A CPU write opens a page, an upload closes it again, and pages that keep faulting
 * may stay open for a while as hot pages. Bitmap changes need the region lock, while some queries
 * and the upload pre-check read without it.
 */
#include "video_core/buffer_cache/memory_tracker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "common/assert.h"
#include "common/bit_array.h"
#include "common/emulator_settings.h"
#include "common/quarn_stats.h"
#include "common/spin_lock.h"
#include "core/host_mask.h"
#include "core/memory.h"
#include "video_core/page_manager.h"

namespace VideoCore {

namespace {

constexpr u64 kPageBits = PageManager::kPageBits;
constexpr u64 kPages = PageManager::kBlockPages;
static_assert(kPageBits == 12, "the page sets handed out count 4 KiB pages");
constexpr u64 kRegionPool = 32;
// A page's first two write faults are merely counted; the third makes it hot.
constexpr u8 kFaultsBeforeHot = 2;
constexpr auto kHotPagesLifetime = std::chrono::nanoseconds{20'000'000'001};

// Host mask bits: 2, every upload region updates its protection; 6, no
// lock-free pre-check of upload regions; 15, no hot pages.
constexpr u64 kAlwaysUpdateProtection = 1ULL << 2;
constexpr u64 kNoUploadPreCheck = 1ULL << 6;
constexpr u64 kNoHotPages = 1ULL << 15;

using Bits = Common::BitArray<kPages>;

bool HotPagesOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_HOT_PAGES");
        return value != nullptr && value[0] == '1';
    }();
    return on && !Core::HostMaskSet(kNoHotPages);
}

bool ReadWatchesGpuPages() {
    return EmulatorSettingsImpl::GetReadbacksMode() == 2;
}

Bits PageRange(u64 first, u64 end) {
    Bits bits;
    for (u64 word = first / 64; word < (end + 63) / 64; ++word) {
        const u64 low = std::max(first, word * 64) - word * 64;
        const u64 high = std::min(end, word * 64 + 64) - word * 64;
        // Shifting a 64-bit value by 64 is undefined, so a full word is its own case. For [60, 70)
        // word 0 gets four ones shifted up to bits 60 to 63, and word 1 gets 0x3f.
        const u64 ones = high - low == 64 ? ~0ULL : ((1ULL << (high - low)) - 1);
        bits.words[word] = ones << low;
    }
    return bits;
}

bool Test(const Bits& bits, u64 page) {
    return ((bits.words[page / 64] >> (page % 64)) & 1) != 0;
}

bool None(const Bits& bits) {
    return std::all_of(bits.words.begin(), bits.words.end(), [](u64 word) { return word == 0; });
}

// The CPU and GPU page sets are read without the region lock (early-outs
// whose stale answers the locked path corrects), so their words are loaded
// and stored atomically.
u64 LoadWord(const Bits& bits, u64 word) {
    return std::atomic_ref{const_cast<u64&>(bits.words[word])}.load(std::memory_order_relaxed);
}

void StoreWord(Bits& bits, u64 word, u64 value) {
    std::atomic_ref{bits.words[word]}.store(value, std::memory_order_relaxed);
}

bool AnyInRange(const Bits& bits, u64 first, u64 end) {
    const Bits range = PageRange(first, end);
    for (u64 word = first / 64; word < (end + 63) / 64; ++word) {
        if ((LoadWord(bits, word) & range.words[word]) != 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// One 4 MiB region. Every member but the lock is changed only under it.
class RegionManager {
public:
    // A new region counts as wholly CPU-modified, so its first upload covers all pages asked for.
    // The writeable and readable sets start open to match, so no page manager call is needed here.
    // The gpu and hot sets rely on the object being freshly made: regions do not go back to the
    // free list.
    void Reset(PageManager* tracker_, u64 cpu_addr_) {
        tracker = tracker_;
        cpu_addr = cpu_addr_;
        cpu.words.fill(~0ULL);
        writeable.words.fill(~0ULL);
        readable.words.fill(~0ULL);
    }

    // [first, end) pages of the part of the range inside the region; false
    // when none is.
    bool Pages(u64 addr, u64 size, u64& first, u64& end) const {
        // Signed arithmetic lets a range starting below the region clamp to offset 0, while one
        // running past the region's end is refused, not clipped. With the region at 0x400000,
        // address 0x401800 and size 0x1000 give offsets 0x1800 to 0x2800, hence first = 1 and end
        // = 3: partly covered pages count whole.
        const s64 signed_offset = static_cast<s64>(addr - cpu_addr);
        const u64 offset = signed_offset < 0 ? 0 : static_cast<u64>(signed_offset);
        const s64 signed_end = signed_offset + static_cast<s64>(size);
        const u64 end_offset = signed_end < 0 ? 0 : static_cast<u64>(signed_end);
        first = offset >> kPageBits;
        end = (end_offset + PageManager::kPageSize - 1) >> kPageBits;
        return offset < MemoryTracker::kRegionSize && first < end &&
               end_offset <= MemoryTracker::kRegionSize;
    }

    template <Type type, bool enable>
    void ChangeRegionState(u64 addr, u64 size) {
        u64 first = 0;
        u64 end = 0;
        if (!Pages(addr, size, first, end)) {
            return;
        }
        const Bits range = PageRange(first, end);
        if constexpr (type == Type::CPU) {
            static_assert(enable);
            // Counting has to come first: it recognises a faulting page by its clear writeable
            // bit, which UpdateProtection is about to set.
            CountWriteFaults(first, end);
            Merge(cpu, range, true);
            UpdateProtection<false, false>();
        } else {
            Merge(gpu, range, enable);
            if (ReadWatchesGpuPages()) {
                UpdateProtection<enable, true>();
            }
        }
    }

    void ExtendWriteFault(u64 addr, u64 size) {
        u64 first = 0;
        u64 end = 0;
        if (!Pages(addr, size, first, end)) {
            return;
        }
        Bits opened = PageRange(first, end);
        for (u64 word = 0; word < Bits::kWords; ++word) {
            // Keeps the pages that are still write-watched and hold no GPU data. Opening them here
            // bypasses CountWriteFaults, so they do not edge towards being hot.
            opened.words[word] &= ~gpu.words[word] & ~writeable.words[word];
        }
        if (None(opened)) {
            return;
        }
        Merge(cpu, opened, true);
        UpdateProtection<false, false>();
    }

    void CountWriteFaults(u64 first, u64 end) {
        const bool hot_pages = HotPagesOn();
        for (u64 page = first; page < end; ++page) {
            // A page that is already writeable cannot have raised a write fault, so repeated marks
            // of an open page are not counted.
            if (Test(writeable, page)) {
                continue;
            }
            QuarnStats::tracker_faults.fetch_add(1, std::memory_order_relaxed);
            if (!hot_pages) {
                continue;
            }
            if (fault_counts[page] < kFaultsBeforeHot) {
                ++fault_counts[page];
                continue;
            }
            if (Test(hot, page)) {
                continue;
            }
            // One timestamp serves the whole region: it is set by the first hot page, and later
            // ones share what is left of that lifetime.
            if (hot_count == 0) {
                hot_since = std::chrono::steady_clock::now();
            }
            hot.words[page / 64] |= 1ULL << (page % 64);
            ++hot_count;
            QuarnStats::hot_pages.fetch_add(1, std::memory_order_relaxed);
        }
    }

    // Runs between clearing the uploaded cpu bits and UpdateProtection: hot pages get their bit
    // back, so they stay open and CPU writes to them do not fault, at the price of being uploaded
    // again on each request. Once the lifetime has passed or hot pages are off, the region forgets
    // its hot set and fault counts, and this upload's pages become watched like others.
    void KeepHotPagesModified(u64 first, u64 end) {
        if (hot_count == 0) {
            return;
        }
        if (HotPagesOn() && std::chrono::steady_clock::now() - hot_since < kHotPagesLifetime) {
            // When the piece is not inside the region the bounds may be empty or past the bitmap,
            // and a forced protection update still gets here then.
            if (first < end && end <= kPages) {
                Bits kept = PageRange(first, end);
                for (u64 word = 0; word < Bits::kWords; ++word) {
                    kept.words[word] &= hot.words[word];
                }
                Merge(cpu, kept, true);
            }
            return;
        }
        QuarnStats::hot_pages.fetch_sub(hot_count, std::memory_order_relaxed);
        fault_counts.fill(0);
        hot = {};
        hot_count = 0;
    }

    // The flags give the page manager one direction for all pages handed over, so between two
    // updates the cpu or gpu bits may change in that direction only.
    template <bool track, bool is_read>
    void UpdateProtection() {
        Bits changed;
        Bits& watched = is_read ? readable : writeable;
        for (u64 word = 0; word < Bits::kWords; ++word) {
            const u64 target = is_read ? ~gpu.words[word] : cpu.words[word];
            // XOR leaves the pages whose protection is out of date. With cpu 0b0110 and writeable
            // 0b1110 it is 0b1000, so page 3 alone is handed over to be watched.
            changed.words[word] = target ^ watched.words[word];
            watched.words[word] = target;
        }
        if (!None(changed)) {
            tracker->UpdatePageWatchersForRegion<track, is_read>(cpu_addr, changed);
        }
    }

    // Sets (or clears) the pages of the mask in a page set read lock-free.
    static void Merge(Bits& bits, const Bits& mask, bool set) {
        for (u64 word = 0; word < Bits::kWords; ++word) {
            if (mask.words[word] == 0) {
                continue;
            }
            const u64 value = set ? bits.words[word] | mask.words[word]
                                  : bits.words[word] & ~mask.words[word];
            StoreWord(bits, word, value);
        }
    }

    Common::SpinLock lock;
    std::array<u8, kPages> fault_counts{};
    Bits hot{};
    u32 hot_count = 0;
    std::chrono::steady_clock::time_point hot_since{};
    PageManager* tracker = nullptr;
    u64 cpu_addr = 0;
    Bits cpu{};
    Bits gpu{};
    Bits writeable{};
    Bits readable{};
};

MemoryTracker::MemoryTracker(PageManager& tracker_)
    : tracker{tracker_}, top_tier{std::make_unique<std::atomic<RegionManager*>[]>(kRegionCount)} {}

MemoryTracker::~MemoryTracker() = default;

RegionManager* MemoryTracker::CreateRegion(u64 region_index) {
    // Fault threads and the GPU command thread may reach a fresh region at
    // once: creation is serialised, and the region is published complete.
    std::scoped_lock lock{create_mutex};
    if (RegionManager* const existing = top_tier[region_index].load(std::memory_order_acquire)) {
        return existing;
    }
    if (free_managers.empty()) {
        manager_pool.push_back(std::make_unique<RegionManager[]>(kRegionPool));
        RegionManager* const made = manager_pool.back().get();
        for (u64 i = kRegionPool; i-- > 0;) {
            free_managers.push_back(&made[i]);
        }
    }
    RegionManager* const region = free_managers.back();
    free_managers.pop_back();
    region->Reset(&tracker, region_index << kRegionBits);
    // The release store pairs with the acquire loads of top_tier, so a thread that sees the
    // pointer also sees the bitmaps Reset filled.
    top_tier[region_index].store(region, std::memory_order_release);
    return region;
}

std::size_t MemoryTracker::RegionsCreated() const {
    std::scoped_lock lock{create_mutex};
    // Counts regions handed out, not objects allocated: one pool with 29 left on the free list
    // gives 1 * 32 - 29 = 3.
    return manager_pool.size() * kRegionPool - free_managers.size();
}

// Cuts the range at 4 MiB boundaries and calls func on the pieces in rising address order until it
// returns true. Address 0x3ff000 with size 0x2000 gives 0x1000 bytes in region 0 and 0x1000 at
// 0x400000 in region 1. Without create, regions not yet made are passed over; an index beyond the
// 40-bit space ends the walk with false.
template <bool create, typename Func>
bool MemoryTracker::IteratePages(u64 addr, u64 size, Func&& func) {
    u64 cursor = addr;
    u64 remaining = size;
    while (remaining > 0) {
        const u64 index = cursor >> kRegionBits;
        if (index >= kRegionCount) {
            return false;
        }
        const u64 offset = cursor & (kRegionSize - 1);
        const u64 length = std::min(remaining, kRegionSize - offset);
        RegionManager* region = top_tier[index].load(std::memory_order_acquire);
        if (region == nullptr && create) {
            region = CreateRegion(index);
        }
        if (region != nullptr && func(*region, cursor, length)) {
            return true;
        }
        cursor += length;
        remaining -= length;
    }
    return false;
}

void MemoryTracker::MarkRegionAsCpuModified(u64 addr, u64 size) {
    IteratePages<false>(addr, size, [](RegionManager& region, u64 piece, u64 length) {
        std::scoped_lock lock{region.lock};
        region.ChangeRegionState<Type::CPU, true>(piece, length);
        return false;
    });
}

void MemoryTracker::UnmarkRegionAsGpuModified(u64 addr, u64 size) {
    IteratePages<false>(addr, size, [](RegionManager& region, u64 piece, u64 length) {
        std::scoped_lock lock{region.lock};
        region.ChangeRegionState<Type::GPU, false>(piece, length);
        return false;
    });
}

bool MemoryTracker::InvalidateUnlessGpuModified(u64 addr, u64 size, bool fetch_gpu_data) {
    // The gpu test and the CPU marking share one hold of the lock, so no GPU mark can slip in
    // between them.
    const auto invalidate = [fetch_gpu_data](RegionManager& region, u64 piece, u64 length) {
        std::scoped_lock lock{region.lock};
        u64 first = 0;
        u64 end = 0;
        if (fetch_gpu_data && region.Pages(piece, length, first, end) &&
            AnyInRange(region.gpu, first, end)) {
            return true;
        }
        region.ChangeRegionState<Type::CPU, true>(piece, length);
        return false;
    };
    return IteratePages<false>(addr, size, invalidate);
}

void MemoryTracker::ExtendWriteFault(u64 addr, u64 size) {
    IteratePages<false>(addr, size, [](RegionManager& region, u64 piece, u64 length) {
        std::scoped_lock lock{region.lock};
        region.ExtendWriteFault(piece, length);
        return false;
    });
}

bool MemoryTracker::IsRegionCpuModified(u64 addr, u64 size) {
    // Absent regions are created with all cpu bits set, which is why untracked memory answers
    // true. No lock is taken, so the answer may be out of date on return.
    return IteratePages<true>(addr, size, [](RegionManager& region, u64 piece, u64 length) {
        u64 first = 0;
        u64 end = 0;
        return region.Pages(piece, length, first, end) && AnyInRange(region.cpu, first, end);
    });
}

bool MemoryTracker::IsRegionGpuModified(u64 addr, u64 size) {
    return IteratePages<false>(addr, size, [](RegionManager& region, u64 piece, u64 length) {
        u64 first = 0;
        u64 end = 0;
        return region.Pages(piece, length, first, end) && AnyInRange(region.gpu, first, end);
    });
}

std::bitset<(MemoryTracker::kRegionSize >> 12)> MemoryTracker::GpuModifiedPages(u64 addr,
                                                                                u64 size) {
    std::bitset<(kRegionSize >> 12)> pages;
    const u64 index = addr >> kRegionBits;
    if (index >= kRegionCount) {
        return pages;
    }
    RegionManager* const region = top_tier[index].load(std::memory_order_acquire);
    if (region == nullptr) {
        return pages;
    }
    std::scoped_lock lock{region->lock};
    u64 first = 0;
    u64 end = 0;
    if (!region->Pages(addr, size, first, end)) {
        return pages;
    }
    for (u64 page = first; page < end; ++page) {
        pages[page] = Test(region->gpu, page);
    }
    return pages;
}

// An unwritten upload unlocks each region before visiting the next. A written one leaves its
// regions locked through on_upload, and the second pass marks the pages GPU-modified before
// unlocking, so a fault handler cannot catch them in between. Both passes must reach the same
// regions, hence their callbacks return false throughout.
void MemoryTracker::ForEachUploadRange(u64 addr, u64 size, bool is_written,
                                       const std::function<void(u64, u64)>& func,
                                       const std::function<void()>& on_upload) {
    // A written upload must lock and mark its regions even when nothing needs copying, so the
    // shortcut is for reads.
    const bool pre_check = !is_written && !Core::HostMaskSet(kNoUploadPreCheck);
    IteratePages<true>(addr, size, [&](RegionManager& region, u64 piece, u64 length) {
        u64 first = 0;
        u64 end = 0;
        const bool inside = region.Pages(piece, length, first, end);
        if (pre_check && (!inside || !AnyInRange(region.cpu, first, end))) {
            return false;
        }
        region.lock.lock();
        Bits upload = inside ? PageRange(first, end) : Bits{};
        for (u64 word = 0; word < Bits::kWords; ++word) {
            upload.words[word] &= region.cpu.words[word];
        }
        if (!None(upload) || Core::HostMaskSet(kAlwaysUpdateProtection)) {
            // The bits are cleared and the pages write-watched before func copies them. A CPU
            // write to a watched page during the copy then faults and marks it again once the lock
            // is free; with the copy first, a write landing between the two steps would be lost.
            RegionManager::Merge(region.cpu, upload, false);
            region.KeepHotPagesModified(first, end);
            region.UpdateProtection<true, false>();
            for (const auto& [run_begin, run_end] : upload) {
                func(region.cpu_addr + (run_begin << kPageBits), (run_end - run_begin) << kPageBits);
            }
        }
        if (!is_written) {
            region.lock.unlock();
        }
        return false;
    });
    on_upload();
    if (!is_written || size == 0) {
        return;
    }
    IteratePages<true>(addr, size, [](RegionManager& region, u64 piece, u64 length) {
        region.ChangeRegionState<Type::GPU, true>(piece, length);
        region.lock.unlock();
        return false;
    });
}

void CopyGuestUnderLock(u64 addr, u8* dst, u64 size) {
    const bool served = Core::Memory()->TryReadBacking(addr, dst, size);
    ASSERT_MSG(served, "Guest read of {:#x} bytes at {:#x} under a tracker lock needs the host's "
                       "backing view",
               size, addr);
}

} // namespace VideoCore
