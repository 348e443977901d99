// Guest programs that use the kernel event queues as a game does: through the
// entry points the runtime hands out by symbol identifier, with the console's
// own records.

#include "guest_event_queues.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

#include "guest_memory.h"
#include "guest_records.h"

namespace Host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Makes event queue calls in a fixed order and prints the answers, leaving the verdict to whoever
// compares the text. EventQueueProgram resolves one table of calls and passes it to the checks,
// which run one after another on queues of their own. Calls on a queue handle have their result
// codes printed in hexadecimal, while kevent is shown by its return value and, for refusals, the
// guest's errno. Within a check the order matters, because later lines use events that earlier
// ones added, triggered or deleted. EventQueueStressProgram shares one table among several
// threads, each with its own queue.
constexpr std::int16_t kFilterRead = -1;
constexpr std::int16_t kFilterTimer = -7;
constexpr std::int16_t kFilterUser = -11;
constexpr std::int16_t kFilterHrTimer = -15;
constexpr std::uint16_t kFlagAdd = 0x1;
constexpr std::uint16_t kFlagDelete = 0x2;
// Travels in the fourth field of a kevent change, apart from the add and delete flags in the
// third.
constexpr std::uint32_t kTriggerUser = 0x1000000;

// The entry points, resolved by symbol identifier.
struct EventQueueCalls {
    int (*kqueue)();
    int (*kevent)(int, const KernelEvent*, int, KernelEvent*, int, const KernelTimespec*);
    int (*create)(Equeue*, const char*);
    int (*destroy)(Equeue);
    int (*wait)(Equeue, KernelEvent*, int, int*, const std::uint32_t*);
    std::uint64_t (*user_data)(const KernelEvent*);
    int (*add_user)(Equeue, int);
    int (*add_user_edge)(Equeue, int);
    int (*add_hr_timer)(Equeue, int, KernelTimespec*, void*);
    int (*delete_hr_timer)(Equeue, int);
    int (*add_timer)(Equeue, int, std::uint32_t, void*);
    int (*delete_timer)(Equeue, int);
    int (*trigger_user)(Equeue, int, void*);
    int (*delete_user)(Equeue, int);
    std::uint64_t (*event_id)(const KernelEvent*);
    int (*event_filter)(const KernelEvent*);
    std::int64_t (*event_data)(const KernelEvent*);
    int* (*guest_errno)();

    bool Resolve(const GuestContext& context) {
        EntryPoints entry_points{context};
        const auto bind = [&](auto& function, const char* nid) { entry_points.Bind(function, nid); };
        bind(kqueue, "nh2IFMgKTv8#libScePosix#libkernel");
        bind(kevent, "RW-GEfpnsqg#libScePosix#libkernel");
        bind(create, "D0OdFMjp46I#libkernel#libkernel");
        bind(destroy, "jpFjmgAC5AE");
        bind(wait, "fzyMKs9kim0");
        bind(user_data, "vz+pg2zdopI");
        bind(add_user, "4R6-OvI2cEA");
        bind(add_user_edge, "WDszmSbWuDk");
        bind(add_hr_timer, "R74tt43xP6k");
        bind(delete_hr_timer, "J+LF6LwObXU");
        bind(add_timer, "57ZK+ODEXWY");
        bind(delete_timer, "YWQFUyXIVdU");
        bind(trigger_user, "F6e0kwo4cnk");
        bind(delete_user, "LJDwdSNTnDg");
        bind(event_id, "mJ7aghmgvfc");
        bind(event_filter, "23CPPI1tyBY");
        bind(event_data, "kwGyyjohI50");
        // The guest's errno lives in the host.
        guest_errno = reinterpret_cast<int* (*)()>(dlsym(RTLD_DEFAULT, "runtime_errno"));
        // The errno function comes from dlsym and not through EntryPoints, so Complete knows
        // nothing of it and it needs its own null test.
        return entry_points.Complete() && guest_errno != nullptr;
    }
};

