// The window kinds and writer lists that the readback window report shows.
// The buffer cache statistics own their contents; without writer statistics a
// window has no writer list.

#include "video_core/buffer_cache/readback_diagnostics.h"

namespace VideoCore {

std::mutex g_rb_stats_mutex;
std::unordered_map<u64, u32> g_rb_window_kinds;

std::string WindowWriters(u64) {
    return {};
}

} // namespace VideoCore
