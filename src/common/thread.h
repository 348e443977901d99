#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Common {

// The longest thread name the operating system keeps, without the terminator.
inline constexpr std::size_t kMaxThreadNameLength = 15;

// Names the calling thread; names longer than the system allows are cut.
void SetCurrentThreadName(std::string_view name);

// Only the calling thread can be named here; this does nothing.
void SetThreadName(void* handle, const char* name);

// The calling thread's name, or "<unknown name>" when the system refuses.
std::string GetCurrentThreadName();

// The kernel's id of the calling thread. Async-signal-safe: a plain system call.
u32 CurrentThreadId();

// The hardware threads the calling thread may run on: those of its affinity
// mask where the system has one, else all the machine has (at least 1).
u32 UsableHardwareThreads();

// A scheduling level, 0 lowest; 3 and above are the top of the range.
enum class ThreadPriority : u32 {
    Low = 0,
    Normal = 1,
    High = 2,
    VeryHigh = 3,
    Critical = 4,
};

// Sets the calling thread's time-sharing priority. The levels are spread over
// the nice values an unprivileged thread may take, so that they differ
// without privileges; a refusal leaves the priority as it was.
void SetCurrentThreadPriority(ThreadPriority level);

// The nice value SetCurrentThreadPriority asks for at a level.
int NiceValueForPriority(ThreadPriority level);

// Asks for real-time scheduling of the calling thread, which runs once every
// period. A refusal logs one error and keeps the previous scheduling.
void SetCurrentThreadRealtime(std::chrono::nanoseconds period);

// Sleeps for duration. An uninterruptible sleep continues through signals;
// an interruptible one returns false at the first signal, with the time it
// still had to sleep in remaining (when given). A sleep that fails for
// another reason ends and returns true.
bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible);

// The time source of a frame pacer; tests give their own.
class PacingClock {
public:
    virtual ~PacingClock() = default;
    virtual std::chrono::nanoseconds Now() const = 0;
    virtual void SleepFor(std::chrono::nanoseconds duration) const = 0;
};

// The steady clock, with sleeps that continue through signals.
const PacingClock& SteadyPacingClock();

// Paces a loop to a fixed interval: the time a period ends early is slept at
// the next Start, and the time it ends late is paid back by later periods not
// sleeping, so the average rate stays on the interval. The time between an
// End and the next Start, and a sleep that overruns, count against the next
// period: period k is due exactly k intervals after the first Start.
class AccurateTimer {
public:
    explicit AccurateTimer(std::chrono::nanoseconds interval,
                           const PacingClock& clock = SteadyPacingClock());

    void Start();
    void End();

    // Below zero while the loop runs behind its interval.
    std::chrono::nanoseconds AccumulatedWait() const {
        return total_wait;
    }

    // When the current period is due to end, on the clock's time line: the
    // next Start sleeps until then. Meaningful between Start and End.
    std::chrono::nanoseconds Deadline() const {
        return start_time + target_interval + total_wait;
    }

private:
    std::chrono::nanoseconds target_interval;
    std::chrono::nanoseconds total_wait{0};
    std::chrono::nanoseconds start_time{0};
    // When the last period ended; none before the first End.
    std::optional<std::chrono::nanoseconds> end_time;
    const PacingClock* clock;
};

} // namespace Common
