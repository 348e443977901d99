#include "video_core/page_manager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "common/range_lock.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "common/spin_lock.h"
#include "common/thread.h"
#include "common/thread_locals.h"
#include "core/signal_dispatch.h"
#include "video_core/buffer_cache/fault_counters.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/guest_fault_worker.h"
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

// Read watches removed from unwatched pages, and how many of them have been
// reported. Counted wherever it happens; printed only outside fault handlers.
std::atomic<u32> g_unwatched_read_removals{0};
std::atomic<u32> g_unwatched_read_reported{0};

// The last range watched while not fully GPU mapped, noted by a fault handler
// for the fault worker to report.
std::atomic<u64> g_unmapped_watch_start{0};
std::atomic<u64> g_unmapped_watch_end{0};
std::atomic<bool> g_unmapped_watch_pending{false};

// QUARN_FAULT_STATS=1: fault counts and times, by faulting instruction and by
// 64 KiB window, reported every 5 s by the fault worker. The fault paths only
// add to these atomics.
bool FaultStatsOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FAULT_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Set while this thread runs fault work inside its own signal handler. Only
// threads that prepared their thread-local variables get there.
thread_local bool t_in_fault_handler = false;

// Each faulting thread's previous faulting page and how often in a row it
// faulted there, by thread id: a guest thread's fault handler reads no
// thread-local variable (its first read would make them, allocating inside
// the handler). A thread takes an entry at its first fault, a free one or
// one whose thread has ended, and keeps it; only the owner writes it.
class FaultRepeats {
public:
    struct Entry {
        std::atomic<u32> thread{0};
        std::atomic<u64> last_fault_page{~0ULL};
        std::atomic<u32> fault_repeats{0};
    };

    // Async-signal-safe. The thread's entry; null when every entry belongs
    // to a thread still running, and the thread goes without repeat
    // detection until one ends.
    Entry* For(u32 thread) {
        const std::size_t first = thread % kEntries;
        for (std::size_t probe = 0; probe < kEntries; ++probe) {
            Entry& entry = entries[(first + probe) % kEntries];
            u32 owner = entry.thread.load(std::memory_order_acquire);
            if (owner == thread) {
                return &entry;
            }
            // Entries are never given back, so a thread's own entry lies
            // before the first free one in its probe order. One taken
            // meanwhile is another thread's.
            if (owner == 0 &&
                entry.thread.compare_exchange_strong(owner, thread, std::memory_order_acq_rel)) {
                return &entry;
            }
        }
        for (Entry& entry : entries) {
            u32 owner = entry.thread.load(std::memory_order_acquire);
            if (!ThreadEnded(owner) ||
                !entry.thread.compare_exchange_strong(owner, thread, std::memory_order_acq_rel)) {
                continue;
            }
            entry.last_fault_page.store(~0ULL, std::memory_order_relaxed);
            entry.fault_repeats.store(0, std::memory_order_relaxed);
            return &entry;
        }
        return nullptr;
    }

    static constexpr std::size_t kEntries = 256;

private:
    static bool ThreadEnded(u32 thread) {
        return ::syscall(SYS_tgkill, ::getpid(), thread, 0) != 0 && errno == ESRCH;
    }

    std::array<Entry, kEntries> entries{};
};

FaultRepeats g_fault_repeats;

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
            // Reported later: this may run inside a fault handler.
            g_unwatched_read_removals.fetch_add(1, std::memory_order_relaxed);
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
        worker = std::make_unique<GuestFaultWorker>(RunFaultOnWorker, PrintNoticesOnWorker, this);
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
        // Ends after the faults it was given; the page table outlives it.
        worker.reset();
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

    // Prints what the fault paths only counted; never from a fault handler.
    static void PrintNotices();

    static std::atomic<Impl*> self;
    static std::atomic<FaultEntryPoints*> rasterizer;