// The cast prints a negative code as its 32-bit pattern, so -1 appears as 0xffffffff.
void Report(const char* what, int result) {
    std::printf("%s: %#x\n", what, static_cast<unsigned>(result));
}

// Waits without blocking: a time-out of 0 polls.
int Poll(const EventQueueCalls& calls, Equeue queue, KernelEvent* events, int count, int* out) {
    const std::uint32_t no_wait = 0;
    return calls.wait(queue, events, count, out, &no_wait);
}

// Tries names on both sides of the 32-character edge, null arguments, and a handle destroyed
// twice. The destroys come last because the second one needs a handle that was valid a moment
// before.
void CheckNames(const EventQueueCalls& calls) {
    Equeue first = 0;
    // Parentheses are needed: with braces this would be a string of two characters, one of them
    // with the value 32.
    const std::string name32(32, 'n');
    Report("create 32-byte name", calls.create(&first, name32.c_str()));
    std::printf("first handle: %lld\n", static_cast<long long>(first));
    // Printed right after the first handle so that the numbering of the two ways to open a queue
    // can be compared.
    std::printf("kqueue handle: %d\n", calls.kqueue());
    Equeue unused = 0;
    Report("create 33-byte name", calls.create(&unused, (name32 + "x").c_str()));
    Report("create null name", calls.create(&unused, nullptr));
    Report("create null handle", calls.create(nullptr, "q"));
    Report("delete queue", calls.destroy(first));
    Report("delete deleted queue", calls.destroy(first));
}

void CheckUserEvents(const EventQueueCalls& calls) {
    Equeue queue = 0;
    calls.create(&queue, "user events");
    KernelEvent events[4]{};
    // Starts at -1 so that a poll that leaves the count unwritten can be told from one that
    // delivers 0 events.
    int out = -1;
    Report("poll empty", Poll(calls, queue, events, 4, &out));
    std::printf("poll empty delivered: %d\n", out);
    // This call and the next give no time-out, so they have to be refused at once; a call that
    // waited instead would hold up the program.
    Report("wait count 0", calls.wait(queue, events, 0, &out, nullptr));
    Report("wait null list", calls.wait(queue, nullptr, 1, &out, nullptr));

    calls.add_user(queue, 1);
    // Two triggers with different user words before one poll show whether they merge into one
    // event and which word it carries.
    calls.trigger_user(queue, 1, reinterpret_cast<void*>(0xA));
    calls.trigger_user(queue, 1, reinterpret_cast<void*>(0xB));
    Report("poll user", Poll(calls, queue, events, 4, &out));
    std::printf("user: %d event, udata %#llx\n", out,
                static_cast<unsigned long long>(calls.user_data(&events[0])));
    // Polls again without a new trigger to see whether the event is still pending. The array is
    // not cleared in between, so the user word means something only together with the count.
    Poll(calls, queue, events, 4, &out);
    std::printf("user again: %d event, udata %#llx\n", out,
                static_cast<unsigned long long>(events[0].udata));
    Report("delete user", calls.delete_user(queue, 1));

    // The same double trigger and double poll for an event added with the edge call, to set beside
    // the plain one above.
    calls.add_user_edge(queue, 2);
    calls.trigger_user(queue, 2, nullptr);
    calls.trigger_user(queue, 2, nullptr);
    Poll(calls, queue, events, 4, &out);
    std::printf("edge: %d event, id %llu\n", out,
                static_cast<unsigned long long>(calls.event_id(&events[0])));
    Report("edge again", Poll(calls, queue, events, 4, &out));

    Report("trigger missing", calls.trigger_user(queue, 9, nullptr));
    Report("delete missing", calls.delete_user(queue, 9));
    // Adding 1000 gives a handle far from the few this program has opened.
    Report("add to missing queue", calls.add_user(queue + 1000, 1));
    Report("user data of null", static_cast<int>(calls.user_data(nullptr)));
    calls.destroy(queue);
}

