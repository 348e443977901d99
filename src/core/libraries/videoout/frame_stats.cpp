/*
 * Turns the stream of flips into printed performance reports. OnFlip runs once per flip: it
 * measures the time since the flip before, takes a snapshot of the running counters and prints a
 * stall report when the gap was long. Once five seconds have passed it also prints a window report
 * with rates, percentages, memory and frame pacing. Stall figures are differences from the last
 * flip's snapshot, while window figures are either differences from the last report or counters
 * read and set back to zero. The two share some counters, so a window report also has to correct
 * the snapshot that the next stall is measured from.
 */
#include "core/libraries/videoout/frame_stats.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/resource.h>

#include "common/emulator_settings.h"
#include "core/libraries/videoout/presenter_interface.h"

namespace Libraries::VideoOut {

namespace {

// An interval must exceed this to count as a stall; exactly 40.0 ms does not.
constexpr double kStallMs = 40.0;
// From the eleventh long frame in a window on, nothing is printed or passed to NoteStall, which
// keeps a slow stretch from flooding the output. Such frames still count in worst_ms and the
// pacing figures.
constexpr u32 kMaxStallsPerWindow = 10;
// A minimum, not an exact length: the window closes on the first flip at or after it. With flips
// at 4.99 s and 5.02 s the report comes at the second, and its rates divide by 5.02.
constexpr auto kWindow = std::chrono::seconds{5};
constexpr u64 kMiB = 1024 * 1024;

double Ms(u64 nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

// Reads and clears in one atomic step, so an increment from another thread lands either in this
// result or in the next one. A separate load and store could lose it. Relaxed order is enough
// because the value guards no other data.
u64 Taken(std::atomic<u64>& counter) {
    return counter.exchange(0, std::memory_order_relaxed);
}

// CPU time used so far on the given clock, or 0 when the id is -1 or the clock cannot be read.
u64 ThreadCpuNanoseconds(s32 clock_id) {
    timespec time{};
    if (clock_id == -1 || clock_gettime(static_cast<clockid_t>(clock_id), &time) != 0) {
        return 0;
    }
    // Widened before multiplying so the product is computed in 64 bits: 3 s and 250 ns give
    // 3'000'000'250.
    return static_cast<u64>(time.tv_sec) * 1'000'000'000 + static_cast<u64>(time.tv_nsec);
}

// Counts for the whole process since it started, all threads included, so callers need a
// difference of two readings. Minor faults are those served without disk input.
u64 ProcessMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<u64>(usage.ru_minflt);
}

// A "Name:   1234 kB" line of the process status file.
bool ParseStatusKilobytes(const char* line, const char* name, u64& bytes) {
    // The return value tells whether the name matched, not whether a number was read: a matching
    // line without a number returns true and leaves bytes as it was.
    const std::size_t length = std::strlen(name);
    if (std::strncmp(line, name, length) != 0) {
        return false;
    }
    unsigned long long kilobytes = 0;
    // The leading space in the format skips the run of tabs or spaces after the colon.
    if (std::sscanf(line + length, " %llu", &kilobytes) == 1) {
        bytes = kilobytes * 1024;
    }
    return true;
}

} // namespace

// Read() already uses sources and presenter, and members are initialised in declaration order, so
// the class must declare those two before last_flip, and last_flip before last_report. Starting
// from a real snapshot keeps counts from before construction out of the first differences.
FrameStats::FrameStats(FrameStatsSources& sources_, const FramePresenter& presenter_)
    : sources{sources_}, presenter{presenter_}, window_start{Clock::now()},
      previous_flip{window_start}, last_flip{Read()}, last_report{last_flip} {}

// Both results are cleared first, so a status file that cannot be opened, or a field it lacks,
// reports 0.
void FrameStats::ProcessMemory(u64& private_bytes, u64& resident_bytes) {
    private_bytes = resident_bytes = 0;
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return;
    }
    char line[256];
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        // The second name is tried only when the first did not match; the value of the whole
        // expression is not needed.
        ParseStatusKilobytes(line, "RssAnon:", private_bytes) ||
            ParseStatusKilobytes(line, "VmRSS:", resident_bytes);
    }
    std::fclose(status);
}

