#pragma once

// Diagnostics of the asynchronous readbacks: a GPU profiler span around the
// recording of their copies, how long after the GPU finished each readback's
// work it landed (QUARN_READBACK_LATENCY), and which 1 MiB windows of guest
// memory are read back (QUARN_READBACK_STATS). The statistics print one
// report every 5 s on standard output.

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/types.h"

namespace Vulkan {
class Scheduler;
class TimestampProfiler;
} // namespace Vulkan

namespace VideoCore {

// QUARN_READBACK_LATENCY ('1').
bool ReadbackLatencyEnabled();

// Charges the GPU time of the copies recorded in its lifetime to `label`,
// then gives it back to the label that was being timed before.
class ProfileCopy {
public:
    ProfileCopy(const Vulkan::Scheduler& scheduler, u64 label, const char* name);
    ~ProfileCopy();
    ProfileCopy(const ProfileCopy&) = delete;
    ProfileCopy& operator=(const ProfileCopy&) = delete;

private:
    Vulkan::TimestampProfiler* profiler;
    u64 resume_label = 0;
};

// Landing latency of readbacks. The completion notes are written on the draw
// scheduler's priority thread and read on the landing thread; the rest
// belongs to the thread that issues and lands readbacks.
class ReadbackLatency {
public:
    explicit ReadbackLatency(s64 (*now_ns)());

    // Whether the tick needs a completion note (once per tick in a row).
    bool NoteQueued(u64 tick);
    // The GPU has reached the tick (on the priority thread).
    void NoteCompleted(u64 tick);
    // A readback of the tick lands; prints the report every 5 s.
    void NoteLanded(u64 tick);

private:
    static constexpr u64 kNoTick = ~0ULL;

    s64 (*now)();
    // Slot (tick & 255): when the GPU was seen to finish that tick. A writer
    // voids the tick before it changes the time, so that a reader that sees
    // the same tick before and after reading the time has a matching pair.
    std::array<std::atomic<s64>, 256> done_ns{};
    std::array<std::atomic<u64>, 256> done_tick;
    u64 last_queued = kNoTick;
    u64 last_tick = kNoTick;
    s64 last_print = 0;
    bool printed_once = false;
    u64 landed = 0;
    u64 before_waiter = 0;
    u64 sum_us = 0;
    u64 max_us = 0;
    std::array<u64, 5> buckets{};
};

// The process's latency statistics, on the steady clock.
ReadbackLatency& ProcessReadbackLatency();
// With the statistics on: notes the queued tick and has the scheduler's
// priority thread note its completion.
void NoteReadbackQueued(Vulkan::Scheduler& scheduler, u64 tick);
void NoteReadbackLanded(u64 tick);

// The readback window statistics; the kind bits of a window are shared with
// the buffer cache statistics, which OR kinds 1, 2, 4 and 8 into them.
struct ReadbackWindow {
    u64 bytes = 0;
    u64 pieces = 0;
};
extern std::mutex g_rb_stats_mutex;
extern std::unordered_map<u64, ReadbackWindow> g_rb_window_bytes;
extern std::unordered_map<u64, u32> g_rb_window_kinds;
// The shaders that wrote a 1 MiB window, as text appended to report lines.
std::string WindowWriters(u64 window);

// Accounts a readback's pieces; every 5 s (on `now_ns`) returns the report
// text, with the writer list appended to each window line, after printing
// it; else an empty text.
std::string AccountReadbackWindows(std::span<const std::pair<u64, u64>> pieces, bool protect_all,
                                   s64 now_ns);

} // namespace VideoCore
