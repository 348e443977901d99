#pragma once

#include <atomic>
#include <cstdlib>

#include "common/types.h"

// Process-wide statistics counters. Every subsystem adds to its own counters;
// the frame statistics and the overlay read them. Counting that costs more
// than an atomic add is done only while the statistics switch is on.
namespace QuarnStats {

// QUARN_FRAME_STATS starting with '1' (any other value, "true" among them,
// leaves it off). One variable for the whole library, set when the library is
// loaded; the frame statistics print exactly when it is on, so that no report
// shows timings that were never measured.
inline const bool enabled = [] {
    const char* value = std::getenv("QUARN_FRAME_STATS");
    return value != nullptr && value[0] == '1';
}();

#define QUARN_STATS_COUNTERS(X)                                                                  \
    X(t_readback_wait) X(tick_wait_ns) X(sync_recording_ns) X(host_copies_wait_ns)               \
    X(host_copy_waits) X(copy_threads_wait_ns) X(gpu_idle_ns) X(t_gc) X(read_faults)             \
    X(t_read_faults) X(t_write_faults) X(tracker_faults) X(frame_wait_ns) X(submit_lock_ns)       \
    X(acquire_ns) X(present_ns) X(gpu_user_us) X(gpu_sys_us) X(gpu_invol_switches)               \
    X(gpu_vol_switches) X(gpu_minor_faults) X(gpu_signal_faults) X(images_registered)            \
    X(image_upload_bytes) X(buffer_upload_bytes) X(draws) X(dispatches) X(submissions)           \
    X(reduced_draws) X(scene_draws) X(t_resident) X(t_protect) X(t_image_create) X(t_refresh)    \
    X(t_staging) X(t_host_wait) X(protect_calls) X(protect_pages) X(protect_revoke_calls)        \
    X(protect_revoke_pages) X(t_copy) X(t_copy_cpu) X(copy_sys_us) X(copy_minflt) X(copy_bytes)  \
    X(ring_allocations) X(ring_failed) X(ring_queries) X(ring_stall_publishes)                   \
    X(arena_memory_bytes) X(arena_in_use_bytes) X(arena_released_bytes) X(image_bytes)           \
    X(images_live) X(gpu_frames)

#define QUARN_DECLARE_COUNTER(name) extern std::atomic<u64> name;
QUARN_STATS_COUNTERS(QUARN_DECLARE_COUNTER)
#undef QUARN_DECLARE_COUNTER

extern std::atomic<s64> hot_pages;
// Clock id of the GPU command thread's CPU-time clock, -1 when none.
extern std::atomic<s32> gpu_thread_clock;

} // namespace QuarnStats