// Loads the counters one after another while other threads may still add to them, so the fields of
// a snapshot can lie slightly apart in time.
FrameStats::Snapshot FrameStats::Read() const {
    Snapshot snapshot;
// Expands once for each counter in QUARN_STATS_COUNTERS and relies on Snapshot having a field of
// the same name.
#define QUARN_SNAPSHOT_READ(name) snapshot.name = QuarnStats::name.load(std::memory_order_relaxed);
    QUARN_STATS_COUNTERS(QUARN_SNAPSHOT_READ)
#undef QUARN_SNAPSHOT_READ
    snapshot.compile = sources.ReadCompileCounters();
    snapshot.gpu_thread_cpu_ns = ThreadCpuNanoseconds(QuarnStats::gpu_thread_clock.load());
    snapshot.process_minor_faults = ProcessMinorFaults();
    // Clamped before the cast, since a negative count would turn into a huge unsigned one.
    snapshot.slow_frame_waits = static_cast<u64>(std::max(presenter.SlowFrameWaits(), 0));
    return snapshot;
}

// Updates the window state without a lock, so calls must not overlap.
void FrameStats::OnFlip() {
    const Clock::time_point now = Clock::now();
    const double interval_ms =
        std::chrono::duration<double, std::milli>(now - previous_flip).count();
    worst_ms = std::max(worst_ms, interval_ms);
    intervals.push_back(interval_ms);
    previous_flip = now;

    // The first interval runs from construction to the first flip and is no frame time, so primed
    // keeps it from being reported as a stall.
    const bool stall = stalls_in_window < kMaxStallsPerWindow && interval_ms > kStallMs && primed;
    primed = true;
    // Taken on every flip, stall or not, because the next stall is measured against the flip just
    // before it.
    const Snapshot current = Read();
    if (stall) {
        ++stalls_in_window;
        sources.NoteStall(interval_ms);
        PrintStall(interval_ms, current);
    }
    // Has to come before PrintWindowReport, which zeroes some fields of last_flip. Assigned
    // afterwards, it would bring the old totals back.
    last_flip = current;

    ++flips_in_window;
    if (now - window_start < kWindow) {
        return;
    }
    PrintWindowReport(std::chrono::duration<double>(now - window_start).count());
    intervals.clear();
    // Starts at this flip rather than at the old start plus five seconds, so overshoot does not
    // shorten the next window. The time spent printing the report falls into the new one.
    window_start = now;
    flips_in_window = 0;
    worst_ms = 0.0;
    stalls_in_window = 0;
}