// Three expiries of a 16 ms timer are due 56 ms after it was added and the
// fourth not before 64 ms. A trial that overran that window, or in which the
// service thread was held up past an expiry on a loaded machine, says nothing
// and is tried again.
void CheckTimer(const EventQueueCalls& calls) {
    Equeue queue = 0;
    calls.create(&queue, "timer");
    // Stays as the printed line if none of the eight trials finishes inside its window.
    std::string line = "timer: no trial ran inside its window\n";
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Read before the timer is added, so no expiry can be due earlier than its multiple of 16
        // ms from here; the fourth is at least 64 ms away.
        const auto start = Clock::now();
        calls.add_timer(queue, 7, 16'000, reinterpret_cast<void*>(0x77));
        std::this_thread::sleep_until(start + 56ms);
        KernelEvent event{};
        int out = 0;
        Poll(calls, queue, &event, 1, &out);
        // The clock is read after the poll, so a true result proves that the poll itself ended
        // before the fourth expiry was due.
        const bool in_window = Clock::now() - start < 64ms;
        // Deleted before the window is judged, so that a repeated trial adds identifier 7 afresh.
        calls.delete_timer(queue, 7);
        if (!in_window) {
            continue;
        }
        const long long data = static_cast<long long>(calls.event_data(&event));
        char text[160];
        std::snprintf(text, sizeof(text), "timer: %d event, id %llu, filter %d, data %lld, udata %#llx\n",
                      out, static_cast<unsigned long long>(calls.event_id(&event)),
                      calls.event_filter(&event), data,
                      static_cast<unsigned long long>(calls.user_data(&event)));
        // Keeps the latest trial that counted. If the service never delivers 3, the value it did
        // deliver is what gets printed.
        line = text;
        // The expected result is a single event whose data counts the three expiries, not three
        // events.
        if (out == 1 && data == 3) {
            break;
        }
    }
    std::fputs(line.c_str(), stdout);
    // Every trial has already deleted identifier 7, so this asks for a timer that is gone.
    Report("delete deleted timer", calls.delete_timer(queue, 7));
    calls.destroy(queue);
}

// Covers deletion before and after firing, then two time spans that cannot be used.
void CheckHrTimers(const EventQueueCalls& calls) {
    Equeue queue = 0;
    calls.create(&queue, "hr timers");
    // The time spans live in guest memory, as a game's do.
    auto* spans = reinterpret_cast<KernelTimespec*>(AllocateGuest(2 * sizeof(KernelTimespec), 16));
    // Spans are in seconds and nanoseconds: this one becomes 1 ms and the next 1.5 ms.
    KernelTimespec* const short_span = &spans[0];
    KernelTimespec* const long_span = &spans[1];
    *short_span = KernelTimespec{0, 1'000'000};
    *long_span = KernelTimespec{0, 1'500'000};
    Report("add small hr timer", calls.add_hr_timer(queue, 1, short_span, nullptr));
    // Identifier 2 was not added, while 1 still is, so this shows that the lookup goes by
    // identifier.
    Report("delete other hr timer", calls.delete_hr_timer(queue, 2));
    Report("delete small hr timer", calls.delete_hr_timer(queue, 1));

    calls.add_hr_timer(queue, 3, short_span, reinterpret_cast<void*>(0x33));
    KernelEvent event{};
    int out = 0;
    // The wait counts in microseconds. A full second leaves ample room for timers of 1 and 1.5 ms,
    // yet ends the wait if one does not fire.
    const std::uint32_t one_second = 1'000'000;
    calls.wait(queue, &event, 1, &out, &one_second);
    std::printf("small hr timer: %d event, id %llu, udata %#llx\n", out,
                static_cast<unsigned long long>(event.ident),
                static_cast<unsigned long long>(event.udata));

    Report("add hr timer", calls.add_hr_timer(queue, 4, long_span, reinterpret_cast<void*>(0x44)));
    calls.wait(queue, &event, 1, &out, &one_second);
    std::printf("hr timer: %d event, id %llu, filter %d, data %lld\n", out,
                static_cast<unsigned long long>(event.ident), event.filter,
                static_cast<long long>(event.data));
    // Asks whether a timer that has fired and been delivered is still registered.
    Report("delete fired hr timer", calls.delete_hr_timer(queue, 4));
    Report("add hr timer without span", calls.add_hr_timer(queue, 5, nullptr, nullptr));
    // Address 5 gets past a plain null test, so it exercises a different check from the null span
    // above.
    Report("add hr timer with span at 5",
           calls.add_hr_timer(queue, 6, reinterpret_cast<KernelTimespec*>(5), nullptr));
    calls.destroy(queue);
}

