#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/native_clock.h"
#include "common/signal_context.h"
#include "common/thread.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A clock that moves only when the test or a sleep moves it, and records the
// sleeps asked for.
class FakeClock final : public Common::PacingClock {
public:
    nanoseconds Now() const override {
        return now;
    }
    void SleepFor(nanoseconds duration) const override {
        sleeps.push_back(duration);
        now += duration + oversleep;
    }
    void Work(nanoseconds duration) {
        now += duration;
    }

    mutable nanoseconds now{1'000'000'000};
    mutable std::vector<nanoseconds> sleeps;
    nanoseconds oversleep{0};
};

TEST(AccurateTimer, SleepsOffWhatAnEarlyPeriodLeft) {
    FakeClock clock;
    Common::AccurateTimer timer{16'600us, clock};
    for (int frame = 0; frame < 4; ++frame) {
        timer.Start();
        clock.Work(10ms);
        timer.End();
    }
    // The first Start never sleeps; each later one sleeps the 6.6 ms left.
    EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{6'600us, 6'600us, 6'600us}));
}

TEST(AccurateTimer, ALatePeriodIsPaidBackBeforeSleepingAgain) {
    FakeClock clock;
    Common::AccurateTimer timer{16'600us, clock};
    timer.Start();
    clock.Work(50ms); // 33.4 ms late
    timer.End();
    int frames_without_sleep = 0;
    while (clock.sleeps.empty()) {
        timer.Start();
        if (!clock.sleeps.empty()) {
            break;
        }
        ++frames_without_sleep;
        clock.Work(10ms); // 6.6 ms early each
        timer.End();
    }
    // 33.4 ms of lateness takes six early periods (39.6 ms) to pay back;
    // the rest is slept at the next Start.
    EXPECT_EQ(frames_without_sleep, 6);
    EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{6'200us}));
}

TEST(AccurateTimer, OversleepCountsAgainstTheNextPeriod) {
    FakeClock clock;
    clock.oversleep = 1ms;
    Common::AccurateTimer timer{16'600us, clock};
    for (int frame = 0; frame < 3; ++frame) {
        timer.Start();
        clock.Work(10ms);
        timer.End();
    }
    // Each sleep overran by 1 ms, so the next one is 1 ms shorter.
    EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{6'600us, 5'600us}));
}

// A loop shaped as the present thread's: each period works, waits for its
// deadline and wakes a little late, and the loop itself takes time between
// End and Start. None of that lateness may add up: period k stays due k
// intervals after the first.
TEST(AccurateTimer, LatenessNeverAddsUpOverHundredsOfPeriods) {
    constexpr nanoseconds kPeriod{16'666'666};
    FakeClock clock;
    clock.oversleep = 80us;
    Common::AccurateTimer timer{kPeriod, clock};
    timer.Start();
    const nanoseconds first_start = clock.now;
    const nanoseconds first_deadline = timer.Deadline();
    EXPECT_EQ(first_deadline, first_start + kPeriod);
    for (int period = 1; period <= 300; ++period) {
        clock.Work(nanoseconds{1'000'000 + 13'000 * (period % 7)});
        const nanoseconds deadline = timer.Deadline();
        if (clock.now < deadline) {
            clock.Work(deadline - clock.now + 30us); // the wait ends late
        }
        timer.End();
        clock.Work(20us);
        timer.Start();
        ASSERT_EQ(timer.Deadline(), first_deadline + period * kPeriod) << "period " << period;
        // Wakes no later than the oversleep after its due time.
        EXPECT_GE(clock.now, first_start + period * kPeriod) << "period " << period;
        EXPECT_LE(clock.now, first_start + period * kPeriod + clock.oversleep)
            << "period " << period;
    }
}

// On the real clock a sleep never ends early: six periods of 1 ms take at
// least 5 ms to reach the sixth Start, however loaded the machine, and each
// deadline is still exactly one interval after the last.
TEST(AccurateTimer, RealClockPacesToItsDeadlines) {
    const auto begin = std::chrono::steady_clock::now();
    Common::AccurateTimer timer{1ms};
    timer.Start();
    const nanoseconds first_deadline = timer.Deadline();
    for (int period = 1; period <= 5; ++period) {
        timer.End();
        timer.Start();
        EXPECT_EQ(timer.Deadline(), first_deadline + period * 1ms);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 5ms);
}

// Runs body on a fresh thread, which starts at the test's own priority.
template <typename Body>
void OnFreshThread(Body&& body) {
    std::thread thread{std::forward<Body>(body)};
    thread.join();
}

int CurrentNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(ThreadPriority, LevelsGiveDifferentPrioritiesWithoutPrivileges) {
    EXPECT_GT(Common::NiceValueForPriority(Common::ThreadPriority::Low),
              Common::NiceValueForPriority(Common::ThreadPriority::High));
    EXPECT_EQ(Common::NiceValueForPriority(Common::ThreadPriority::VeryHigh),
              Common::NiceValueForPriority(Common::ThreadPriority::Critical));

    int low = 0;
    int high = 0;
    int base = 0;
    OnFreshThread([&] {
        base = CurrentNice();
        Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
        low = CurrentNice();
    });
    OnFreshThread([&] {
        Common::SetCurrentThreadPriority(Common::ThreadPriority::High);
        high = CurrentNice();
    });
    // A thread only ever lowers itself without privileges; the levels differ
    // as long as the test itself does not already run below the high level.
    if (base <= Common::NiceValueForPriority(Common::ThreadPriority::High)) {
        EXPECT_GT(low, high);
    }
    EXPECT_EQ(low, Common::NiceValueForPriority(Common::ThreadPriority::Low));
    EXPECT_EQ(CurrentNice(), base) << "the calling thread alone changes";
}

TEST(ThreadRealtime, GrantedWhenPermitted) {
    OnFreshThread([] {
        testing::internal::CaptureStderr();
        Common::SetCurrentThreadRealtime(16'666'667ns);
        const std::string log = testing::internal::GetCapturedStderr();
        int policy = 0;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        // Whether real-time scheduling is permitted depends on the machine.
        EXPECT_EQ(policy == SCHED_RR, log.empty()) << log;
    });
}

// Takes the calling thread's right to real-time priorities away: the
// capability from this thread alone, and the process's limit until the guard
// ends.
class NoRealtimeRights {
public:
    NoRealtimeRights() {
        getrlimit(RLIMIT_RTPRIO, &saved);
        const rlimit none{0, saved.rlim_max};
        setrlimit(RLIMIT_RTPRIO, &none);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        syscall(SYS_capget, &header, data);
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        syscall(SYS_capset, &header, data);
    }
    ~NoRealtimeRights() {
        setrlimit(RLIMIT_RTPRIO, &saved);
    }

private:
    rlimit saved{};
};

TEST(ThreadRealtime, RefusalLeavesOneErrorLineAndTheThreadRunning) {
    OnFreshThread([] {
        const NoRealtimeRights no_rights;
        testing::internal::CaptureStderr();
        Common::SetCurrentThreadRealtime(1ms);
        const std::string log = testing::internal::GetCapturedStderr();
        int policy = -1;
        sched_param param{};
        pthread_getschedparam(pthread_self(), &policy, &param);
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_NE(log.find("<Error>"), std::string::npos) << log;
        EXPECT_NE(log.find("Could not set thread to real-time with period 1000000 ns: 1\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << "one line";
    });
}

TEST(ThreadNames, NameIsReadBack) {
    OnFreshThread([] {
        Common::SetCurrentThreadName("quarn:Test");
        EXPECT_EQ(Common::GetCurrentThreadName(), "quarn:Test");
        Common::SetThreadName(nullptr, "ignored");
        EXPECT_EQ(Common::GetCurrentThreadName(), "quarn:Test");
    });
}

// A thread held to fewer cores than the machine has counts only those.
TEST(UsableHardwareThreads, CountsTheCoresOfTheAffinityMask) {
    OnFreshThread([] {
        cpu_set_t all;
        CPU_ZERO(&all);
        ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
        EXPECT_EQ(Common::UsableHardwareThreads(), static_cast<u32>(CPU_COUNT(&all)));
        int first = 0;
        while (!CPU_ISSET(first, &all)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        EXPECT_EQ(Common::UsableHardwareThreads(), 1u);
    });
}

std::atomic<int> g_signals{0};

void CountSignal(int) {
    ++g_signals;
}

// Sends SIGUSR1 to target every few hundred microseconds until stopped, so
// that a sleep in progress is interrupted whenever it starts.
class SignalStorm {
public:
    explicit SignalStorm(pthread_t target) {
        struct sigaction action {};
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no restart: the sleep sees EINTR
        sigaction(SIGUSR1, &action, &previous);
        sender = std::jthread{[target](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(200us);
            }
        }};
    }
    ~SignalStorm() {
        sender.request_stop();
        sender.join();
        sigaction(SIGUSR1, &previous, nullptr);
    }

private:
    struct sigaction previous {};
    std::jthread sender;
};

TEST(AccurateSleep, InterruptibleSleepReturnsFalseAtTheFirstSignal) {
    g_signals = 0;
    SignalStorm storm{pthread_self()};
    nanoseconds remaining{0};
    const bool completed = Common::AccurateSleep(10s, &remaining, true);
    EXPECT_FALSE(completed);
    EXPECT_GT(remaining, 0ns);
    EXPECT_LE(remaining, 10s);
}

TEST(AccurateSleep, UninterruptibleSleepSurvivesSignals) {
    g_signals = 0;
    bool completed = false;
    auto start = std::chrono::steady_clock::now();
    {
        SignalStorm storm{pthread_self()};
        // On a loaded machine the sender may start late: sleep only once it runs.
        while (g_signals.load() == 0) {
            std::this_thread::yield();
        }
        start = std::chrono::steady_clock::now();
        completed = Common::AccurateSleep(20ms, nullptr, false);
    }
    EXPECT_TRUE(completed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(AccurateSleep, ZeroSleepCompletes) {
    nanoseconds remaining{5};
    EXPECT_TRUE(Common::AccurateSleep(0ns, &remaining, true));
    EXPECT_EQ(remaining, 0ns);
}

TEST(NativeClock, FrequencyRoundsToTheNearest100kHz) {
    const struct {
        u64 ticks;
        u64 nanoseconds;
        u64 expected;
    } cases[] = {
        {2'999'960'000, 1'000'000'000, 3'000'000'000},
        {2'999'940'000, 1'000'000'000, 2'999'900'000},
        {2'999'950'000, 1'000'000'000, 3'000'000'000},
        // 100 ms samples, and one so long that ticks x 10^9 overflows 64 bits.
        {300'001'000, 100'000'000, 3'000'000'000},
        {30'000'000'000'000, 10'000'000'000'000, 3'000'000'000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::TscFrequencyFromSample(c.ticks, c.nanoseconds), c.expected) << c.ticks;
    }
}

TEST(NativeClock, ConvertsTicksWithItsFactors) {
    const struct {
        u64 frequency;
        u64 ticks;
        u64 ns;
        u64 us;
        u64 ms;
    } cases[] = {
        // The fixed-point factors round down, so whole units can come out one short.
        {3'000'000'000, 3'000'000'000, 999'999'999, 999'999, 999},
        {2'500'000'000, 5'000'000'000, 2'000'000'000, 2'000'000, 2'000},
        // A counter at or below 1 GHz needs factors above 2^64.
        {1'000'000'000, 1'234'567'890, 1'234'567'890, 1'234'567, 1'234},
        {25'000'000, 25'000'000, 1'000'000'000, 1'000'000, 1'000},
    };
    for (const auto& c : cases) {
        const Common::NativeClock clock{c.frequency};
        EXPECT_NEAR(static_cast<double>(clock.TicksToNS(c.ticks)), static_cast<double>(c.ns), 1)
            << c.frequency;
        EXPECT_NEAR(static_cast<double>(clock.TicksToUS(c.ticks)), static_cast<double>(c.us), 1)
            << c.frequency;
        EXPECT_NEAR(static_cast<double>(clock.TicksToMS(c.ticks)), static_cast<double>(c.ms), 1)
            << c.frequency;
    }
}

TEST(NativeClock, MeasuresTheCounter) {
    const Common::NativeClock clock;
    EXPECT_GT(clock.GetTscFrequency(), 0u);
    EXPECT_EQ(clock.GetTscFrequency() % 100'000, 0u);
    const u64 base = clock.GetUptime();
    EXPECT_GE(clock.GetUptime(), base);
    EXPECT_LE(clock.GetTimeMS(base), clock.GetTimeUS(base));
}

// The instruction that faults in the fault-context tests; the label marks
// its address.
extern "C" char quarn_test_write_site[];
extern "C" char quarn_test_read_site[];

__attribute__((noinline)) void WriteAt(volatile char* address) {
    asm volatile(".globl quarn_test_write_site\n"
                 "quarn_test_write_site:\n"
                 "movb $1, (%0)\n" ::"r"(address)
                 : "memory");
}

__attribute__((noinline)) char ReadAt(volatile char* address) {
    char value;
    asm volatile(".globl quarn_test_read_site\n"
                 "quarn_test_read_site:\n"
                 "movb (%1), %0\n"
                 : "=r"(value)
                 : "r"(address)
                 : "memory");
    return value;
}

struct FaultSeen {
    u64 rip = 0;
    bool write = false;
    void* page = nullptr;
};
FaultSeen g_fault;

void RecordFault(int, siginfo_t*, void* context) {
    g_fault.rip = Common::GetRip(context);
    g_fault.write = Common::IsWriteError(context);
    mprotect(g_fault.page, 4096, PROT_READ | PROT_WRITE);
}

TEST(FaultContext, ReadsTheFaultingInstructionAndWhetherItWrote) {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_sigaction = RecordFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);

    g_fault = {0, false, page};
    ReadAt(static_cast<char*>(page));
    EXPECT_EQ(g_fault.rip, reinterpret_cast<u64>(quarn_test_read_site));
    EXPECT_FALSE(g_fault.write);

    mprotect(page, 4096, PROT_READ);
    g_fault = {0, false, page};
    WriteAt(static_cast<char*>(page));
    EXPECT_EQ(g_fault.rip, reinterpret_cast<u64>(quarn_test_write_site));
    EXPECT_TRUE(g_fault.write);

    sigaction(SIGSEGV, &previous, nullptr);
    munmap(page, 4096);
}

} // namespace