void FrameStats::PrintStall(double interval_ms, const Snapshot& now) const {
    const Snapshot& last = last_flip;
    // Unsigned, so a counter that was reset since the last snapshot would wrap: 3 ms now against a
    // stale 50 ms gives an enormous number. PrintWindowReport prevents this by zeroing the
    // matching fields of last_flip.
    const auto diff = [](u64 current, u64 before) { return current - before; };
    std::printf("Stall: %.1f ms frame; waits: readback %.1f ms, GPU ticks %.1f ms, recorder %.1f ms, "
                "host copies %.1f ms; %" PRIu64 " compiles %.1f ms; GC %.1f ms\n",
                interval_ms, Ms(diff(now.t_readback_wait, last.t_readback_wait)),
                Ms(diff(now.tick_wait_ns, last.tick_wait_ns)),
                Ms(diff(now.sync_recording_ns, last.sync_recording_ns)),
                Ms(diff(now.host_copies_wait_ns, last.host_copies_wait_ns)),
                diff(now.compile.compiles, last.compile.compiles),
                Ms(diff(now.compile.compile_ns, last.compile.compile_ns)),
                Ms(diff(now.t_gc, last.t_gc)));
    // Index order: compute shaders, compute variants, graphics shaders, graphics variants, compute
    // pipelines, graphics pipelines. The line below prints them as 0, 1, 4, 2, 3, 5 to keep each
    // pipeline kind next to its shaders.
    std::array<u64, 6> kind_count{};
    std::array<double, 6> kind_ms{};
    u64 kinds_total = 0;
    for (std::size_t kind = 0; kind < kind_count.size(); ++kind) {
        kind_count[kind] = diff(now.compile.kind_count[kind], last.compile.kind_count[kind]);
        kind_ms[kind] = Ms(diff(now.compile.kind_ns[kind], last.compile.kind_ns[kind]));
        kinds_total += kind_count[kind];
    }
    if (kinds_total != 0) {
        std::printf("       compiles: compute shaders %u %.1f ms + variants %u %.1f ms, compute "
                    "pipelines %u %.1f ms; graphics shaders %u %.1f ms + variants %u %.1f ms, "
                    "graphics pipelines %u %.1f ms\n",
                    static_cast<u32>(kind_count[0]), kind_ms[0], static_cast<u32>(kind_count[1]),
                    kind_ms[1], static_cast<u32>(kind_count[4]), kind_ms[4],
                    static_cast<u32>(kind_count[2]), kind_ms[2], static_cast<u32>(kind_count[3]),
                    kind_ms[3], static_cast<u32>(kind_count[5]), kind_ms[5]);
    }
    std::printf("       fault handlers: %" PRIu64 " read faults %.1f ms, write faults %.1f ms\n",
                diff(now.read_faults, last.read_faults),
                Ms(diff(now.t_read_faults, last.t_read_faults)),
                Ms(diff(now.t_write_faults, last.t_write_faults)));
    std::printf("       presentation: frame waits %.1f ms, submit lock %.1f ms; swap thread acquire "
                "%.1f ms, present %.1f ms\n",
                Ms(diff(now.frame_wait_ns, last.frame_wait_ns)),
                Ms(diff(now.submit_lock_ns, last.submit_lock_ns)),
                Ms(diff(now.acquire_ns, last.acquire_ns)),
                Ms(diff(now.present_ns, last.present_ns)));
    // Megabytes here are 1e6 bytes, unlike the MiB of the window report's memory line.
    std::printf("       GPU thread on CPU %.1f ms; %" PRIu64 " images registered, %.1f MB image "
                "uploads, %.1f MB buffer uploads\n",
                Ms(diff(now.gpu_thread_cpu_ns, last.gpu_thread_cpu_ns)),
                diff(now.images_registered, last.images_registered),
                static_cast<double>(diff(now.image_upload_bytes, last.image_upload_bytes)) / 1e6,
                static_cast<double>(diff(now.buffer_upload_bytes, last.buffer_upload_bytes)) / 1e6);
    // The user and kernel times are kept in microseconds, hence the division by 1000 instead of
    // Ms().
    std::printf("       %" PRIu64 " draws, %" PRIu64 " dispatches, %" PRIu64 " submissions; GPU "
                "thread user %.1f ms, kernel %.1f ms, %" PRIu64 " preempted, %" PRIu64 " waits\n",
                diff(now.draws, last.draws), diff(now.dispatches, last.dispatches),
                diff(now.submissions, last.submissions),
                static_cast<double>(diff(now.gpu_user_us, last.gpu_user_us)) / 1000.0,
                static_cast<double>(diff(now.gpu_sys_us, last.gpu_sys_us)) / 1000.0,
                diff(now.gpu_invol_switches, last.gpu_invol_switches),
                diff(now.gpu_vol_switches, last.gpu_vol_switches));
    std::printf("       ms in: resident %.1f, protect %.1f, image create %.1f, image refresh %.1f, "
                "staging %.1f, waiting for host copies %.1f\n",
                Ms(diff(now.t_resident, last.t_resident)), Ms(diff(now.t_protect, last.t_protect)),
                Ms(diff(now.t_image_create, last.t_image_create)),
                Ms(diff(now.t_refresh, last.t_refresh)), Ms(diff(now.t_staging, last.t_staging)),
                Ms(diff(now.t_host_wait, last.t_host_wait)));
    std::printf("       GPU thread page faults %" PRIu64 " (process %" PRIu64 "), protection faults "
                "%" PRIu64 "; protect calls %" PRIu64 " (%" PRIu64 " pages), of which "
                "write-revoking %" PRIu64 " (%" PRIu64 " pages)\n",
                diff(now.gpu_minor_faults, last.gpu_minor_faults),
                diff(now.process_minor_faults, last.process_minor_faults),
                diff(now.gpu_signal_faults, last.gpu_signal_faults),
                diff(now.protect_calls, last.protect_calls),
                diff(now.protect_pages, last.protect_pages),
                diff(now.protect_revoke_calls, last.protect_revoke_calls),
                diff(now.protect_revoke_pages, last.protect_revoke_pages));
    const u64 copy_ns = diff(now.t_copy, last.t_copy);
    // Also guards the division below. Bytes per nanosecond equal GB/s: 8,000,000 bytes in
    // 2,000,000 ns print as 4.00. The time is summed over the copying threads, which makes the
    // rate a per-thread one.
    if (copy_ns != 0) {
        const u64 bytes = diff(now.copy_bytes, last.copy_bytes);
        std::printf("       guest copies %.1f MB in %.1f thread-ms, %.1f ms on CPU (kernel %.1f ms, "
                    "%" PRIu64 " page faults in large copies) (%.2f GB/s per thread)\n",
                    static_cast<double>(bytes) / 1e6, Ms(copy_ns),
                    Ms(diff(now.t_copy_cpu, last.t_copy_cpu)),
                    static_cast<double>(diff(now.copy_sys_us, last.copy_sys_us)) / 1000.0,
                    diff(now.copy_minflt, last.copy_minflt),
                    static_cast<double>(bytes) / static_cast<double>(copy_ns));
    }
    // Pushes the report out at once even when stdout is a pipe or a file and would otherwise be
    // buffered.
    std::fflush(stdout);
}

