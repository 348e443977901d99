// Event queues and their timers, on the real kernel service thread.

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queue.h"
#include "core/libraries/kernel/kernel_service.h"
#include "guest_memory.h"
#include "shim/kernel_time.h"

namespace Libraries::Kernel {
namespace {

using namespace std::chrono_literals;

// Queue waits take microseconds. In these tests a second is mostly an upper bound that turns a
// lost event into a failure instead of a hang.
constexpr u64 kOneSecondUs = 1'000'000;

std::shared_ptr<EqueueInternal> NewQueue(const char* name) {
    const OrbisKernelEqueue handle = NextEqueueHandle();
    auto queue = std::make_shared<EqueueInternal>(handle, name);
    // Entered in the table under its handle, as a queue needs to be for lookups by handle. The
    // tests that use this helper do not delete the handle again.
    kqueues.Insert(handle, queue);
    return queue;
}

// The fourth field, left 0 here, is the one that carries kTriggerUser in the kevent test. Mind the
// order of the last two arguments: data comes before udata.
OrbisKernelEvent Event(u64 ident, s16 filter, u16 flags = OrbisKernelEvent::Add, s64 data = 0,
                       u64 udata = 0) {
    return OrbisKernelEvent{ident, filter, flags, 0, data, udata};
}

// A time span where a game keeps it: in guest memory.
OrbisKernelTimespec* GuestTimespec(const OrbisKernelTimespec& value) {
    // Mapped once per process, at the first call; a test that only needs guest memory to exist may
    // call this and ignore the result.
    static const bool mapped = Host::MapGuestMemory();
    EXPECT_TRUE(mapped);
    auto* span = reinterpret_cast<OrbisKernelTimespec*>(
        Host::AllocateGuest(sizeof(OrbisKernelTimespec), 16));
    *span = value;
    return span;
}

// A time-out of 0 never sleeps: the result is 1 if an event was already triggered and 0 if not.
s32 Poll(EqueueInternal& queue, OrbisKernelEvent& event) {
    return queue.WaitForEvents(&event, 1, 0);
}

class KernelEvents : public testing::Test {
protected:
    // Runs once for the whole suite, not once per test. The KernelEventValues tests below call
    // plain functions and do without the service thread.
    static void SetUpTestSuite() {
        StartKernelService();
    }
};

// Holds the service thread inside a handler until released.
class ServiceBlock {
public:
    // Returns only when the service thread is inside the handler, so whatever a test does next
    // happens while no timer can be served. The handler keeps its own shared future, also named
    // released, which is not the member flag of that name.
    ServiceBlock() {
        std::promise<void> entered;
        auto entered_future = entered.get_future();
        boost::asio::post(io_context, [&entered, released = release.get_future().share()] {
            entered.set_value();
            released.wait();
        });
        KernelSignalRequest();
        // entered is a local that the handler uses by reference, so the constructor must not
        // return before the handler has set it.
        entered_future.wait();
    }
    // An ASSERT that leaves the test early still lets the service thread go on.
    ~ServiceBlock() {
        Release();
    }
    void Release() {
        // A promise can be set only once, and a second set_value throws. The flag lets a test
        // release early and the destructor call this again.
        if (!released) {
            released = true;
            release.set_value();
        }
    }

private:
    std::promise<void> release;
    bool released = false;
};

// A service thread that ran late fires every expiry it missed, each one
// interval after the last: the timer stays on the grid of its first expiry
// instead of starting a new one from the late run.
TEST_F(KernelEvents, LatePeriodicTimerCatchesUpOnItsGrid) {
    constexpr auto kInterval = 16ms;
    const auto queue = NewQueue("grid");
    // Held before the timer is added, so the first expiry can be read before anything fires and
    // moves it on.
    ServiceBlock block;
    // The interval is in milliseconds and has to match kInterval.
    ASSERT_TRUE(queue->AddEvent(EqueueEvent{Event(7, OrbisKernelEvent::Timer,
                                                  OrbisKernelEvent::Add, 16)}));
    const SteadyClock::time_point first = queue->TimerExpiry(7, OrbisKernelEvent::Timer).value();
    // Three expiries are due when the service thread comes back.
    std::this_thread::sleep_until(first + 2 * kInterval + kInterval / 2);
    // The sleep ended 40 ms after the first expiry. Those at 0, 16 and 32 ms are overdue, and the
    // next, at 48 ms, is still 8 ms away.
    block.Release();

    // Every expiry that fired was delivered once the pending one lies ahead
    // and stays put around the poll.
    s64 expiries = 0;
    SteadyClock::time_point next;
    for (bool settled = false; !settled;) {
        // An expiry in the past means the service thread is still catching up, so nothing is
        // counted yet.
        next = queue->TimerExpiry(7, OrbisKernelEvent::Timer).value();
        if (next <= SteadyClock::now()) {
            std::this_thread::yield();
            continue;
        }
        OrbisKernelEvent event{};
        if (Poll(*queue, event) == 1) {
            // The data of a delivered timer event is the number of expiries since the last
            // delivery, so one poll may bring in several.
            expiries += event.data;
        }
        // If the expiry moved during the poll, the timer fired in between, perhaps after the count
        // was taken. Only an unchanged expiry shows that expiries and next belong together;
        // otherwise another round collects the rest.
        settled = queue->TimerExpiry(7, OrbisKernelEvent::Timer) == next;
    }
    // At least three, not exactly three: a slow machine may let further expiries pass before the
    // loop settles.
    EXPECT_GE(expiries, 3);
    // With three expiries the next one is at first + 48 ms. A timer that started over from the
    // late run at about first + 40 ms would stand near first + 56 ms instead.
    EXPECT_EQ(next, first + expiries * kInterval);
}

TEST_F(KernelEvents, RestartingTheServiceKeepsPeriodicTimersRunning) {
    const auto queue = NewQueue("restart");
    ASSERT_TRUE(queue->AddEvent(EqueueEvent{Event(1, OrbisKernelEvent::Timer,
                                                  OrbisKernelEvent::Add, 1)}));
    OrbisKernelEvent event{};
    // Shows that the timer runs at all before the service is restarted.
    ASSERT_EQ(queue->WaitForEvents(&event, 1, kOneSecondUs), 1);
    // A run never ends while a periodic timer exists; the old thread must
    // still stop, and the new one must pick the timer up.
    StartKernelService();
    StartKernelService();
    // Takes away an expiry that was already pending, so the wait below needs one that fires after
    // the restarts.
    Poll(*queue, event);
    EXPECT_EQ(queue->WaitForEvents(&event, 1, kOneSecondUs), 1);
    EXPECT_EQ(event.filter, OrbisKernelEvent::Timer);
    // A periodic timer has no end of its own; removed here, it does not go on firing into later
    // tests.
    queue->RemoveEvent(1, OrbisKernelEvent::Timer);
}

TEST_F(KernelEvents, ServiceThreadIsNamed) {
    // With the thread held in a handler, it has surely started and cannot end while the task list
    // is read.
    ServiceBlock block;
    bool found = false;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread name, which is why it is matched in this
        // cut form. A thread that ends between listing and opening leaves name empty and matches
        // nothing.
        found |= name == "quarn:kernel_se";
    }
    EXPECT_TRUE(found);
}

// Many threads start timers that are due at once, each just as the service
// thread may be running out of work; every one has to fire.
TEST_F(KernelEvents, EveryShortTimerFires) {
    constexpr int kThreads = 4;
    constexpr int kTimersPerThread = 2500;
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            const auto queue = NewQueue("stress");
            // An interval of 0 is due at once, and OneShot removes the event on delivery, so each
            // round adds the same identifier as a new timer.
            const auto timer = Event(1, OrbisKernelEvent::Timer,
                                     OrbisKernelEvent::Add | OrbisKernelEvent::OneShot, 0);
            for (int i = 0; i < kTimersPerThread; ++i) {
                OrbisKernelEvent event{};
                queue->AddEvent(EqueueEvent{timer});
                // A lost timer ends this thread after five seconds. The total then falls short of
                // 4 * 2500 = 10000 and the test fails instead of hanging.
                if (queue->WaitForEvents(&event, 1, 5 * kOneSecondUs) != 1) {
                    return;
                }
                ++fired;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(fired.load(), kThreads * kTimersPerThread);
}

TEST_F(KernelEvents, DeletingAQueueReleasesWaitersWithoutTimeout) {
    OrbisKernelEqueue handle = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&handle, "doomed"), ORBIS_OK);
    auto queue = GetEqueue(handle);
    const std::weak_ptr<EqueueInternal> watched = queue;
    // The waiters get a raw pointer, so they hold no reference that would spoil the expiry check
    // below. The local queue pointer keeps the object alive until both have returned.
    const auto wait = [raw = queue.get()](std::optional<u64> timeout_us) {
        OrbisKernelEvent event{};
        return raw->WaitForEvents(&event, 1, timeout_us);
    };
    auto waiter = std::async(std::launch::async, wait, std::nullopt);
    // 20 ms against a deletion after about 5 ms: this waiter is normally still asleep as well when
    // the queue goes.
    auto timed_waiter = std::async(std::launch::async, wait, 20'000);
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sceKernelDeleteEqueue(handle), ORBIS_OK);
    // Deletion has to wake a waiter that has no time limit; if it did not, get() would block for
    // good. The wait reports 0 events.
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_EQ(timed_waiter.get(), 0);
    // Drops the last reference the test holds, so expiry now shows that deletion kept none behind.
    queue.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(sceKernelDeleteEqueue(handle), ORBIS_KERNEL_ERROR_EBADF);
}

