/*
 * Defines the counters that the header's list declares, each starting at zero.
 */
#include "common/quarn_stats.h"

namespace QuarnStats {

#define QUARN_DEFINE_COUNTER(name) std::atomic<u64> name{0};
QUARN_STATS_COUNTERS(QUARN_DEFINE_COUNTER)
#undef QUARN_DEFINE_COUNTER

std::atomic<s64> hot_pages{0};
std::atomic<s32> gpu_thread_clock{-1};

} // namespace QuarnStats