// Expects seconds above zero and at least one counted flip, since it divides by both. OnFlip
// ensures this by counting the flip and checking the window length first.
void FrameStats::PrintWindowReport(double seconds) {
    using namespace QuarnStats;
    ++reports;
    const double flips = flips_in_window;
    // Nanoseconds divided by this give a percentage of the window. Over 5 s the scale is 5e7, so
    // 250 ms of idle time (2.5e8 ns) prints as 5.0%.
    const double percent_scale = seconds * 1e7;
    const CompileCounters compile = sources.TakeCompileCounters();
    const u64 recordings = sources.TakeDirectRecordings();
    // Counters compared with last_report are left running, so PrintStall's differences across the
    // end of a window stay correct.
    const Snapshot now = Read();

    const u64 gpu_cpu_us = (now.gpu_user_us - last_report.gpu_user_us) +
                           (now.gpu_sys_us - last_report.gpu_sys_us);
    const u64 draws_since = now.draws - last_report.draws;
    // For example, 600,000 us of GPU thread time over 300,000 draws is 2.00 us per draw; a window
    // without draws prints 0.
    const double us_per_draw =
        draws_since == 0 ? 0.0 : static_cast<double>(gpu_cpu_us) / static_cast<double>(draws_since);
    const u64 idle_ns = Taken(gpu_idle_ns);
    const u64 recorder_ns = Taken(sync_recording_ns);
    const u64 host_copies_ns = Taken(host_copies_wait_ns);
    const u64 host_copy_count = Taken(host_copy_waits);
    const u64 copy_threads_ns = Taken(copy_threads_wait_ns);
    const u64 ticks_ns = Taken(tick_wait_ns);
    // hot_pages is loaded rather than taken because it is printed as a current level, not as a
    // count for the window.
    std::printf(
        "Frame stats: %.1f FPS, worst frame %.1f ms (vblank %u Hz); %u shader/pipeline compiles, "
        "%.1f ms; async: capture %.1f ms, workers %.1f ms, sync wait %.1f ms, snapshots %.1f ms, "
        "GPU capture wait %.1f ms, %u pending draws; %" PRIu64 " recorder syncs; %.0f write "
        "faults/s, %" PRId64 " hot pages; GPU thread %.2f us/draw, %.0f draws/frame, idle %.1f%%; "
        "blocked: recorder %.1f%%, host copies %.1f%% (%.0f/frame), copy threads %.1f%%, GPU "
        "ticks %.1f%%; reduced-size draws %.0f/frame of %.0f in the scene\n",
        flips / seconds, worst_ms, EmulatorSettingsImpl::GetVblankFrequency(),
        static_cast<u32>(compile.compiles), Ms(compile.compile_ns), Ms(compile.capture_ns),
        Ms(compile.async_ns), Ms(compile.compile_wait_ns), Ms(compile.snapshot_ns),
        Ms(compile.guest_wait_ns), static_cast<u32>(compile.pending_draws), recordings,
        static_cast<double>(Taken(tracker_faults)) / seconds, hot_pages.load(), us_per_draw,
        static_cast<double>(draws_since) / flips, static_cast<double>(idle_ns) / percent_scale,
        static_cast<double>(recorder_ns) / percent_scale,
        static_cast<double>(host_copies_ns) / percent_scale,
        static_cast<double>(host_copy_count) / flips,
        static_cast<double>(copy_threads_ns) / percent_scale,
        static_cast<double>(ticks_ns) / percent_scale,
        static_cast<double>(Taken(reduced_draws)) / flips,
        static_cast<double>(Taken(scene_draws)) / flips);

    // Left out when the ring made no allocations in this window.
    if (now.ring_allocations != last_report.ring_allocations) {
        std::printf("Constant ring: %.0f allocations/s, %.0f failed/s, %.0f GPU queries/s, %" PRIu64
                    " stalled regions published\n",
                    static_cast<double>(now.ring_allocations - last_report.ring_allocations) / seconds,
                    static_cast<double>(now.ring_failed - last_report.ring_failed) / seconds,
                    static_cast<double>(now.ring_queries - last_report.ring_queries) / seconds,
                    now.ring_stall_publishes - last_report.ring_stall_publishes);
    }
    std::printf("Presentation waits: frames %.1f%% (%u over 1 ms), submit lock %.1f%%; swap thread "
                "acquire %.1f%%, present %.1f%%\n",
                static_cast<double>(now.frame_wait_ns - last_report.frame_wait_ns) / percent_scale,
                static_cast<u32>(now.slow_frame_waits - last_report.slow_frame_waits),
                static_cast<double>(now.submit_lock_ns - last_report.submit_lock_ns) / percent_scale,
                static_cast<double>(now.acquire_ns - last_report.acquire_ns) / percent_scale,
                static_cast<double>(now.present_ns - last_report.present_ns) / percent_scale);

    u64 private_bytes = 0;
    u64 resident_bytes = 0;
    ProcessMemory(private_bytes, resident_bytes);
    u64 video_used = 0;
    u64 video_budget = 0;
    // Cleared again on failure, in case the call wrote one of the values before giving up.
    if (!sources.DeviceMemory(video_used, video_budget)) {
        video_used = video_budget = 0;
    }
    // Current amounts, not changes since the last report, cut to whole MiB: 1,572,864 bytes print
    // as 1.
    std::printf("Memory: RAM %" PRIu64 " MiB private, %" PRIu64 " MiB working set; video memory "
                "%" PRIu64 " of %" PRIu64 " MiB (driver); buffer arenas %" PRIu64 " MiB (%" PRIu64
                " in use, %" PRIu64 " given back so far), images %" PRIu64 " MiB (%" PRIu64 ")\n",
                private_bytes / kMiB, resident_bytes / kMiB, video_used / kMiB,
                video_budget / kMiB, now.arena_memory_bytes / kMiB, now.arena_in_use_bytes / kMiB,
                now.arena_released_bytes / kMiB, now.image_bytes / kMiB, now.images_live);
    std::fflush(stdout);
    // reports is not reset with the window, so this runs twice in the object's life, no sooner
    // than 30 s and 120 s after construction.
    if (reports == 6 || reports == 24) {
        sources.ReportAllocatorMemory();
    }
    sources.ReportCompilerStats();
    sources.ReportWaits();
    PrintPacing();

    // Uses the snapshot from the start of the report, so whatever was counted while printing goes
    // into the next one.
    last_report = now;
    // The counters the report took start again from zero.
    for (u64* taken : {&last_flip.tick_wait_ns, &last_flip.sync_recording_ns,
                       &last_flip.host_copies_wait_ns, &last_flip.compile.compiles,
                       &last_flip.compile.compile_ns}) {
        *taken = 0;
    }
}

