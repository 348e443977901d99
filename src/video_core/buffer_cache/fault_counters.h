#pragma once

// Counters of CPU faults into GPU data, bumped by the fault and fetch paths
// and read and zeroed by the buffer statistics.

#include <array>
#include <atomic>

#include "common/types.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"

namespace VideoCore {

// InvalidateMemory calls that had to fetch GPU data, and their nanoseconds;
// read and reset by the unmap statistics.
extern std::atomic<u64> g_invalidate_downloads;
extern std::atomic<u64> g_invalidate_download_ns;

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
