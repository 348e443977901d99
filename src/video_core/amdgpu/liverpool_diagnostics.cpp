/*
 * Counts the packets in PM4 command buffers and times the memory waits of the graphics stream,
 * printing both to stdout. NoteDcbStats walks the packet headers of one buffer and adds them to
 * one of two global counter sets, chosen by depth. GfxWaitTrace follows a single wait from its
 * first test to the test that meets it, then adds the result to state shared by all trackers. No
 * timer runs here: a report is printed when a later buffer or wait finds that five seconds have
 * passed, so a quiet stream prints nothing.
 */
#include "video_core/amdgpu/liverpool_diagnostics.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/emulator_settings.h"

namespace AmdGpu {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportPeriod = std::chrono::seconds{5};

using ull = unsigned long long;

// DCB statistics of one kind of buffer (submitted, or reached through an indirect buffer).
struct DcbCounters {
    u64 buffers = 0;
    u64 buffers_with_draws = 0;
    u64 draws = 0;
    u64 dispatches = 0;
    u64 indirect_buffers = 0;
    u64 dwords = 0;
    u64 max_draws = 0;
    u64 clear_state_first = 0;
    // This sum and the two register and clear-state sums beside it take in only buffers that
    // contain a draw, since the report divides them by buffers_with_draws.
    u64 context_writes_before_draw = 0;
    u64 sh_writes_before_draw = 0;
    std::array<u64, 6> histogram{};
};

// Counts how many bounds the draw count has reached: 0 gives bucket 0, 9 gives 1, 10 gives 2 and
// 2000 or more gives 5. The histogram size and the printed labels must change together with the
// bounds.
std::size_t HistogramBucket(u64 draws) {
    constexpr u64 kBounds[] = {1, 10, 100, 500, 2000};
    std::size_t bucket = 0;
    while (bucket < std::size(kBounds) && draws >= kBounds[bucket]) {
        ++bucket;
    }
    return bucket;
}

bool IsDraw(PM4ItOpcode opcode) {
    switch (opcode) {
    case PM4ItOpcode::DrawIndirect:
    case PM4ItOpcode::DrawIndexIndirect:
    case PM4ItOpcode::DrawIndex2:
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexAuto:
    case PM4ItOpcode::DrawIndexOffset2:
    case PM4ItOpcode::DrawIndexIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectCountMulti:
        return true;
    default:
        return false;
    }
}

void PrintDcbCounters(const char* name, const DcbCounters& c, double seconds) {
    // Avoids dividing zero by zero in a window without draws; the sums divided by it are zero then
    // too.
    const double with_draws = c.buffers_with_draws != 0 ? double(c.buffers_with_draws) : 1.0;
    std::printf("DCB stats %s: %.0f buffers/s (%.0f with draws), %.0f draws/s, %.0f dispatches/s, "
                "max %llu draws in one buffer, %.0f IBs/s, %.0f kdw/s; draw buffers: %.0f%% start "
                "with ClearState, %.0f ctx + %.0f sh reg writes before first draw; draws/buffer "
                "hist 0:%llu 1-9:%llu 10-99:%llu 100-499:%llu 500-1999:%llu 2000+:%llu\n",
                name, double(c.buffers) / seconds, double(c.buffers_with_draws) / seconds,
                double(c.draws) / seconds, double(c.dispatches) / seconds, ull(c.max_draws),
                double(c.indirect_buffers) / seconds, double(c.dwords) / 1000.0 / seconds,
                100.0 * double(c.clear_state_first) / with_draws,
                double(c.context_writes_before_draw) / with_draws,
                double(c.sh_writes_before_draw) / with_draws, ull(c.histogram[0]),
                ull(c.histogram[1]), ull(c.histogram[2]), ull(c.histogram[3]), ull(c.histogram[4]),
                ull(c.histogram[5]));
}

// Touched by the GPU command thread only; the first window starts when the library loads.
struct DcbStats {
    DcbCounters submitted;
    DcbCounters indirect;
    Clock::time_point window = Clock::now();
};
DcbStats g_dcb_stats;

// Built at the first call of WaitTraceGlobals, so the environment is read once and later changes
// to it have no effect.
struct WaitTraceState {
    // Any value traces durations; a value beginning with '1' also counts every wait.
    const char* value = std::getenv("QUARN_WAIT_TRACE");
    bool durations = value != nullptr;
    bool counting = value != nullptr && value[0] == '1';
    // Memory waits by 1 MiB window: total and unmet at the first test.
    std::map<u64, std::pair<u64, u64>> windows;
    // Limits the per-wait lines to 40 for the whole run; the periodic report does not reset it.
    u32 first_lines = 0;
    bool window_started = false;
    Clock::time_point window{};
    // Guarded by the mutex: the duration buckets and their window.
    std::mutex mutex;
    std::array<u64, 5> buckets{};
    // Limits the long-wait lines to 60 for the whole run, while the buckets go on counting.
    u32 long_waits = 0;
    bool duration_window_started = false;
    Clock::time_point duration_window{};
};

WaitTraceState& WaitTraceGlobals() {
    static WaitTraceState state;
    return state;
}

} // namespace

