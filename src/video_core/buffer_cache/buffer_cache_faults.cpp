// CPU writes into guest memory the cache mirrors: invalidation, the write
// fault window, hot windows and stuck pages.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/emulator_settings.h"
#include "core/host_mask.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_counters.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

// Reacts to CPU writes into memory the GPU may also have written. InvalidateMemory reports a write
// to the memory tracker region by region and fetches GPU data where the tracker asks for it, while
// ExtendWriteFault widens a single fault to an aligned window. Hot windows are 1 MiB slots stamped
// with the time of the last write fetch, tested by IsCpuWriteHot and aged out by CoolHotWindows
// under one mutex. ReleaseStuckPage frees a page that readbacks keep protected, trying the
// cheapest way first.
constexpr u64 kRegionSize = MemoryTracker::kRegionSize;
constexpr u64 kGuestEnd = 1ULL << 40;
// Host mask bit 16 switches the write fault window off.
constexpr u64 kNoFaultWindow = 1ULL << 16;

u64 FaultSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// QUARN_FAULT_WINDOW in KiB: unset 256 KiB, above 1024 1 MiB, else at least
// 4 KiB rounded up to a power of two.
u64 FaultWindowBytes() {
    // Read once, so later changes to the environment have no effect. A value of 100 gives 128 KiB,
    // and 0 gives 4 KiB, which makes ExtendWriteFault do nothing.
    static const u64 window = [] {
        const char* value = std::getenv("QUARN_FAULT_WINDOW");
        if (value == nullptr) {
            return u64{256} << 10;
        }
        const u64 kib = std::strtoull(value, nullptr, 10);
        if (kib > 1024) {
            return u64{1} << 20;
        }
        return std::bit_ceil(std::max<u64>(kib, 4)) << 10;
    }();
    return window;
}

// The ttl is in seconds, and 0 means a stamp does not expire. The signed difference matters
// because a stamp can be newer than a now taken before the lock: the result is then negative and
// the window stays.
bool Expired(u64 now, u64 stamp, s64 ttl) {
    if (ttl == 0) {
        return false;
    }
    return static_cast<s64>(now - stamp) >= ttl * 1'000'000'000LL;
}

bool WatchesPage(const BufferCache::PendingReadback& readback, u64 page) {
    return std::any_of(readback.watched.begin(), readback.watched.end(), [page](const auto& run) {
        return run.first <= page && page < run.first + run.second;
    });
}

} // namespace

void BufferCache::InvalidateMemory(u64 addr, u64 size, bool gpu_side) {
    if (size == 0 || addr >= kGuestEnd) {
        return;
    }
    const bool fetch_gpu_data = EmulatorSettingsImpl::GetReadbacksMode() != 0;
    // Clamping size first keeps the sum from overflowing. A size of ~0 becomes 2^40, and the outer
    // min then cuts the end to the guest limit.
    const u64 end = std::min(kGuestEnd, addr + std::min(size, kGuestEnd));
    for (u64 piece = addr; piece < end;) {
        // Ends each piece at a region boundary, so one tracker call stays within one region. A
        // write of 0x3000 bytes that starts 0x1000 before a boundary becomes pieces of 0x1000 and
        // 0x2000.
        const u64 length = std::min(end - piece, kRegionSize - piece % kRegionSize);
        // The region lock is dropped before the fetch, which waits for the
        // GPU command thread.
        if (memory_tracker->InvalidateUnlessGpuModified(piece, length, fetch_gpu_data)) {
            const u64 start = FaultSteadyNs();
            ReadMemory(addr, size, true, gpu_side);
            g_invalidate_downloads.fetch_add(1, std::memory_order_relaxed);
            g_invalidate_download_ns.fetch_add(FaultSteadyNs() - start, std::memory_order_relaxed);
        }
        piece += length;
    }
}

void BufferCache::ExtendWriteFault(u64 addr) {
    const u64 window = FaultWindowBytes();
    if (window <= 4096 || Core::HostMaskSet(kNoFaultWindow)) {
        return;
    }
    // Rounds down to the window start: with 256 KiB, address 0x12345678 gives 0x12340000.
    memory_tracker->ExtendWriteFault(addr - addr % window, window);
}

