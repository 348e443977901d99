#include "video_core/page_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "common/range_lock.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "common/spin_lock.h"
#include "core/signal_dispatch.h"
#include "video_core/buffer_cache/fault_counters.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/renderer_vulkan/vk_elapsed.h"

namespace VideoCore {

using Vulkan::NowNs;

thread_local u64 quarn_downloads = 0;

namespace {

using Core::MemoryPermission;

constexpr u64 kPageCount = 1ULL << (PageManager::kAddressSpaceBits - PageManager::kPageBits);
constexpr u64 kBlockCount = kPageCount / PageManager::kBlockPages;
constexpr u64 kBlockBytes = PageManager::kBlockPages * PageManager::kPageSize;
constexpr u32 kFaultDispatchKey = 0;
constexpr u32 kStuckPageRepeats = 4;
constexpr u32 kMaxUnwatchedReadReports = 8;
constexpr u64 kFaultStatsPeriodNs = 5'000'000'000;

std::atomic<u32> g_unwatched_read_reports{0};

// This thread's previous faulting page and how often in a row it faulted there.
thread_local u64 last_fault_page = ~0ULL;
thread_local u32 fault_repeats = 0;

} // namespace

// Counts change under their block's lock; the stores are atomic because
// the fault handler reads counts without the lock.
template <s32 delta, bool is_read>
u16 PageState::AddDelta() {
    static_assert(delta == 1 || delta == -1);
    const std::atomic_ref<u16> count{is_read ? num_read_watchers : num_write_watchers};
    const u16 value = count.load(std::memory_order_relaxed);
    if constexpr (delta == 1) {
        ASSERT_MSG(value < kMaxWatchers, "Too many watchers");
    } else if constexpr (is_read) {
        if (value == 0) {
            if (g_unwatched_read_reports.fetch_add(1, std::memory_order_relaxed) <
                kMaxUnwatchedReadReports) {
                std::printf("Page watchers: read watch removed from an unwatched page "
                            "(ignored)\n");
            }
            return 0;
        }
    } else {
        ASSERT_MSG(value != 0, "Not enough watchers");
    }
    const u16 updated = static_cast<u16>(value + delta);
    count.store(updated, std::memory_order_relaxed);
    return updated;
}

class PageManager::Impl {
public:
    explicit Impl(FaultEntryPoints* rasterizer_) {
        void* const pages = mmap(nullptr, kPageCount * sizeof(PageState), PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_MSG(pages != MAP_FAILED, "Could not reserve the page watch table");
        cached_pages = static_cast<PageState*>(pages);
        rasterizer.store(rasterizer_, std::memory_order_release);
        self.store(this, std::memory_order_release);
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterHandler(
            GuestFaultSignalHandler, kFaultDispatchKey);
    }

    virtual ~Impl() {
        // The handler stays registered for the process; it must not reach a
        // manager that is gone.
        Impl* expected = this;
        if (self.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
            rasterizer.store(nullptr, std::memory_order_release);
        }
        munmap(cached_pages, kPageCount * sizeof(PageState));
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    virtual void OnMap(u64 addr, u64 size) = 0;
    virtual void OnUnmap(u64 addr, u64 size) = 0;
    virtual void Protect(u64 addr, u64 size, MemoryPermission perm) = 0;

    template <bool track, bool is_read>
    void UpdatePageWatchers(u64 addr, u64 size);
    template <bool track, bool is_read>
    void UpdatePageWatchersForRegion(u64 base, const Common::BitArray<kBlockPages>& pages);

    bool IsReadWatched(u64 addr) const {
        return addr < (1ULL << kAddressSpaceBits) &&
               std::atomic_ref{cached_pages[addr >> kPageBits].num_read_watchers}.load(
                   std::memory_order_relaxed) != 0;
    }

    bool IsWatched(u64 addr) const {
        if (addr >= (1ULL << kAddressSpaceBits)) {
            return false;
        }
        PageState& state = cached_pages[addr >> kPageBits];
        return std::atomic_ref{state.num_write_watchers}.load(std::memory_order_relaxed) != 0 ||
               std::atomic_ref{state.num_read_watchers}.load(std::memory_order_relaxed) != 0;
    }

    PageState Snapshot(u64 addr) const {
        ASSERT_MSG(addr < (1ULL << kAddressSpaceBits), "Page state of {:#x} asked", addr);
        PageState& state = cached_pages[addr >> kPageBits];
        return {std::atomic_ref{state.num_write_watchers}.load(std::memory_order_relaxed),
                std::atomic_ref{state.num_read_watchers}.load(std::memory_order_relaxed)};
    }

    static bool GuestFaultSignalHandler(void* context, void* fault_address);
    static void NoteReadFault(void* context, u64 addr, bool gpu_side, u64 elapsed_ns,
                              bool is_write);

    static std::atomic<Impl*> self;
    static std::atomic<FaultEntryPoints*> rasterizer;

private:
    // Walks [first_page, end_page), applying the delta to the pages the mask
    // selects (all when there is no mask), and protects each run of pages
    // whose protection must change, merged across pages already right.
    template <bool track, bool is_read>
    void ApplyWatches(u64 first_page, u64 end_page, const Common::BitArray<kBlockPages>* mask);

    PageState* cached_pages = nullptr;
    std::array<Common::SpinLock, kBlockCount> locks{};
};

std::atomic<PageManager::Impl*> PageManager::Impl::self{nullptr};
std::atomic<FaultEntryPoints*> PageManager::Impl::rasterizer{nullptr};

namespace {

// The only implementation: protection through the host's guest memory.
class SignalImpl final : public PageManager::Impl {
public:
    using Impl::Impl;

    void OnMap(u64, u64) override {}
    void OnUnmap(u64, u64) override {}
    void Protect(u64 addr, u64 size, MemoryPermission perm) override {
        Core::Memory();
        ASSERT_MSG(perm != MemoryPermission::Write,
                   "Attempted to protect region as write-only which is not a valid permission");
        Core::AddressSpace::Protect(addr, size, perm);
    }
};

} // namespace

template <bool track, bool is_read>
void PageManager::Impl::ApplyWatches(u64 first_page, u64 end_page,
                                     const Common::BitArray<kBlockPages>* mask) {
    const u64 mask_base = first_page & ~(kBlockPages - 1);
    MemoryPermission current = cached_pages[first_page].Perm();
    bool pending = false;
    u64 run_start = 0;
    u64 run_length = 0;
    u64 potential = 0;
    MemoryPermission run_perm = current;
    const auto issue = [&] {
        if (pending) {
            Protect(run_start << kPageBits, run_length << kPageBits, run_perm);
        }
        pending = false;
        potential = 0;
    };
    for (u64 page = first_page; page < end_page; ++page) {
        PageState& state = cached_pages[page];
        const u64 bit = page - mask_base;
        const bool masked = mask == nullptr || ((mask->words[bit / 64] >> (bit % 64)) & 1) != 0;
        bool needs_change = false;
        if (masked) {
            const u16 count = state.AddDelta<track ? 1 : -1, is_read>();
            needs_change = track ? count == 1 : count == 0;
        }
        const MemoryPermission perm = state.Perm();
        if (perm != current) {
            issue();
            current = perm;
        } else if (pending) {
            ++potential;
        }
        if (needs_change) {
            if (!pending) {
                pending = true;
                run_start = page;
                run_perm = current;
                potential = 1;
            }
            run_length = potential;
        }
    }
    issue();
}

template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchers(u64 addr, u64 size) {
    const u64 first_page = addr >> kPageBits;
    const u64 end_page = (addr + size + kPageSize - 1) >> kPageBits;
    ASSERT_MSG(end_page <= kPageCount, "Watching {:#x} bytes at {:#x} beyond the guest space",
               size, addr);
    if (first_page >= end_page) {
        return;
    }
    const Common::RangeLockGuard guard{locks.data() + first_page / kBlockPages,
                                       locks.data() + (end_page + kBlockPages - 1) / kBlockPages};
    const u64 start = first_page << kPageBits;
    const u64 end = end_page << kPageBits;
    FaultEntryPoints* const entry = rasterizer.load(std::memory_order_acquire);
    if (entry != nullptr && !entry->IsMapped(start, end - start)) {
        LOG_WARNING("Render", "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    start, end);
    }
    ApplyWatches<track, is_read>(first_page, end_page, nullptr);
}

template <bool track, bool is_read>
void PageManager::Impl::UpdatePageWatchersForRegion(u64 base,
                                                    const Common::BitArray<kBlockPages>& pages) {
    const auto [first_begin, first_end] = pages.FirstRange();
    const auto [last_begin, last_end] = pages.LastRange();
    if (first_begin == kBlockPages) {
        return;
    }
    if (first_begin == last_begin) {
        UpdatePageWatchers<track, is_read>(base + (first_begin << kPageBits),
                                           (first_end - first_begin) << kPageBits);
        return;
    }
    ASSERT((base & (kBlockBytes - 1)) == 0);
    const u64 block = base / kBlockBytes;
    ASSERT(block < kBlockCount);
    std::scoped_lock lock{locks[block]};
    const u64 base_page = base >> kPageBits;
    ApplyWatches<track, is_read>(base_page + first_begin, base_page + last_end, &pages);
}

bool PageManager::Impl::GuestFaultSignalHandler(void* context, void* fault_address_pointer) {
    FaultEntryPoints* const entry = rasterizer.load(std::memory_order_acquire);
    Impl* const manager = self.load(std::memory_order_acquire);
    if (entry == nullptr || manager == nullptr) {
        return false;
    }
    const auto fault_address = reinterpret_cast<u64>(fault_address_pointer);
    const bool gpu_side = entry->IsGpuSideThread();
    if (gpu_side) {
        QuarnStats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
    }
    const bool is_write = Common::IsWriteError(context);

    const u64 page = fault_address & ~(kPageSize - 1);
    if (page == last_fault_page) {
        ++fault_repeats;
        if (fault_address < (1ULL << kAddressSpaceBits) && fault_repeats >= kStuckPageRepeats &&
            manager->IsReadWatched(fault_address)) {
            fault_repeats = 0;
            entry->ReleaseStuckPage(page, is_write, gpu_side);
        }
    } else {
        last_fault_page = page;
        fault_repeats = 0;
    }
    // A page nobody here watches that keeps faulting was protected by someone
    // else: answering "handled" would fault again forever. A single fault on
    // an unwatched page is taken, since another thread may have just lifted
    // the watch the fault was meant for.
    if (fault_repeats >= kStuckPageRepeats && !manager->IsWatched(fault_address)) {
        return false;
    }

    if (is_write) {
        // Timed while statistics are on, also when the call leaves by an exception.
        std::optional<Vulkan::ScopedNs> timer;
        if (QuarnStats::enabled) {
            timer.emplace(QuarnStats::t_write_faults);
        }
        NoteWriteFaultRegion(fault_address);
        const u64 downloads = quarn_downloads;
        const u64 start = NowNs();
        const bool handled = entry->OnWriteFault(fault_address, gpu_side);
        if (gpu_side || quarn_downloads != downloads) {
            NoteReadFault(context, fault_address, gpu_side, NowNs() - start, true);
        }
        return handled;
    }
    QuarnStats::read_faults.fetch_add(1, std::memory_order_relaxed);
    std::optional<Vulkan::ScopedNs> timer;
    if (QuarnStats::enabled) {
        timer.emplace(QuarnStats::t_read_faults);
    }
    const u64 start = NowNs();
    const bool handled = entry->ReadMemory(fault_address, 8, gpu_side);
    NoteReadFault(context, fault_address, gpu_side, NowNs() - start, false);
    return handled;
}

namespace {

struct FaultStats {
    std::mutex mutex;
    std::array<u64, 2> count{};
    std::array<u64, 2> ns{};
    u64 write_count = 0;
    u64 write_ns = 0;
    std::unordered_map<u64, u32> by_rip;
    std::unordered_map<u64, u32> by_window;
    u64 last = 0;
};

// The at most 8 largest entries, by count and then key, both descending.
std::vector<std::pair<u32, u64>> Largest(const std::unordered_map<u64, u32>& map) {
    std::vector<std::pair<u32, u64>> entries;
    entries.reserve(map.size());
    for (const auto& [key, count] : map) {
        entries.emplace_back(count, key);
    }
    const std::size_t shown = std::min<std::size_t>(entries.size(), 8);
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(shown),
                      entries.end(), std::greater<>{});
    entries.resize(shown);
    return entries;
}

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1'000'000.0;
}

} // namespace

void PageManager::Impl::NoteReadFault(void* context, u64 addr, bool gpu_side, u64 elapsed_ns,
                                      bool is_write) {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FAULT_STATS");
        return value != nullptr && value[0] == '1';
    }();
    if (!on) {
        return;
    }
    static FaultStats stats;
    constexpr u64 kWriteRip = 1ULL << 63;
    constexpr u64 kWriteWindow = 1ULL << 47;
    std::scoped_lock lock{stats.mutex};
    ++stats.by_rip[Common::GetRip(context) | (is_write ? kWriteRip : 0)];
    ++stats.by_window[(addr / 65536) | (is_write ? kWriteWindow : 0)];
    if (is_write) {
        ++stats.write_count;
        stats.write_ns += elapsed_ns;
    } else {
        ++stats.count[gpu_side];
        stats.ns[gpu_side] += elapsed_ns;
    }
    const u64 now = NowNs();
    if (stats.last == 0) {
        stats.last = now;
    }
    if (now - stats.last < kFaultStatsPeriodNs) {
        return;
    }
    stats.last = now;
    std::printf("Fault stats (5 s): guest-thread read faults %llu (%.1f ms), GPU-side %llu "
                "(%.1f ms), writes into GPU-written memory %llu (%.1f ms)\n",
                static_cast<unsigned long long>(stats.count[0]), Ms(stats.ns[0]),
                static_cast<unsigned long long>(stats.count[1]), Ms(stats.ns[1]),
                static_cast<unsigned long long>(stats.write_count), Ms(stats.write_ns));
    for (const auto& [count, key] : Largest(stats.by_rip)) {
        std::printf("  %s rip %#llx: %u\n", (key & kWriteRip) != 0 ? "write" : "read",
                    static_cast<unsigned long long>(key & ~kWriteRip), count);
    }
    for (const auto& [count, key] : Largest(stats.by_window)) {
        std::printf("  %s window %#llx: %u\n", (key & kWriteWindow) != 0 ? "write" : "read",
                    static_cast<unsigned long long>((key & (kWriteWindow - 1)) * 65536), count);
    }
    std::fflush(stdout);
    stats.by_rip.clear();
    stats.by_window.clear();
    stats.count = {};
    stats.ns = {};
    stats.write_count = 0;
    stats.write_ns = 0;
}

PageManager::PageManager(FaultEntryPoints* rasterizer)
    : impl{std::make_unique<SignalImpl>(rasterizer)} {}

PageManager::~PageManager() = default;

void PageManager::OnGpuMap(u64 addr, u64 size) {
    impl->OnMap(addr, size);
}

void PageManager::OnGpuUnmap(u64 addr, u64 size) {
    impl->OnUnmap(addr, size);
}

bool PageManager::IsReadWatched(u64 addr) const {
    return impl->IsReadWatched(addr);
}

PageState PageManager::GetPageState(u64 addr) const {
    return impl->Snapshot(addr);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchers(u64 addr, u64 size) {
    impl->UpdatePageWatchers<track, is_read>(addr, size);
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(u64 base,
                                              const Common::BitArray<kBlockPages>& pages) {
    impl->UpdatePageWatchersForRegion<track, is_read>(base, pages);
}

template void PageManager::UpdatePageWatchers<true, true>(u64, u64);
template void PageManager::UpdatePageWatchers<true, false>(u64, u64);
template void PageManager::UpdatePageWatchers<false, true>(u64, u64);
template void PageManager::UpdatePageWatchers<false, false>(u64, u64);
template void PageManager::UpdatePageWatchersForRegion<true, true>(u64, const Common::BitArray<1024>&);
template void PageManager::UpdatePageWatchersForRegion<true, false>(u64, const Common::BitArray<1024>&);
template void PageManager::UpdatePageWatchersForRegion<false, true>(u64, const Common::BitArray<1024>&);
template void PageManager::UpdatePageWatchersForRegion<false, false>(u64, const Common::BitArray<1024>&);

} // namespace VideoCore