// Reads the window's intervals, so it has to run before OnFlip clears them.
void FrameStats::PrintPacing() const {
    const std::size_t count = intervals.size();
    // With one or two intervals the median and spread would say little, so nothing is printed.
    if (count <= 2) {
        return;
    }
    std::vector<double> sorted = intervals;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this is the upper of the two middle values: with four intervals, the third
    // smallest.
    const double median = sorted[count / 2];
    // With 300 intervals the index is 297, so two longer ones lie above it.
    const double p99 = sorted[std::min(count * 99 / 100, count - 1)];
    double sum = 0.0;
    for (const double interval : intervals) {
        sum += interval;
    }
    const double mean = sum / static_cast<double>(count);
    double squares = 0.0;
    for (const double interval : intervals) {
        squares += (interval - mean) * (interval - mean);
    }
    // Population variance: the intervals are the whole window, not a sample, so the divisor is
    // count and not count - 1.
    const double variance = std::max(squares / static_cast<double>(count), 0.0);
    u32 long_frames = 0;
    for (const double interval : intervals) {
        // Relative to the median, so it suits any frame rate: at a median of 16.7 ms the limit is
        // 25.05 ms, and a frame of 33.3 ms counts as long.
        long_frames += interval > 1.5 * median ? 1 : 0;
    }
    std::printf("Frame pacing: median %.2f ms, stddev %.2f ms, p99 %.2f ms, %u frames over 1.5x "
                "median\n",
                median, std::sqrt(variance), p99, long_frames);
    std::fflush(stdout);
}

} // namespace Libraries::VideoOut