TEST_F(KernelEvents, PendingTimersDoNotKeepADeletedQueueAlive) {
    OrbisKernelEqueue handle = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&handle, "timers"), ORBIS_OK);
    // Both timers are due in ten seconds, the first given as a time span and the second in
    // microseconds, so both are still pending when the queue is deleted.
    OrbisKernelTimespec* long_span = GuestTimespec({10, 0});
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 1, long_span, nullptr), ORBIS_OK);
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 2, 10'000'000, nullptr), ORBIS_OK);
    // The shared pointer from GetEqueue is a temporary that ends with this statement. A timer
    // handler that owned the queue would keep watched from expiring.
    std::weak_ptr<EqueueInternal> watched = GetEqueue(handle);
    ASSERT_EQ(sceKernelDeleteEqueue(handle), ORBIS_OK);
    EXPECT_TRUE(watched.expired());
}

TEST_F(KernelEvents, WaiterSleepingWithoutTimeoutWakesOnTrigger) {
    const auto queue = NewQueue("wake");
    queue->AddEvent(EqueueEvent{Event(3, OrbisKernelEvent::GraphicsCore)});
    auto waiter = std::async(std::launch::async, [&] {
        OrbisKernelEvent event{};
        queue->WaitForEvents(&event, 1, std::nullopt);
        return event;
    });
    // Gives the waiter time to fall asleep, the case meant here. If it is late the result is the
    // same, since a trigger stays pending until a wait takes it.
    std::this_thread::sleep_for(5ms);
    queue->TriggerEvent(3, OrbisKernelEvent::GraphicsCore, reinterpret_cast<void*>(0x1234));
    const OrbisKernelEvent event = waiter.get();
    EXPECT_EQ(event.ident, 3u);
    // The pointer given to the trigger arrives as the event's data.
    EXPECT_EQ(event.data, 0x1234);
}

