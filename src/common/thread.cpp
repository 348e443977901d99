#include "common/thread.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "common/log.h"

namespace Common {

void SetCurrentThreadName(std::string_view name) {
    const std::string cut{name.substr(0, kMaxThreadNameLength)};
    const int result = pthread_setname_np(pthread_self(), cut.c_str());
    if (result != 0) {
        LOG_ERROR("Common", "Failed to set thread name to '{}': {}", cut, result);
    }
}

void SetThreadName(void*, const char*) {}

std::string GetCurrentThreadName() {
    char name[256] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) {
        return "<unknown name>";
    }
    return name;
}

u32 CurrentThreadId() {
    return static_cast<u32>(gettid());
}

u32 UsableHardwareThreads() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0 && CPU_COUNT(&mask) > 0) {
        return static_cast<u32>(CPU_COUNT(&mask));
    }
    return std::max(std::thread::hardware_concurrency(), 1u);
}

int NiceValueForPriority(ThreadPriority level) {
    // From the weakest nice value (lowest priority) to the strongest one a
    // thread may take without privileges.
    constexpr int kLowest = 19;
    constexpr int kHighest = 0;
    const int step = std::min(static_cast<int>(level) + 1, 4);
    return kLowest - (kLowest - kHighest) * step / 4;
}

void SetCurrentThreadPriority(ThreadPriority level) {
    // On Linux the nice value of a thread id applies to that thread alone.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), NiceValueForPriority(level));
}

void SetCurrentThreadRealtime(std::chrono::nanoseconds period) {
    // Round-robin at the lowest real-time priority: the thread runs ahead of
    // every time-sharing thread without starving other real-time threads.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    const int result = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    if (result != 0) {
        LOG_ERROR("Common", "Could not set thread to real-time with period {} ns: {}",
                  period.count(), result);
    }
}

bool AccurateSleep(std::chrono::nanoseconds duration, std::chrono::nanoseconds* remaining,
                   bool interruptible) {
    timespec request{static_cast<time_t>(duration.count() / 1'000'000'000),
                     static_cast<long>(duration.count() % 1'000'000'000)};
    timespec left{};
    int result = 0;
    for (;;) {
        result = nanosleep(&request, &left);
        if (result == 0 || interruptible || errno != EINTR) {
            break;
        }
        request = left;
    }
    if (remaining != nullptr) {
        // The kernel counts what is left up to its timer's expiry, which the
        // timer slack may put past the request: never more than was asked.
        const std::chrono::nanoseconds left_ns{static_cast<s64>(left.tv_sec) * 1'000'000'000 +
                                               left.tv_nsec};
        *remaining = std::min(left_ns, duration);
    }
    return result == 0 || errno != EINTR;
}

namespace {

class SteadyClock final : public PacingClock {
public:
    std::chrono::nanoseconds Now() const override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
    void SleepFor(std::chrono::nanoseconds duration) const override {
        AccurateSleep(duration, nullptr, false);
    }
};

} // namespace

const PacingClock& SteadyPacingClock() {
    static const SteadyClock clock;
    return clock;
}

AccurateTimer::AccurateTimer(std::chrono::nanoseconds interval, const PacingClock& clock_)
    : target_interval{interval}, clock{&clock_} {}

void AccurateTimer::Start() {
    const std::chrono::nanoseconds before_sleep = clock->Now();
    if (end_time) {
        // The time since the last period ended already belongs to this one.
        total_wait -= before_sleep - *end_time;
        end_time.reset();
    }
    if (total_wait.count() > 0) {
        clock->SleepFor(total_wait);
    }
    start_time = clock->Now();
    total_wait += before_sleep - start_time;
}

void AccurateTimer::End() {
    const std::chrono::nanoseconds now = clock->Now();
    total_wait += start_time + target_interval - now;
    end_time = now;
}

} // namespace Common
