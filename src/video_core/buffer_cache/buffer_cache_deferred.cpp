// Work deferred behind pending readbacks, and the calls through which the
// command processor lands, polls and looks into them.

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "shim/quarn_copy.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

// Queues jobs behind GPU readbacks that have not landed yet and answers questions about what is
// pending. DeferUntilLastReadback wraps a job with timing and bookkeeping and hangs it on the
// newest entry of pending_readbacks. While it waits, deferred_values holds the value its label
// will receive, which DeferredFenceTick looks up by address. The polling and landing calls go
// through CompleteReadbacks, and the counters here total the jobs and their delay.
std::atomic<u32> g_deferred_fences{0};
std::atomic<u64> g_deferred_us{0};
std::atomic<u64> g_deferred_max_us{0};

namespace {

constexpr std::size_t kLoggedLabels = 12;

// Logs each of the first distinct label addresses once.
void LogDeferredLabel(u64 label, u64 tick) {
    static std::mutex labels_mutex;
    static std::unordered_map<u64, u32> seen;
    std::scoped_lock lock{labels_mutex};
    // The limit is tested before the insert, so the twelfth label is still logged. After that the
    // map stops growing.
    if (seen.size() >= kLoggedLabels) {
        return;
    }
    if (seen[label]++ == 0) {
        std::printf("Deferred fence: label %#llx (tick %llu)\n",
                    static_cast<unsigned long long>(label), static_cast<unsigned long long>(tick));
        std::fflush(stdout);
    }
}

} // namespace

// Returns false with fn untouched when nothing is pending, so the caller still owns the job and
// can run it at once. On true, fn has been moved from.
bool BufferCache::DeferUntilLastReadback(Common::UniqueFunction<void>& fn, u64 label, u64 value,
                                         u32 size) {
    if (pending_readbacks.empty()) {
        return false;
    }
    g_deferred_fences.fetch_add(1);
    PendingReadback& newest = pending_readbacks.back();
    LogDeferredLabel(label, newest.tick);
    deferred_jobs.fetch_add(1);
    Common::UniqueFunction<void> timed =
        [this, work = std::move(fn), then = std::chrono::steady_clock::now()]() mutable {
            const u64 us = static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::steady_clock::now() - then)
                                                .count());
            g_deferred_us.fetch_add(us);
            u64 largest = g_deferred_max_us.load();
            // A failed exchange reloads largest. With us = 50, if another thread stores 70 first,
            // the test 50 > 70 ends the loop and the larger value stays.
            while (us > largest && !g_deferred_max_us.compare_exchange_weak(largest, us)) {
            }
            // The count drops before the job runs, so a job that asks DeferredFenceCount does not
            // count itself.
            deferred_jobs.fetch_sub(1);
            work();
        };
    if (label == 0) {
        newest.deferred.push_back(std::move(timed));
        return true;
    }
    deferred_labels.insert(label);
    deferred_values[label] = {value, size == 0 ? 4u : size, newest.tick};
    newest.deferred.push_back([this, label, work = std::move(timed)]() mutable {
        if (const auto it = deferred_labels.find(label); it != deferred_labels.end()) {
            deferred_labels.erase(it);
        }
        // The pending value goes once no entry for this label remains, and before work() runs, so
        // the job does not find its own label still pending.
        if (!deferred_labels.contains(label)) {
            deferred_values.erase(label);
        }
        work();
    });
    return true;
}

// The four bytes at address must lie wholly inside a label's span. For an 8-byte label at 0x1000,
// address 0x1004 shifts the value by 32 bits and yields its upper half.
bool BufferCache::DeferredFenceTick(u64 address, u64& tick, u32* value) const {
    for (const auto& [label, pending] : deferred_values) {
        if (label <= address && address + 4 <= label + pending.size) {
            tick = pending.tick;
            if (value != nullptr) {
                *value = static_cast<u32>(pending.value >> ((8 * (address - label)) % 64));
            }
            return true;
        }
    }
    return false;
}

u32 BufferCache::DeferredFenceCount() const {
    return deferred_jobs.load();
}

u32 BufferCache::ReadbacksInFlight() const {
    return readbacks_in_flight.load();
}

std::optional<u64> BufferCache::OldestReadbackTick() const {
    if (pending_readbacks.empty()) {
        return std::nullopt;
    }
    return pending_readbacks.front().tick;
}

// Testing the back entry is enough as long as readbacks are queued in tick order. A tick at or
// past the current one belongs to work not submitted yet.
bool BufferCache::HasUnsubmittedReadback() const {
    return !pending_readbacks.empty() && pending_readbacks.back().tick >= scheduler.CurrentTick();
}

void BufferCache::PollReadbacksNow() {
    if (pending_readbacks.empty()) {
        return;
    }
    // Refreshing first lets the pass below see the GPU's latest progress, since it lands finished
    // readbacks without waiting.
    scheduler.GetMasterSemaphore()->Refresh();
    poll_count = 0;
    CompleteReadbacks(false, ~0ULL);
}

void BufferCache::LandReadbacks(u64 tick) {
    CompleteReadbacks(true, tick);
}

void BufferCache::AfterCopies(Common::UniqueFunction<void> callable) {
    auto shared = std::make_shared<Common::UniqueFunction<void>>(std::move(callable));
    QuarnCopy::AfterCopies([shared] { (*shared)(); });
}

std::string BufferCache::DebugSizes() const {
    std::size_t records = 0;
    for (const auto& [page, writes] : page_writes) {
        records += writes.size();
    }
    // The write-fault path keeps no hot windows yet.
    constexpr std::size_t hot_window_count = 0;
    std::size_t ranges = 0;
    {
        std::shared_lock lock{gpu_ranges_mutex};
        ranges = gpu_written.Count();
    }
    return fmt::format("{} page write records ({} entries), {} lazy pages, {} hot windows, {} "
                       "arenas, {} pending readbacks, {} GPU-written ranges",
                       page_writes.size(), records, lazy_pages.size(), hot_window_count,
                       arena_buffers.size(), pending_readbacks.size(), ranges);
}

} // namespace VideoCore