// The switch is read once. NoteDcbStats does not test it, so the caller has to.
bool DcbStatsEnabled() {
    static const bool on = EmulatorSettingsImpl::Flag("QUARN_DCB_STATS", false);
    return on;
}

// Nested buffers are not followed from here: an IndirectBuffer packet only raises a count, and its
// contents are counted when the caller passes that buffer in with a non-zero depth.
void NoteDcbStats(std::span<const u32> dcb, int depth) {
    if (depth == 0) {
        const auto now = Clock::now();
        // The report comes before the counting, so the buffer at hand belongs to the new window.
        // Rates use the measured length, which can be well over five seconds after a pause.
        if (now - g_dcb_stats.window >= kReportPeriod) {
            const double seconds = std::chrono::duration<double>(now - g_dcb_stats.window).count();
            PrintDcbCounters("submitted", g_dcb_stats.submitted, seconds);
            PrintDcbCounters("indirect", g_dcb_stats.indirect, seconds);
            g_dcb_stats.submitted = {};
            g_dcb_stats.indirect = {};
            g_dcb_stats.window = now;
        }
    }
    DcbCounters& counters = depth == 0 ? g_dcb_stats.submitted : g_dcb_stats.indirect;
    u64 draws = 0;
    bool clear_state_first = false;
    u64 context_writes = 0;
    u64 sh_writes = 0;
    std::size_t position = 0;
    while (position < dcb.size()) {
        const PM4Header header{dcb[position]};
        if (header.Type() == 0 || header.Type() == 1) {
            // Ends the scan early; the packets seen so far still count, and the dword total still
            // takes the full buffer size.
            break;
        }
        if (header.Type() == 3) {
            const PM4ItOpcode opcode = header.Opcode();
            if (IsDraw(opcode)) {
                // Kept in a local because the maximum, the histogram and the "before first draw"
                // tests need the count of this buffer alone. A multi-draw packet counts as one
                // draw.
                ++draws;
            } else if (opcode == PM4ItOpcode::DispatchDirect ||
                       opcode == PM4ItOpcode::DispatchIndirect) {
                ++counters.dispatches;
            } else if (opcode == PM4ItOpcode::IndirectBuffer) {
                ++counters.indirect_buffers;
            } else if (draws == 0 && opcode == PM4ItOpcode::ClearState) {
                // Any ClearState ahead of the first draw sets this, not just one in first
                // position.
                clear_state_first = true;
            } else if (draws == 0 && opcode == PM4ItOpcode::SetContextReg) {
                context_writes += header.Count();
            } else if (draws == 0 && opcode == PM4ItOpcode::SetShReg) {
                sh_writes += header.Count();
            }
        }
        // A last packet that claims more words than remain moves the position past the end, which
        // the loop condition handles.
        position += header.NumWords();
    }
    ++counters.buffers;
    counters.dwords += dcb.size();
    counters.draws += draws;
    counters.max_draws = std::max(counters.max_draws, draws);
    ++counters.histogram[HistogramBucket(draws)];
    // Buffers holding only dispatches or state are left out, so they cannot skew the averages per
    // draw buffer.
    if (draws != 0) {
        ++counters.buffers_with_draws;
        counters.clear_state_first += clear_state_first ? 1 : 0;
        counters.context_writes_before_draw += context_writes;
        counters.sh_writes_before_draw += sh_writes;
    }
}