private:
    // Walks [first_page, end_page), applying the delta to the pages the mask
    // selects (all when there is no mask), and protects each run of pages
    // whose protection must change, merged across pages already right.
    template <bool track, bool is_read>
    void ApplyWatches(u64 first_page, u64 end_page, const Common::BitArray<kBlockPages>* mask);

    // Classifies a fault and has it handled, on the worker or in place.
    static bool TakeFault(void* context, u64 fault_address);
    // Counts the thread's faults in a row on one page; marks a page to
    // release when it keeps faulting with a read watch.
    void NoteRepeat(FaultRepeats::Entry& repeats, GuestFault& fault) const;
    // The fault's work: the same on the worker and in place.
    bool HandleFault(FaultEntryPoints& entry, const GuestFault& fault, bool gpu_side);
    static bool RunFaultOnWorker(void* owner, const GuestFault& fault);
    static void PrintNoticesOnWorker(void* owner);
    static void NoteFault(const GuestFault& fault, bool gpu_side, u64 elapsed_ns);
    static bool NoticesPending();
    static void ReportFaultStats();

    PageState* cached_pages = nullptr;
    std::array<Common::SpinLock, kBlockCount> locks{};
    std::unique_ptr<GuestFaultWorker> worker;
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
        if (t_in_fault_handler) {
            g_unmapped_watch_start.store(start, std::memory_order_relaxed);
            g_unmapped_watch_end.store(end, std::memory_order_relaxed);
            g_unmapped_watch_pending.store(true, std::memory_order_release);
        } else {
            LOG_WARNING("Render",
                        "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                        start, end);
        }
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
    // The handler interrupts code that may read errno next.
    const int saved_errno = errno;
    const bool handled = TakeFault(context, reinterpret_cast<u64>(fault_address_pointer));
    errno = saved_errno;
    return handled;
}

bool PageManager::Impl::TakeFault(void* context, u64 fault_address) {
    FaultEntryPoints* const entry = rasterizer.load(std::memory_order_acquire);
    Impl* const manager = self.load(std::memory_order_acquire);
    if (entry == nullptr || manager == nullptr) {
        return false;
    }
    // Only the runtime's own threads may be GPU-side, and only a thread
    // that prepared its thread-local variables may have them read here.
    const u32 thread = Common::CurrentThreadId();
    const bool gpu_side = Common::ThreadLocalsPrepared(thread) && entry->IsGpuSideThread();
    if (gpu_side) {
        QuarnStats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
    }
    GuestFault fault{.address = fault_address,
                     .rip = Common::GetRip(context),
                     .is_write = Common::IsWriteError(context)};
    if (FaultRepeats::Entry* const repeats = g_fault_repeats.For(thread)) {
        manager->NoteRepeat(*repeats, fault);
    }

    // A guest thread may have been interrupted anywhere, also inside the
    // allocator or stdio: a worker does the work.
    // The runtime's own GPU-side threads fault only at their own guest
    // accesses, where they may hold (recursively) locks the work takes
    // again; handing over would deadlock them, so they work here. So does
    // the worker when its own work faults.
    GuestFaultWorker& worker = *manager->worker;
    if (!gpu_side && !worker.OnWorker(thread)) {
        return worker.Submit(fault);
    }
    const bool was_in_handler = t_in_fault_handler;
    t_in_fault_handler = true;
    const bool handled = manager->HandleFault(*entry, fault, gpu_side);
    t_in_fault_handler = was_in_handler;
    if (NoticesPending()) {
        worker.Wake();
    }
    return handled;
}

void PageManager::Impl::NoteRepeat(FaultRepeats::Entry& repeats, GuestFault& fault) const {
    const u64 page = fault.address & ~(kPageSize - 1);
    u32 count = 0;
    if (page == repeats.last_fault_page.load(std::memory_order_relaxed)) {
        count = repeats.fault_repeats.load(std::memory_order_relaxed) + 1;
        if (fault.address < (1ULL << kAddressSpaceBits) && count >= kStuckPageRepeats &&
            IsReadWatched(fault.address)) {
            count = 0;
            fault.release_stuck = true;
        }
    } else {
        repeats.last_fault_page.store(page, std::memory_order_relaxed);
    }
    repeats.fault_repeats.store(count, std::memory_order_relaxed);
    fault.repeated = count >= kStuckPageRepeats;
}

bool PageManager::Impl::RunFaultOnWorker(void* owner, const GuestFault& fault) {
    FaultEntryPoints* const entry = rasterizer.load(std::memory_order_acquire);
    if (entry == nullptr) {
        return false;
    }
    return static_cast<Impl*>(owner)->HandleFault(*entry, fault, false);
}

void PageManager::Impl::PrintNoticesOnWorker(void*) {
    PrintNotices();
    ReportFaultStats();
}

