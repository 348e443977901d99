#pragma once

#include <chrono>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pm4_cmds.h"

// Diagnostics of the graphics stream that switches turn on; off, they cost a
// switch test each.
namespace AmdGpu {

// QUARN_DCB_STATS: per-buffer packet statistics, reported every 5 s.
bool DcbStatsEnabled();
// Scans the buffer once before it runs; a report may follow at depth 0.
void NoteDcbStats(std::span<const u32> dcb, int depth);

// QUARN_WAIT_TRACE: memory waits of the graphics stream, one tracker per wait.
class GfxWaitTrace {
public:
    explicit GfxWaitTrace(const PM4CmdWaitRegMem& wait);

    // Every test of the polled value; the first one counts the wait.
    void OnTest(u32 value, bool met);

private:
    const PM4CmdWaitRegMem& wait;
    bool tracing;
    bool first_test = true;
    bool waiting = false;
    std::chrono::steady_clock::time_point started{};
    u32 unmet_tests = 0;
    u32 values[4]{};
    u32 values_recorded = 0;
};

} // namespace AmdGpu