void CheckKevent(const EventQueueCalls& calls) {
    *calls.guest_errno() = 0;
    // errno is zeroed before a call that should fail, so that a value left by an earlier call is
    // not taken for this one's.
    const int missing_queue = calls.kevent(12345, nullptr, 0, nullptr, 0, nullptr);
    std::printf("kevent missing queue: %d errno %d\n", missing_queue, *calls.guest_errno());
    const int kq = calls.kqueue();
    const KernelEvent add{5, kFilterUser, kFlagAdd, 0, 0, 0};
    const KernelEvent unsupported{1, kFilterRead, kFlagAdd, 0, 0, 0};
    const KernelEvent both[] = {add, unsupported};
    // One change is meant to be accepted and one refused, with no room for events, to show what a
    // mixed list returns. The add of identifier 5 has to take effect, since the trigger below
    // depends on it.
    std::printf("kevent add: %d\n", calls.kevent(kq, both, 2, nullptr, 0, nullptr));

    const KernelEvent trigger{5, kFilterUser, 0, kTriggerUser, 0, 0x55};
    KernelEvent event{};
    const KernelTimespec no_wait{0, 0};
    // Applies the trigger and collects the event in a single call; the zero span keeps it from
    // blocking.
    const int delivered = calls.kevent(kq, &trigger, 1, &event, 1, &no_wait);
    std::printf("kevent trigger: %d, udata %#llx\n", delivered,
                static_cast<unsigned long long>(event.udata));

    const KernelEvent remove_missing{6, kFilterUser, kFlagDelete, 0, 0, 0};
    *calls.guest_errno() = 0;
    const int missing_event = calls.kevent(kq, &remove_missing, 1, nullptr, 0, nullptr);
    std::printf("kevent delete missing: %d errno %d\n", missing_event, *calls.guest_errno());

    // 2^32 microseconds and one millisecond more: a wait that must outlast the
    // trigger below instead of ending after a millisecond.
    const KernelEvent edge{8, kFilterUser, kFlagAdd | 0x20, 0, 0, 0};
    calls.kevent(kq, &edge, 1, nullptr, 0, nullptr);
    // kevent returns -1 or a count, so -2 can only mean that the waiter stored nothing.
    std::atomic<int> long_wait{-2};
    std::thread waiter{[&] {
        KernelEvent woken{};
        // In microseconds this is 4,294,968,296, which is 2^32 plus 1,000. Cut to 32 bits it would
        // become 1,000, or one millisecond.
        const KernelTimespec long_span{4294, 968'296'000};
        long_wait = calls.kevent(kq, nullptr, 0, &woken, 1, &long_span);
    }};
    // Gives the waiter time to block, and a wait cut to a millisecond time to end with 0 events
    // before the trigger arrives.
    std::this_thread::sleep_for(50ms);
    const KernelEvent fire{8, kFilterUser, 0, kTriggerUser, 0, 0};
    calls.kevent(kq, &fire, 1, nullptr, 0, nullptr);
    // The waiter uses the queue and long_wait by reference, so it must finish before the result is
    // read and the queue destroyed.
    waiter.join();
    std::printf("kevent long wait: %d\n", long_wait.load());
    calls.destroy(kq);
}

