#pragma once

#include <array>
#include <chrono>
#include <vector>

#include "common/quarn_stats.h"
#include "common/types.h"

namespace Libraries::VideoOut {

class FramePresenter;

// The pipeline compiler's counters (kinds: 0 compute shaders, 1 compute
// shader variants, 2 graphics shaders, 3 graphics shader variants, 4 compute
// pipelines, 5 graphics pipelines).
struct CompileCounters {
    u64 compiles = 0;
    u64 compile_ns = 0;
    u64 capture_ns = 0;
    u64 async_ns = 0;
    u64 compile_wait_ns = 0;
    u64 snapshot_ns = 0;
    u64 guest_wait_ns = 0;
    u64 pending_draws = 0;
    std::array<u64, 6> kind_count{};
    std::array<u64, 6> kind_ns{};
};

// What the flip statistics read of the renderer's later parts (device,
// pipeline cache, diagnostics). The parts that are not there read as zero.
class FrameStatsSources {
public:
    virtual ~FrameStatsSources() = default;

    virtual CompileCounters ReadCompileCounters() {
        return {};
    }
    // Reads the counters and sets all but the per-kind ones to 0.
    virtual CompileCounters TakeCompileCounters() {
        return {};
    }
    // Command buffers switched to direct recording, set to 0 by the read.
    virtual u64 TakeDirectRecordings() {
        return 0;
    }
    // Device-local memory in use and its budget; false without a budget to ask.
    virtual bool DeviceMemory(u64& used_bytes, u64& budget_bytes) {
        used_bytes = budget_bytes = 0;
        return false;
    }
    virtual void ReportAllocatorMemory() {}
    virtual void ReportCompilerStats() {}
    virtual void ReportWaits() {}
    virtual void NoteStall(double milliseconds) {}
};

// Per-flip timing, stall blocks for long frames and a summary every 5 s, on
// standard output. Used only by the present thread.
class FrameStats {
public:
    // Every process-wide counter the blocks print a difference of.
    struct Snapshot {
#define QUARN_SNAPSHOT_FIELD(name) u64 name = 0;
        QUARN_STATS_COUNTERS(QUARN_SNAPSHOT_FIELD)
#undef QUARN_SNAPSHOT_FIELD
        CompileCounters compile;
        u64 gpu_thread_cpu_ns = 0;
        u64 process_minor_faults = 0;
        u64 slow_frame_waits = 0;
    };

    FrameStats(FrameStatsSources& sources, const FramePresenter& presenter);

    void OnFlip();

    // Private and resident memory of the process, in bytes; 0 when unknown.
    static void ProcessMemory(u64& private_bytes, u64& resident_bytes);

private:
    using Clock = std::chrono::steady_clock;

    Snapshot Read() const;
    void PrintStall(double interval_ms, const Snapshot& now) const;
    void PrintWindowReport(double seconds);
    void PrintPacing() const;

    FrameStatsSources& sources;
    const FramePresenter& presenter;
    Clock::time_point window_start;
    Clock::time_point previous_flip;
    std::vector<double> intervals;
    double worst_ms = 0.0;
    u32 flips_in_window = 0;
    u32 stalls_in_window = 0;
    u32 reports = 0;
    bool primed = false;
    Snapshot last_flip;
    Snapshot last_report;
};

} // namespace Libraries::VideoOut
