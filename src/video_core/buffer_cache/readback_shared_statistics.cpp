// The readback counters, window kinds and writer lists that the buffer
// statistics report. Without writer statistics a window has no writer list.

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/readback_diagnostics.h"

namespace VideoCore {

std::atomic<u32> g_async_readbacks{0};
std::atomic<u64> g_readback_bytes{0};
std::atomic<u32> g_pieces_recurring{0};
std::atomic<u32> g_pieces_protected{0};
std::atomic<u32> g_guard_lines{0};
std::atomic<u32> g_swept_pages{0};
std::atomic<u32> g_swept_windows{0};
std::atomic<u32> g_deferred_fences{0};
std::atomic<u64> g_deferred_us{0};
std::atomic<u64> g_deferred_max_us{0};

std::mutex g_rb_stats_mutex;
std::unordered_map<u64, u32> g_rb_window_kinds;

std::string WindowWriters(u64) {
    return {};
}

} // namespace VideoCore