bool PageManager::Impl::HandleFault(FaultEntryPoints& entry, const GuestFault& fault,
                                    bool gpu_side) {
    const u64 fault_address = fault.address;
    const bool is_write = fault.is_write;
    if (fault.release_stuck) {
        entry.ReleaseStuckPage(fault_address & ~(kPageSize - 1), is_write, gpu_side);
    }
    // A page nobody here watches that keeps faulting was protected by someone
    // else: answering "handled" would fault again forever. A single fault on
    // an unwatched page is taken, since another thread may have just lifted
    // the watch the fault was meant for.
    if (fault.repeated && !IsWatched(fault_address)) {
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
        const bool handled = entry.OnWriteFault(fault_address, gpu_side);
        if (gpu_side || quarn_downloads != downloads) {
            NoteFault(fault, gpu_side, NowNs() - start);
        }
        return handled;
    }
    QuarnStats::read_faults.fetch_add(1, std::memory_order_relaxed);
    std::optional<Vulkan::ScopedNs> timer;
    if (QuarnStats::enabled) {
        timer.emplace(QuarnStats::t_read_faults);
    }
    const u64 start = NowNs();
    const bool handled = entry.ReadMemory(fault_address, 8, gpu_side);
    NoteFault(fault, gpu_side, NowNs() - start);
    return handled;
}

namespace {

// Counts by key in a fixed open-addressed table: adding neither allocates nor
// locks. A key keeps its entry once it has one; keys beyond the table's room
// are counted as unlisted.
class FaultKeyCounts {
public:
    void Add(u64 key) {
        const u64 stored = key + 1;
        const std::size_t first = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 56);
        for (std::size_t probe = 0; probe < kEntries; ++probe) {
            Entry& entry = entries[(first + probe) % kEntries];
            u64 current = entry.key.load(std::memory_order_acquire);
            // A failed exchange leaves in current the key that took the entry.
            if (current == 0 &&
                entry.key.compare_exchange_strong(current, stored, std::memory_order_acq_rel)) {
                current = stored;
            }
            if (current == stored) {
                entry.count.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        unlisted.fetch_add(1, std::memory_order_relaxed);
    }

    // The at most 8 largest counts since the last call, by count and then key,
    // both descending; zeroes the counts.
    std::vector<std::pair<u32, u64>> TakeLargest() {
        std::vector<std::pair<u32, u64>> taken;
        for (Entry& entry : entries) {
            const u64 stored = entry.key.load(std::memory_order_acquire);
            const u32 count = stored != 0 ? entry.count.exchange(0, std::memory_order_relaxed) : 0;
            if (count != 0) {
                taken.emplace_back(count, stored - 1);
            }
        }
        const std::size_t shown = std::min<std::size_t>(taken.size(), 8);
        std::partial_sort(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(shown),
                          taken.end(), std::greater<>{});
        taken.resize(shown);
        return taken;
    }

    u32 TakeUnlisted() {
        return unlisted.exchange(0, std::memory_order_relaxed);
    }

private:
    static constexpr std::size_t kEntries = 256;
    struct Entry {
        std::atomic<u64> key{0};
        std::atomic<u32> count{0};
    };
    std::array<Entry, kEntries> entries{};
    std::atomic<u32> unlisted{0};
};

struct FaultStats {
    std::array<std::atomic<u64>, 2> count{};
    std::array<std::atomic<u64>, 2> ns{};
    std::atomic<u64> write_count{0};
    std::atomic<u64> write_ns{0};
    FaultKeyCounts by_rip;
    FaultKeyCounts by_window;
    std::atomic<u64> last_report{0};
};

FaultStats g_fault_stats;

constexpr u64 kWriteRip = 1ULL << 63;
constexpr u64 kWriteWindow = 1ULL << 47;

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1'000'000.0;
}

} // namespace

void PageManager::Impl::NoteFault(const GuestFault& fault, bool gpu_side, u64 elapsed_ns) {
    if (!FaultStatsOn()) {
        return;
    }
    FaultStats& stats = g_fault_stats;
    stats.by_rip.Add(fault.rip | (fault.is_write ? kWriteRip : 0));
    stats.by_window.Add((fault.address / 65536) | (fault.is_write ? kWriteWindow : 0));
    if (fault.is_write) {
        stats.write_count.fetch_add(1, std::memory_order_relaxed);
        stats.write_ns.fetch_add(elapsed_ns, std::memory_order_relaxed);
    } else {
        stats.count[gpu_side].fetch_add(1, std::memory_order_relaxed);
        stats.ns[gpu_side].fetch_add(elapsed_ns, std::memory_order_relaxed);
    }
}