// Keeps a reference to the packet, which must outlive the tracker. Waits that don't poll memory
// are never traced.
GfxWaitTrace::GfxWaitTrace(const PM4CmdWaitRegMem& wait_)
    : wait{wait_}, tracing{wait_.PollsMemory() && WaitTraceGlobals().durations} {}

void GfxWaitTrace::OnTest(u32 value, bool met) {
    if (!tracing) {
        return;
    }
    WaitTraceState& state = WaitTraceGlobals();
    const auto now = Clock::now();
    const u64 address = wait.Address();
    // The exchange lets this block run once per tracker, so a wait counts once however often it is
    // polled.
    if (std::exchange(first_test, false)) {
        if (state.counting) {
            // Groups addresses by 1 MiB: 0x12345678 falls under key 0x123, which the report shifts
            // back to 0x12300000.
            auto& [total, unmet] = state.windows[address >> 20];
            ++total;
            unmet += met ? 0 : 1;
            if (state.first_lines < 40) {
                ++state.first_lines;
                std::printf("Wait trace: gfx wait %#llx ref %#x mask %#x func %u, value now %#x: %s\n",
                            ull(address), wait.reference, wait.mask,
                            static_cast<u32>(wait.function), value, met ? "met" : "waits");
            }
            // The first counted wait starts the window. A wait that triggers the report is already
            // in its totals.
            if (!std::exchange(state.window_started, true)) {
                state.window = now;
            } else if (now - state.window >= kReportPeriod) {
                std::string text;
                for (const auto& [window, counts] : state.windows) {
                    text += fmt::format(" {:#x}: {} ({} unmet)", window << 20, counts.first,
                                        counts.second);
                }
                std::printf("Wait trace (5 s): gfx memory waits by window:%s\n", text.c_str());
                std::fflush(stdout);
                state.windows.clear();
                state.window = now;
            }
        }
        // A wait met at once never sets waiting, so it stays out of the duration buckets.
        if (met) {
            return;
        }
        waiting = true;
        started = now;
    }
    if (!waiting) {
        return;
    }
    if (!met) {
        ++unmet_tests;
        // Records a value only when it differs from the last one recorded, up to four: polls of 5,
        // 5, 7, 5 leave 5, 7, 5. Testing for zero first keeps the index from going below the
        // array.
        if (values_recorded == 0 ||
            (values_recorded < 4 && values[values_recorded - 1] != value)) {
            values[values_recorded++] = value;
        }
        return;
    }
    // Later tests of the same tracker now return early, so one wait cannot be timed twice.
    waiting = false;
    const double ms = std::chrono::duration<double, std::milli>(now - started).count();
    std::scoped_lock lock{state.mutex};
    // A bound belongs to the bucket above it: 4.9 ms goes to bucket 1, 5.0 ms to bucket 2 and 20.0
    // ms to bucket 4.
    const std::size_t bucket = ms < 1.0 ? 0 : ms < 5.0 ? 1 : ms < 12.0 ? 2 : ms < 20.0 ? 3 : 4;
    ++state.buckets[bucket];
    if (ms >= 5.0 && state.long_waits < 60) {
        ++state.long_waits;
        std::printf("Wait trace: long gfx wait %.1f ms at %#llx ref %#x func %u, %u polls, values "
                    "seen %#x %#x %#x %#x (%u)\n",
                    ms, ull(address), wait.reference, static_cast<u32>(wait.function), unmet_tests,
                    values[0], values[1], values[2], values[3], values_recorded);
    }
    if (!std::exchange(state.duration_window_started, true)) {
        state.duration_window = now;
    } else if (now - state.duration_window >= kReportPeriod) {
        std::printf("Wait trace (5 s): unmet gfx waits by duration: <1 ms %llu, 1-5 ms %llu, 5-12 "
                    "ms %llu, 12-20 ms %llu, >20 ms %llu\n",
                    ull(state.buckets[0]), ull(state.buckets[1]), ull(state.buckets[2]),
                    ull(state.buckets[3]), ull(state.buckets[4]));
        std::fflush(stdout);
        state.buckets = {};
        state.duration_window = now;
    }
}

} // namespace AmdGpu