TEST_F(KernelEvents, DeliveryClearsOrRemovesByFlag) {
    const auto queue = NewQueue("flags");
    queue->AddEvent(EqueueEvent{Event(1, OrbisKernelEvent::GraphicsCore)});
    queue->AddEvent(EqueueEvent{Event(2, OrbisKernelEvent::User,
                                      OrbisKernelEvent::Add | OrbisKernelEvent::OneShot)});
    queue->TriggerEvent(1, OrbisKernelEvent::GraphicsCore, reinterpret_cast<void*>(5));
    queue->TriggerEvent(2, OrbisKernelEvent::User, nullptr);
    OrbisKernelEvent events[2]{};
    ASSERT_EQ(queue->WaitForEvents(events, 2, 0), 2);
    // The delivered flags differ from the registered ones: Add is gone, and an event without
    // OneShot reports Clear.
    EXPECT_EQ(events[0].flags, OrbisKernelEvent::Clear);
    EXPECT_EQ(events[0].data, 5);
    EXPECT_EQ(events[1].flags, OrbisKernelEvent::OneShot);
    EXPECT_TRUE(queue->EventExists(1, OrbisKernelEvent::GraphicsCore));
    EXPECT_FALSE(queue->EventExists(2, OrbisKernelEvent::User));
    // Nothing is left for either event: the first is still registered but its trigger was used up,
    // the second is gone.
    EXPECT_EQ(queue->WaitForEvents(events, 2, 0), 0);
}

