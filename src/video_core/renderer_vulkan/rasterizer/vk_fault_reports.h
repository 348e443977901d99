#pragma once

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

// The counters behind the 5-second reports of guest write faults and of
// watched readback landings. The clock is the caller's, so that each report
// can be driven from a test.
namespace Vulkan {

// The timed steps of a write fault, in order: image readbacks, buffer cache
// invalidation, texture cache invalidation, window extension, landing.
constexpr std::size_t kWriteFaultSteps = 5;
using WriteFaultSteps = std::array<u64, kWriteFaultSteps>;

// Write-fault durations by bucket and by step (QUARN_FAULT_TIMES), with the
// slowest faults of each interval.
class WriteFaultTimes {
public:
    // Upper bounds (exclusive) of the first four buckets; the fifth takes the rest.
    static constexpr std::array<u64, 4> kLimits{20'000, 100'000, 1'000'000, 10'000'000};
    // A fault taking longer than this is listed as slow.
    static constexpr u64 kSlowAboveNs = 999'999;
    static constexpr std::size_t kSlowShown = 8;

    // The bucket of a fault taking `total_ns`: the first limit it stays below.
    static u32 Bucket(u64 total_ns);

    // Counts one fault. At the first call notes `now_seconds` and reports
    // nothing; once more than 4 s have passed since the last report, the
    // thread that claims it gets the report's text (without the final
    // newline) and every counter starts again from zero.
    std::optional<std::string> Note(u64 address, bool gpu_side, const WriteFaultSteps& steps,
                                    u64 now_seconds);

private:
    struct SlowFault {
        u64 total_ns;
        u64 address;
        WriteFaultSteps steps;
        u8 gpu_side;
    };

    std::string TakeReport();

    std::array<std::atomic<u64>, 5> counts{};
    std::array<std::atomic<u64>, 5> sums{};
    std::array<std::atomic<u64>, kWriteFaultSteps> step_ns{};
    std::atomic<u64> gpu_side_count{0};
    std::mutex slow_mutex;
    std::vector<SlowFault> slow; // guarded by slow_mutex
    std::atomic<u64> last_report{0}; // seconds; 0 until the first fault
};

// Write faults taken on the GPU command thread by the command processor's
// write site and by 1 MiB window (QUARN_FAULT_STATS).
class WriteFaultSites {
public:
    static constexpr u64 kReportNs = 5'000'000'000;

    // Sites above 7 count as 7.
    static u32 ClampSite(u32 site) {
        return site > 7 ? 7 : site;
    }

    // Counts a fault at `address` from write site `site`. The first call
    // starts the interval; once 5 s have passed, the report's text (with its
    // newline) is returned and the counts start again. The window map is
    // used by one thread only.
    std::optional<std::string> Count(u32 site, u64 address, u64 now_ns);

private:
    std::array<std::atomic<u64>, 8> sites{};
    std::map<u64, u64> windows; // address >> 20 -> faults
    std::atomic<u64> last_report{0}; // ns; 0 until the first counted fault
};

// Landings of readbacks that kept a faulting page read-protected.
class ReadbackLandings {
public:
    // Whether landing number `earlier` + 1 is logged: the first eight, then
    // each one after a power of two.
    static bool LogsLanding(u32 earlier) {
        return earlier < 8 || (earlier & (earlier - 1)) == 0;
    }

    // Counts a landing and returns the new count.
    u32 CountLanding() {
        return landed.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    void FoundLanded(bool first_try) {
        (first_try ? done_at_once : waited).fetch_add(1, std::memory_order_relaxed);
    }
    void Waited(u64 us) {
        wait_us.fetch_add(us, std::memory_order_relaxed);
    }
    void FellBack() {
        fallback.fetch_add(1, std::memory_order_relaxed);
    }

    // Once at least 5 whole seconds have passed since the last report, the
    // thread that claims it gets the report's text (with its newline) and
    // the counters start again from zero.
    std::optional<std::string> TakeReport(u64 now_seconds);

private:
    std::atomic<u32> landed{0};
    std::atomic<u32> done_at_once{0};
    std::atomic<u32> waited{0};
    std::atomic<u32> fallback{0};
    std::atomic<u64> wait_us{0};
    std::atomic<u64> last_report{0}; // seconds
};

} // namespace Vulkan
