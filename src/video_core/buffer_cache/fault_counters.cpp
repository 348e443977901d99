#include "video_core/buffer_cache/fault_counters.h"

#include "video_core/buffer_cache/buffer_cache.h"

namespace VideoCore {

std::atomic<u64> g_invalidate_downloads{0};
std::atomic<u64> g_invalidate_download_ns{0};
// The fetch counters themselves are defined with the buffer statistics.
StuckPageCounts g_stuck_pages;

void NoteWriteFaultRegion(u64 addr) {
    constexpr u64 kFirst = 0x10'0000'0000ULL;
    if (BufferStatsMode() != 2 || addr < kFirst || addr >= kFirst + (kRegionFaultWindows << 20)) {
        return;
    }
    g_region_faults[(addr - kFirst) >> 20].fetch_add(1, std::memory_order_relaxed);
}

} // namespace VideoCore