TEST_F(KernelEvents, AddingAnExistingEventOnlyUpdatesItsUserData) {
    const auto queue = NewQueue("again");
    queue->AddEvent(EqueueEvent{Event(1, OrbisKernelEvent::User, OrbisKernelEvent::Add, 0, 1)});
    queue->TriggerEvent(1, OrbisKernelEvent::User, reinterpret_cast<void*>(2));
    // The event is already triggered here. Adding it again must keep that trigger and replace the
    // user data, so the one delivery below carries 3.
    EXPECT_TRUE(queue->AddEvent(EqueueEvent{Event(1, OrbisKernelEvent::User,
                                                  OrbisKernelEvent::Add, 0, 3)}));
    OrbisKernelEvent event{};
    ASSERT_EQ(Poll(*queue, event), 1);
    EXPECT_EQ(event.udata, 3u);
}

TEST_F(KernelEvents, VideoOutEventsCountTriggersInTheirLowBits) {
    const auto queue = NewQueue("video out");
    for (const u64 ident : {0x01ull, 254ull}) {
        queue->AddEvent(EqueueEvent{Event(ident, OrbisKernelEvent::VideoOut)});
    }
    // The lowest byte, 0x01, names the event, and bits 12 to 15 are where the delivered data holds
    // its count. The bits above the low 16 must come through unchanged.
    const u64 argument = 0xABCD'0000'0000'1201ull;
    for (int i = 0; i < 20; ++i) {
        queue->TriggerEvent(0x01, OrbisKernelEvent::VideoOut, reinterpret_cast<void*>(argument));
    }
    // An argument naming another event leaves the data alone.
    queue->TriggerEvent(0x01, OrbisKernelEvent::VideoOut, reinterpret_cast<void*>(0x1202));
    queue->TriggerEvent(254, OrbisKernelEvent::VideoOut, reinterpret_cast<void*>(0x12FE));
    OrbisKernelEvent events[2]{};
    ASSERT_EQ(queue->WaitForEvents(events, 2, 0), 2);
    const u64 data = static_cast<u64>(events[0].data);
    EXPECT_EQ(data & ~u64{0xFFFF}, argument & ~u64{0xFFFF});
    // Twenty triggers stop at 15, the most four bits can hold; a count that wrapped round would
    // read 4.
    EXPECT_EQ((data >> 12) & 0xF, 0xFu);
    // The argument 0x12FE does name this event, as 0xFE is 254, yet its data stays 0.
    EXPECT_EQ(events[1].data, 0);

    queue->TriggerEvent(0x01, OrbisKernelEvent::VideoOut, reinterpret_cast<void*>(argument));
    ASSERT_EQ(queue->WaitForEvents(events, 2, 0), 1);
    // Delivery started the count afresh: one trigger reads 1, not 15.
    EXPECT_EQ((static_cast<u64>(events[0].data) >> 12) & 0xF, 1u);
}