bool PageManager::Impl::NoticesPending() {
    const u32 removals = g_unwatched_read_removals.load(std::memory_order_relaxed);
    const u32 reported = g_unwatched_read_reported.load(std::memory_order_relaxed);
    return (reported < removals && reported < kMaxUnwatchedReadReports) ||
           g_unmapped_watch_pending.load(std::memory_order_relaxed) ||
           (FaultStatsOn() &&
            NowNs() - g_fault_stats.last_report.load(std::memory_order_relaxed) >=
                kFaultStatsPeriodNs);
}

void PageManager::Impl::PrintNotices() {
    const u32 removals = g_unwatched_read_removals.load(std::memory_order_relaxed);
    u32 reported = g_unwatched_read_reported.load(std::memory_order_relaxed);
    while (reported < removals && reported < kMaxUnwatchedReadReports) {
        if (g_unwatched_read_reported.compare_exchange_weak(reported, reported + 1,
                                                            std::memory_order_relaxed)) {
            std::printf("Page watches: read watch removed from an unwatched page (ignored)\n");
            ++reported;
        }
    }
    if (g_unmapped_watch_pending.exchange(false, std::memory_order_acquire)) {
        LOG_WARNING("Render", "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                    g_unmapped_watch_start.load(std::memory_order_relaxed),
                    g_unmapped_watch_end.load(std::memory_order_relaxed));
    }
}

void PageManager::Impl::ReportFaultStats() {
    if (!FaultStatsOn()) {
        return;
    }
    FaultStats& stats = g_fault_stats;
    const u64 now = NowNs();
    u64 last = stats.last_report.load(std::memory_order_relaxed);
    if (now - last < kFaultStatsPeriodNs ||
        !stats.last_report.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        return;
    }
    std::array<u64, 2> count{};
    std::array<u64, 2> ns{};
    for (std::size_t i = 0; i < 2; ++i) {
        count[i] = stats.count[i].exchange(0, std::memory_order_relaxed);
        ns[i] = stats.ns[i].exchange(0, std::memory_order_relaxed);
    }
    const u64 write_count = stats.write_count.exchange(0, std::memory_order_relaxed);
    const u64 write_ns = stats.write_ns.exchange(0, std::memory_order_relaxed);
    if (count[0] + count[1] + write_count == 0) {
        return;
    }
    std::printf("Fault stats (5 s): guest-thread read faults %llu (%.1f ms), GPU-side %llu "
                "(%.1f ms), writes into GPU-written memory %llu (%.1f ms)\n",
                static_cast<unsigned long long>(count[0]), Ms(ns[0]),
                static_cast<unsigned long long>(count[1]), Ms(ns[1]),
                static_cast<unsigned long long>(write_count), Ms(write_ns));
    for (const auto& [faults, key] : stats.by_rip.TakeLargest()) {
        std::printf("  %s rip %#llx: %u\n", (key & kWriteRip) != 0 ? "write" : "read",
                    static_cast<unsigned long long>(key & ~kWriteRip), faults);
    }
    for (const auto& [faults, key] : stats.by_window.TakeLargest()) {
        std::printf("  %s window %#llx: %u\n", (key & kWriteWindow) != 0 ? "write" : "read",
                    static_cast<unsigned long long>((key & (kWriteWindow - 1)) * 65536), faults);
    }
    if (const u32 unlisted = stats.by_rip.TakeUnlisted() + stats.by_window.TakeUnlisted();
        unlisted != 0) {
        std::printf("  unlisted: %u\n", unlisted);
    }
    std::fflush(stdout);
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
    if constexpr (!track && is_read) {
        if (!t_in_fault_handler) {
            Impl::PrintNotices();
        }
    }
}

template <bool track, bool is_read>
void PageManager::UpdatePageWatchersForRegion(u64 base,
                                              const Common::BitArray<kBlockPages>& pages) {
    impl->UpdatePageWatchersForRegion<track, is_read>(base, pages);
    if constexpr (!track && is_read) {
        if (!t_in_fault_handler) {
            Impl::PrintNotices();
        }
    }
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