// Lifetime in seconds, 3 by default. With 0 a stamped window stays hot for good, and
// CoolHotWindows removes nothing.
s64 BufferCache::HotWindowTtl() {
    static const s64 ttl = [] {
        const char* value = std::getenv("QUARN_HOT_WINDOW_TTL");
        return value == nullptr ? s64{3} : static_cast<s64>(std::atoll(value));
    }();
    return ttl;
}

void BufferCache::StampHotWindow(u64 addr) {
    const u64 now = FaultSteadyNs();
    std::scoped_lock lock{hot_windows_mutex};
    hot_windows[addr >> 20] = now;
}

bool BufferCache::IsCpuWriteHot(u64 addr, u64 size) {
    if (size == 0) {
        return false;
    }
    std::scoped_lock lock{hot_windows_mutex};
    if (hot_windows.empty()) {
        return false;
    }
    const u64 now = FaultSteadyNs();
    const s64 ttl = HotWindowTtl();
    // The last byte decides the last window: address 0x1FFFFF with size 2 covers windows 1 and 2.
    // If addr + size wraps around, the max falls back to the window of addr alone.
    const u64 last = (std::max(addr + size, addr + 1) - 1) >> 20;
    for (u64 window = addr >> 20; window <= last; ++window) {
        const auto it = hot_windows.find(window);
        if (it == hot_windows.end()) {
            continue;
        }
        if (ttl == 0 || static_cast<s64>(now - it->second) < ttl * 1'000'000'000LL) {
            return true;
        }
    }
    return false;
}

u32 BufferCache::CoolHotWindows() {
    const u64 now = FaultSteadyNs();
    const s64 ttl = HotWindowTtl();
    std::scoped_lock lock{hot_windows_mutex};
    const std::size_t cooled = std::erase_if(
        hot_windows, [&](const auto& entry) { return Expired(now, entry.second, ttl); });
    g_swept_windows.fetch_add(cooled, std::memory_order_relaxed);
    return static_cast<u32>(cooled);
}

// The work looks through pending_readbacks, so it is sent to the GPU command thread unless the
// caller is already on that side or there is no command processor.
void BufferCache::ReleaseStuckPage(u64 page, bool is_write, bool gpu_side) {
    const auto release = [this, page, is_write] {
        StuckPageCounts& counts = g_stuck_pages;
        const u32 n = counts.events.fetch_add(1) + 1;
        // Counts the readbacks that watch the page and finds the newest tick among them. It runs
        // again after the poll, because polling can land some of them.
        const auto holders = [&] {
            u32 held = 0;
            u64 tick = 0;
            for (const PendingReadback& readback : pending_readbacks) {
                if (WatchesPage(readback, page)) {
                    ++held;
                    tick = std::max(tick, readback.tick);
                }
            }
            return std::pair{held, tick};
        };
        const u32 held = holders().first;
        const char* outcome = "not a buffer readback";
        std::atomic<u32>* counter = &counts.other;
        if (held != 0) {
            PollReadbacksNow();
            const auto [left, tick] = holders();
            if (left == 0) {
                outcome = "landed (polled)";
                counter = &counts.landed;
            } else if (tick < scheduler.CurrentTick()) {
                // Waiting is possible here because even the newest holder's tick lies before the
                // current one, so its commands have been submitted.
                CompleteReadbacks(true, tick);
                outcome = "landed (waited for the GPU)";
                counter = &counts.waited;
            } else {
                // A holder that is not submitted yet cannot be waited for, so the page only loses
                // its read protection and the readback stays pending.
                UnwatchPage(page);
                outcome = "unprotected (not submitted)";
                counter = &counts.unwatched;
            }
        }
        counter->fetch_add(1);
        // Prints the first 12 events and then every 500th, so a page that faults repeatedly does
        // not flood the log.
        if (n <= 12 || n % 500 == 0) {
            std::printf("Stuck fault %u: %s of page %#llx, %u readbacks held it: %s (so far: %u "
                        "polled, %u waited, %u unprotected, %u other)\n",
                        n, is_write ? "write" : "read", static_cast<unsigned long long>(page), held,
                        outcome, counts.landed.load(), counts.waited.load(),
                        counts.unwatched.load(), counts.other.load());
            std::fflush(stdout);
        }
    };
    if (gpu_side || liverpool == nullptr) {
        release();
        return;
    }
    liverpool->SendCommand<true>(release);
}

} // namespace VideoCore