TEST_F(KernelEvents, ImpossibleRequestsStop) {
    const auto queue = NewQueue("stops");
    queue->AddEvent(EqueueEvent{Event(1, OrbisKernelEvent::User)});
    // Makes a failed assertion throw std::runtime_error so the test can catch it. The flag is
    // global and has to be put back before the test ends.
    quarn_assert_throws = true;
    // The event exists but is a user event, and only timers can be scheduled.
    EXPECT_THROW(queue->ScheduleEvent(1, OrbisKernelEvent::User, TimerCallback),
                 std::runtime_error);
    OrbisKernelEvent event{};
    EXPECT_THROW(queue->WaitForSmallTimer(&event, 0, 0), std::runtime_error);
    quarn_assert_throws = false;
    // An event that was never added is an ordinary failure reported by the result, so it is
    // checked with throwing switched off again.
    EXPECT_FALSE(queue->ScheduleEvent(9, OrbisKernelEvent::Timer, TimerCallback));
}

TEST_F(KernelEvents, KeventChecksItsListsAndSaturatesItsTimeout) {
    const s32 kq = posix_kqueue();
    const OrbisKernelEvent add{4, OrbisKernelEvent::User, OrbisKernelEvent::Add, 0, 0, 0};
    const OrbisKernelEvent fire{4, OrbisKernelEvent::User, 0, OrbisKernelEvent::kTriggerUser, 0, 9};
    // Changes apply in list order: the event must be added before the second entry can trigger it,
    // within the same call.
    const OrbisKernelEvent changes[] = {add, fire};
    OrbisKernelEvent event{};
    // A time-out far past any clock still waits, and returns what is triggered.
    const OrbisKernelTimespec forever{LLONG_MAX, 999'999'999};
    EXPECT_EQ(posix_kevent(kq, changes, 2, &event, 1, &forever), 1);
    // The 9 comes from the triggering change; the adding one carried 0.
    EXPECT_EQ(event.udata, 9u);

    struct BadCall {
        const OrbisKernelEvent* changes;
        s32 change_count;
        OrbisKernelEvent* events;
        s32 event_count;
        int error;
    };
    // A negative count gives EINVAL, and a null list with a count above zero gives EFAULT.
    const BadCall bad_calls[] = {
        {changes, -1, &event, 1, POSIX_EINVAL},
        {changes, 1, &event, -1, POSIX_EINVAL},
        {nullptr, 1, &event, 1, POSIX_EFAULT},
        {changes, 1, nullptr, 1, POSIX_EFAULT},
    };
    for (const BadCall& call : bad_calls) {
        *__Error() = 0;
        // A null time-out sets no limit, so each bad call has to be refused before it starts to
        // wait. The error was cleared just before, so a value from an earlier call cannot pass.
        EXPECT_EQ(posix_kevent(kq, call.changes, call.change_count, call.events, call.event_count,
                               nullptr),
                  -1);
        EXPECT_EQ(*__Error(), call.error);
    }
    EXPECT_EQ(sceKernelDeleteEqueue(kq), ORBIS_OK);
}

