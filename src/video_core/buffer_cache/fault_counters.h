#pragma once

// Counters of CPU faults into GPU data, bumped by the fault and fetch paths
// and read and zeroed by the buffer statistics.

#include <array>
#include <atomic>

#include "common/types.h"

namespace VideoCore {

// InvalidateMemory calls that had to fetch GPU data, and their nanoseconds;
// read and reset by the unmap statistics.
extern std::atomic<u64> g_invalidate_downloads;
extern std::atomic<u64> g_invalidate_download_ns;

// Refusals of FetchableWindowTick, by reason.
enum class FetchRefusal : u32 { LazyPage, PendingReadback, NoGpuWriteTick, OpenCommandBuffer };
extern std::array<std::atomic<u32>, 4> g_fetch_refused;
// Full downloads by case: 1 write, 2 on GPU bytes, 4 lazy page, 8 pending
// readback on the page, 16 GPU bytes in flight, 32 written in the open
// command buffer.
extern std::array<std::atomic<u32>, 64> g_download_reasons;
extern std::atomic<u32> g_direct_page_reads;
extern std::atomic<u32> g_waited_page_reads;
extern std::atomic<u32> g_old_byte_fetches;
extern std::atomic<u32> g_fetch_deferrals;
extern std::atomic<u32> g_read_on_gpu_bytes;
extern std::atomic<u32> g_read_same_page;
extern std::atomic<u64> g_read_queue_us;
extern std::atomic<u64> g_read_wait_us;
extern std::atomic<u32> g_readback_waits;
extern std::atomic<u32> g_readback_read_waits;
extern std::atomic<u32> g_readback_yields;

// Process-wide counts of ReleaseStuckPage outcomes.
struct StuckPageCounts {
    std::atomic<u32> events{0};
    std::atomic<u32> landed{0};
    std::atomic<u32> waited{0};
    std::atomic<u32> unwatched{0};
    std::atomic<u32> other{0};
};
extern StuckPageCounts g_stuck_pages;

// Counts a write fault in its 1 MiB window in buffer statistics mode 2.
void NoteWriteFaultRegion(u64 addr);

} // namespace VideoCore
