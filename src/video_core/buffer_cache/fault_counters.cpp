#include "video_core/buffer_cache/fault_counters.h"

#include "video_core/buffer_cache/buffer_cache.h"

namespace VideoCore {

std::atomic<u64> g_invalidate_downloads{0};
std::atomic<u64> g_invalidate_download_ns{0};
std::array<std::atomic<u32>, 4> g_fetch_refused{};
std::array<std::atomic<u32>, 64> g_download_reasons{};
std::atomic<u32> g_direct_page_reads{0};
std::atomic<u32> g_waited_page_reads{0};
std::atomic<u32> g_old_byte_fetches{0};
std::atomic<u32> g_fetch_deferrals{0};
std::atomic<u32> g_read_on_gpu_bytes{0};
std::atomic<u32> g_read_same_page{0};
std::atomic<u64> g_read_queue_us{0};
std::atomic<u64> g_read_wait_us{0};
std::atomic<u32> g_readback_waits{0};
std::atomic<u32> g_readback_read_waits{0};
std::atomic<u32> g_readback_yields{0};
StuckPageCounts g_stuck_pages;

void NoteWriteFaultRegion(u64 addr) {
    constexpr u64 kFirst = 0x10'0000'0000ULL;
    if (BufferStatsMode() != 2 || addr < kFirst || addr >= kFirst + (kRegionFaultWindows << 20)) {
        return;
    }
    g_region_faults[(addr - kFirst) >> 20].fetch_add(1, std::memory_order_relaxed);
}

} // namespace VideoCore