// The data word of a high-resolution timer is the guest address of its time
// span, whatever the game puts there: only a readable span is followed.
TEST_F(KernelEvents, KeventReadsTheTimeSpanOfAHighResolutionTimerThroughTheBridge) {
    static const bool mapped = Host::MapGuestMemory();
    ASSERT_TRUE(mapped);
    const s32 kq = posix_kqueue();
    const OrbisKernelTimespec on_the_host_stack{0, 2'000'000};
    // The host stack address is readable by this process but is not guest memory, so it is refused
    // too. The last word starts 8 bytes before the end of an unbacked region, while a time span
    // takes 16.
    const s64 refused_words[] = {5, -1, 0, reinterpret_cast<s64>(&on_the_host_stack),
                                 static_cast<s64>(Host::kUnbackedRegion.end - 8)};
    for (const s64 data : refused_words) {
        const OrbisKernelEvent add{1, OrbisKernelEvent::HrTimer, OrbisKernelEvent::Add, 0, data, 0};
        *__Error() = 0;
        // Without an event list the call only applies its changes and does not wait.
        EXPECT_EQ(posix_kevent(kq, &add, 1, nullptr, 0, nullptr), -1) << data;
        EXPECT_EQ(*__Error(), POSIX_EINVAL) << data;
    }
    const auto queue = GetEqueue(kq);
    EXPECT_FALSE(queue->EventExists(1, OrbisKernelEvent::HrTimer));

    const u64 span_address = Host::AllocateGuest(sizeof(OrbisKernelTimespec), 16);
    *reinterpret_cast<OrbisKernelTimespec*>(span_address) = {0, 2'000'000};
    const OrbisKernelEvent add{2, OrbisKernelEvent::HrTimer, OrbisKernelEvent::Add, 0,
                               static_cast<s64>(span_address), 0x22};
    OrbisKernelEvent event{};
    const OrbisKernelTimespec one_second{1, 0};
    // One call both adds the 2 ms timer and waits for it, for up to a second.
    EXPECT_EQ(posix_kevent(kq, &add, 1, &event, 1, &one_second), 1);
    EXPECT_EQ(event.ident, 2u);
    EXPECT_EQ(event.udata, 0x22u);
    EXPECT_EQ(sceKernelDeleteEqueue(kq), ORBIS_OK);
}

// The time span of sceKernelAddHRTimerEvent is the game's pointer: one that
// names no readable guest memory is refused with invalid argument and adds
// nothing, a span in guest memory starts the timer.
TEST_F(KernelEvents, AddHrTimerReadsItsTimeSpanThroughTheBridge) {
    OrbisKernelEqueue handle = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&handle, "hr spans"), ORBIS_OK);
    const OrbisKernelTimespec on_the_host_stack{0, 2'000'000};
    // Called only so that guest memory is mapped; without it the addresses below would be refused
    // for want of any guest memory.
    GuestTimespec({0, 0});
    const struct {
        const char* name;
        u64 address;
    } refused[] = {
        {"small number", 5},
        {"all ones", ~0ULL},
        {"host stack", reinterpret_cast<u64>(&on_the_host_stack)},
        {"unbacked guest page", Host::kUnbackedRegion.end - 8},
        {"above the guest range", 1ULL << 41},
    };
    for (const auto& [name, address] : refused) {
        auto* span = reinterpret_cast<OrbisKernelTimespec*>(address);
        EXPECT_EQ(sceKernelAddHRTimerEvent(handle, 1, span, nullptr), ORBIS_KERNEL_ERROR_EINVAL)
            << name;
    }
    const auto queue = GetEqueue(handle);
    EXPECT_FALSE(queue->EventExists(1, OrbisKernelEvent::HrTimer));
    // A short span is kept as a small timer, apart from the ordinary events, so both places are
    // checked for leftovers.
    EXPECT_FALSE(queue->HasSmallTimer());

    OrbisKernelTimespec* span = GuestTimespec({0, 2'000'000});
    ASSERT_EQ(sceKernelAddHRTimerEvent(handle, 2, span, reinterpret_cast<void*>(0x22)), ORBIS_OK);
    OrbisKernelEvent event{};
    s32 delivered = 0;
    // The wait takes its time-out through a pointer to a u32, so the constant needs a variable of
    // that type.
    const u32 one_second_us = kOneSecondUs;
    EXPECT_EQ(sceKernelWaitEqueue(handle, &event, 1, &delivered, &one_second_us), ORBIS_OK);
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(event.ident, 2u);
    EXPECT_EQ(event.udata, 0x22u);
    EXPECT_EQ(sceKernelDeleteEqueue(handle), ORBIS_OK);
}