// Adds both kinds of timer through kevent, where the data word is an address for one and the
// period itself for the other.
void CheckTimerKinds(const EventQueueCalls& calls) {
    const int kq = calls.kqueue();
    // A high-resolution timer names its time span by its guest address.
    const std::uint64_t span_address = AllocateGuest(sizeof(KernelTimespec), 16);
    *reinterpret_cast<KernelTimespec*>(span_address) = KernelTimespec{0, 2'000'000};
    const KernelEvent hr{9, kFilterHrTimer, kFlagAdd, 0,
                         static_cast<std::int64_t>(span_address), 0x99};
    KernelEvent event{};
    const KernelTimespec one_second{1, 0};
    // Adds the timer and waits for it in the same call, for at most one second.
    const int delivered = calls.kevent(kq, &hr, 1, &event, 1, &one_second);
    std::printf("kevent hr timer: %d, id %llu, filter %d\n", delivered,
                static_cast<unsigned long long>(event.ident), event.filter);
    // A data word that is no guest address is refused, not followed.
    const KernelEvent stray{11, kFilterHrTimer, kFlagAdd, 0, 5, 0};
    *calls.guest_errno() = 0;
    const int refused = calls.kevent(kq, &stray, 1, nullptr, 0, nullptr);
    std::printf("kevent hr timer at 5: %d errno %d\n", refused, *calls.guest_errno());
    const KernelEvent timer{10, kFilterTimer, kFlagAdd, 0, 1, 0};
    std::printf("kevent timer: %d\n", calls.kevent(kq, &timer, 1, &event, 1, &one_second));
    calls.destroy(kq);
}

} // namespace

// The status tells only whether the entry points were found; an unexpected answer in a check still
// ends in 0.
int EventQueueProgram(GuestContext& context) {
    EventQueueCalls calls{};
    if (!calls.Resolve(context)) {
        return 1;
    }
    CheckNames(calls);
    CheckUserEvents(calls);
    CheckTimer(calls);
    CheckHrTimers(calls);
    CheckKevent(calls);
    CheckTimerKinds(calls);
    std::fflush(stdout);
    CloseWindow(context);
    return 0;
}

// Guest threads each start a one-shot timer that is due at once and wait for
// it, over and over: every timer is started just as the service thread runs
// out of work, and a request lost then would leave its waiter hanging.
int EventQueueStressProgram(GuestContext& context) {
    EventQueueCalls calls{};
    if (!calls.Resolve(context)) {
        return 1;
    }
    constexpr int kThreads = 4;
    constexpr int kTimersPerThread = 2500;
    constexpr std::uint16_t kFlagOneShot = 0x10;
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Captures by reference are valid because the threads are joined before these locals go
        // out of scope.
        threads.emplace_back([&] {
            // With a queue for each thread, all of them can use timer identifier 1 without
            // replacing one another's.
            const int kq = calls.kqueue();
            // A one-shot timer is gone once it has fired, so the same record can add it again on
            // the next pass.
            const KernelEvent timer{1, kFilterTimer, kFlagAdd | kFlagOneShot, 0, 0, 0};
            const KernelTimespec five_seconds{5, 0};
            for (int i = 0; i < kTimersPerThread; ++i) {
                KernelEvent event{};
                // A time-out after five seconds returns 0 and an error -1; either ends this
                // thread, and the total then falls short of 4 * 2500 = 10,000.
                if (calls.kevent(kq, &timer, 1, &event, 1, &five_seconds) != 1) {
                    std::printf("stress: a timer did not fire\n");
                    return;
                }
                ++fired;
            }
            calls.destroy(kq);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::printf("stress: %d of %d timers fired\n", fired.load(), kThreads * kTimersPerThread);
    std::fflush(stdout);
    CloseWindow(context);
    return 0;
}

} // namespace Host