TEST_F(KernelEvents, TimerIntervalsAreWholeMilliseconds) {
    // 999 us is a 0 ms timer: due at once, again and again.
    OrbisKernelEqueue handle = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&handle, "ms"), ORBIS_OK);
    // 999 / 1000 is 0 in whole milliseconds; the part below a millisecond is dropped, not rounded
    // up.
    ASSERT_EQ(sceKernelAddTimerEvent(handle, 1, 999, nullptr), ORBIS_OK);
    OrbisKernelEvent event{};
    s32 out = 0;
    const u32 timeout = 1'000'000;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(sceKernelWaitEqueue(handle, &event, 1, &out, &timeout), ORBIS_OK);
        // Data counts the expiries since the last delivery. A 0 ms timer may fire several times
        // between two waits, so only the lower bound is fixed. Three rounds show that the timer
        // repeats.
        EXPECT_GE(event.data, 1);
    }
    EXPECT_EQ(sceKernelDeleteEqueue(handle), ORBIS_OK);
}

TEST(KernelEventValues, SpinSwitchValues) {
    // Unset, empty, non-numeric and negative values switch spinning off, and anything above 2000
    // becomes 2000. The last value does not fit in 64 bits and must still end at the limit, not at
    // 0.
    const std::pair<const char*, s32> cases[] = {
        {nullptr, 0}, {"", 0},      {"abc", 0},     {"0", 0},       {"-5", 0},
        {"150", 150}, {"2000", 2000}, {"2001", 2000}, {"99999999999999999999", 2000},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(ParseSpinMicroseconds(value), expected) << (value ? value : "unset");
    }
}

TEST(KernelEventValues, TimespansSaturate) {
    constexpr s64 kMax = std::numeric_limits<s64>::max();
    constexpr s64 kMin = std::numeric_limits<s64>::min();
    // The two limits overflow when seconds are multiplied. In the last case 9'223'372'036 s still
    // fits as nanoseconds, and only adding the nanosecond part overflows, so product and sum are
    // checked separately.
    const std::pair<OrbisKernelTimespec, s64> cases[] = {
        {{1, 500'000'000}, 1'500'000'000},
        {{0, 1'199'999}, 1'199'999},
        {{kMax, 0}, kMax},
        {{kMin, 0}, kMin},
        {{9'223'372'036, kMax}, kMax},
    };
    for (const auto& [span, expected] : cases) {
        EXPECT_EQ(TimespecToNanoseconds(span), expected) << span.tv_sec << " " << span.tv_nsec;
    }
}

TEST(KernelEventValues, GettersOfANullEventGiveInvalidArgument) {
    // Getters with a 64-bit result return the error code without sign extension: as an s64 it is
    // the positive number 2147614742.
    constexpr u64 kInvalid = 0x80020016;
    EXPECT_EQ(sceKernelGetEventId(nullptr), kInvalid);
    EXPECT_EQ(sceKernelGetEventFilter(nullptr), ORBIS_KERNEL_ERROR_EINVAL);
    EXPECT_EQ(sceKernelGetEventData(nullptr), static_cast<s64>(kInvalid));
    EXPECT_EQ(sceKernelGetEventUserData(nullptr), kInvalid);
    const OrbisKernelEvent event{1, OrbisKernelEvent::HrTimer, 0, 0, -2, 3};
    EXPECT_EQ(sceKernelGetEventFilter(&event), -15);
    // Negative data of a real event is passed on as it is.
    EXPECT_EQ(sceKernelGetEventData(&event), -2);
}

TEST(KernelEventValues, FilterNames) {
    EXPECT_EQ(EqueueFilterName(OrbisKernelEvent::GraphicsCore), "GraphicsCore");
    // An unknown filter gives an empty name and does not fail.
    EXPECT_EQ(EqueueFilterName(-8), "");
    for (const s16 filter : {OrbisKernelEvent::HrTimer, OrbisKernelEvent::GraphicsCore,
                             OrbisKernelEvent::VideoOut, OrbisKernelEvent::User,
                             OrbisKernelEvent::Timer}) {
        EXPECT_TRUE(SupportedEqueueFilter(filter)) << filter;
    }
    // Read has a constant of its own but is refused like an unknown number.
    EXPECT_FALSE(SupportedEqueueFilter(OrbisKernelEvent::Read));
    EXPECT_FALSE(SupportedEqueueFilter(-8));
}

} // namespace
} // namespace Libraries::Kernel
