// Guest programs that use fibers as a game does: records and stacks in guest
// memory, entry points bound by identifier through runtime_fiber_resolve.

#include "guest_fibers.h"

#include <atomic>
#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "guest_memory.h"

namespace Host {
namespace {

// Runs fibers through five resolved entry points and prints what they return. Each program fills
// g_calls first, because both the checks and the fiber entry functions call through it. Fiber
// entries receive only two integers, so they share their findings with the checks through globals.
// FiberProgram goes through run and return, switching, and a race between threads. The other two
// programs each start a fiber whose run call is not meant to come back, so reaching the line after
// it counts as failure.
constexpr std::uint64_t kStackSize = 64 * 1024;
constexpr std::uint32_t kSdkVersion = 0x4508101;
constexpr std::uint32_t kStateIdle = 2;

// The game's fiber record: opaque but for its state word.
struct alignas(8) Fiber {
    std::uint8_t bytes[0x70];
};

using Entry = void (*)(std::uint64_t, std::uint64_t);

struct FiberCalls {
    int (*initialize)(Fiber*, const char*, Entry, std::uint64_t, void*, std::uint64_t,
                      const void*, std::uint32_t);
    int (*run)(Fiber*, std::uint64_t, std::uint64_t*);
    int (*switch_to)(Fiber*, std::uint64_t, std::uint64_t*);
    int (*return_to_thread)(std::uint64_t, std::uint64_t*);
    int (*finalize)(Fiber*);

    // Goes through all the identifiers even after a miss, so one run names every unresolved entry
    // point.
    bool Resolve(const GuestContext& context) {
        using Resolver = const void* (*)(const char*);
        const auto resolve = reinterpret_cast<Resolver>(context.Symbol("runtime_fiber_resolve"));
        if (resolve == nullptr) {
            return false;
        }
        bool complete = true;
        const auto bind = [&](auto& function, const char* id) {
            // The cast takes its type from the field, so nothing checks that an identifier belongs
            // to the signature it is bound to.
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(resolve(id));
            if (function == nullptr) {
                std::printf("unresolved %s\n", id);
                complete = false;
            }
        };
        bind(initialize, "hVYD7Ou2pCQ#libSceFiber");
        bind(run, "a0LLrZWac0M#libSceFiber");
        bind(switch_to, "PFT2S-tJ7Uk#libSceFiber");
        bind(return_to_thread, "B0ZX2hx9DMw#libSceFiber");
        bind(finalize, "JeNX5F-NzQU#libSceFiber");
        return complete;
    }
};

FiberCalls g_calls{};

// Reads the 32-bit state word at byte offset 4 of the record.
std::uint32_t StateOf(Fiber* fiber) {
    std::uint32_t state = 0;
    std::memcpy(&state, fiber->bytes + 4, sizeof(state));
    return state;
}

// Without its own stack the fiber is initialised with a null stack and size 0. A failed initialise
// is printed, but the record is returned all the same.
Fiber* NewFiber(const char* name, Entry entry, std::uint64_t arg, bool own_stack) {
    auto* fiber = reinterpret_cast<Fiber*>(AllocateGuest(sizeof(Fiber), 16));
    void* stack = own_stack ? reinterpret_cast<void*>(AllocateGuest(kStackSize)) : nullptr;
    const int result = g_calls.initialize(fiber, name, entry, arg, stack,
                                          own_stack ? kStackSize : 0, nullptr, kSdkVersion);
    if (result != 0) {
        std::printf("initialise %s: %#x\n", name, static_cast<unsigned>(result));
    }
    return fiber;
}

// Returns 5 to the thread, then what it was resumed with plus one; records
// the arguments and the thread it continued on.
struct YieldRecord {
    std::uint64_t arg_on_initialize = 0;
    std::uint64_t arg_on_run = 0;
    std::uint64_t resumed_with = 0;
    std::thread::id continued_on;
};
// Written inside the fiber and read by CheckRunAndReturn after run has returned or the thread was
// joined, so it needs no lock.
YieldRecord g_yield;

// With CheckRunAndReturn's values: run with 7 stores 0x11 and 7 and hands back 5; run again with 9
// continues after the first return, stores 9 and hands back 10. The last return passes null
// because the fiber is not resumed after it.
void YieldTwice(std::uint64_t arg_on_initialize, std::uint64_t arg_on_run) {
    g_yield.arg_on_initialize = arg_on_initialize;
    g_yield.arg_on_run = arg_on_run;
    std::uint64_t resumed = 0;
    g_calls.return_to_thread(5, &resumed);
    g_yield.resumed_with = resumed;
    g_yield.continued_on = std::this_thread::get_id();
    g_calls.return_to_thread(resumed + 1, nullptr);
}

void CheckRunAndReturn() {
    Fiber* fiber = NewFiber("yield", YieldTwice, 0x11, true);
    std::uint64_t returned = 0;
    int result = g_calls.run(fiber, 7, &returned);
    std::printf("run: %#x, entry got %#llx %llu, returned %llu\n", static_cast<unsigned>(result),
                static_cast<unsigned long long>(g_yield.arg_on_initialize),
                static_cast<unsigned long long>(g_yield.arg_on_run),
                static_cast<unsigned long long>(returned));
    std::thread other{[&] { result = g_calls.run(fiber, 9, &returned); }};
    // Taken before the join, since a joined thread object no longer has its thread's identifier.
    const std::thread::id other_id = other.get_id();
    other.join();
    std::printf("run on another thread: %#x, fiber got %llu there: %d, returned %llu\n",
                static_cast<unsigned>(result),
                static_cast<unsigned long long>(g_yield.resumed_with),
                g_yield.continued_on == other_id ? 1 : 0,
                static_cast<unsigned long long>(returned));
}

// A switches to B and continues when run again; B returns to the thread.
Fiber* g_a = nullptr;
// Both pointers must be set before A runs: A switches through g_b, and B inspects g_a.
Fiber* g_b = nullptr;
// Sampled while B is running, the moment at which A should already have been put aside as idle.
std::uint32_t g_a_state_in_b = 0;

void FiberA(std::uint64_t, std::uint64_t) {
    std::uint64_t resumed = 0;
    const int result = g_calls.switch_to(g_b, 3, &resumed);
    std::printf("A continues: %#x, got %llu\n", static_cast<unsigned>(result),
                static_cast<unsigned long long>(resumed));
    g_calls.return_to_thread(0, nullptr);
}

// Started by A's switch with 3, so the thread that ran A receives 30.
void FiberB(std::uint64_t, std::uint64_t arg_on_run) {
    g_a_state_in_b = StateOf(g_a);
    g_calls.return_to_thread(arg_on_run * 10, nullptr);
}

void CheckSwitch() {
    g_a = NewFiber("A", FiberA, 0, true);
    g_b = NewFiber("B", FiberB, 0, false);
    std::uint64_t returned = 0;
    const int result = g_calls.run(g_a, 0, &returned);
    std::printf("switch: %#x, returned %llu, A idle in B: %d, B idle: %d\n",
                static_cast<unsigned>(result), static_cast<unsigned long long>(returned),
                g_a_state_in_b == kStateIdle ? 1 : 0, StateOf(g_b) == kStateIdle ? 1 : 0);
    // Resumes A where it switched away. A then prints that it got 8, which is the second line of
    // this check.
    g_calls.run(g_a, 8, nullptr);
}

// Two threads run one fiber at once; the winner's fiber waits for the loser.
std::atomic<bool> g_race_lost{false};

// Keeps the fiber running until the other thread's run call has failed, so the two calls are
// certain to overlap however the threads are scheduled.
void WaitForLoser(std::uint64_t, std::uint64_t) {
    while (!g_race_lost.load()) {
        std::this_thread::yield();
    }
    g_calls.return_to_thread(0, nullptr);
}

void CheckRace() {
    Fiber* fiber = NewFiber("race", WaitForLoser, 0, true);
    std::barrier start{2};
    int results[2] = {-1, -1};
    const auto runner = [&](int index) {
        // Holds each thread until both are here, so that the run calls start close together.
        start.arrive_and_wait();
        results[index] = g_calls.run(fiber, 0, nullptr);
        if (results[index] != 0) {
            // Releases the winner, whose fiber is spinning on this flag and would otherwise not
            // return.
            g_race_lost = true;
        }
    };
    std::thread first{runner, 0};
    std::thread second{runner, 1};
    first.join();
    second.join();
    // Sorted so that the line reads the same whichever thread wins. The comparison is signed: an
    // error code with its top bit set is negative and comes before 0.
    const unsigned low = static_cast<unsigned>(std::min(results[0], results[1]));
    const unsigned high = static_cast<unsigned>(std::max(results[0], results[1]));
    std::printf("race: %#x and %#x\n", low, high);
    const int finalised = g_calls.finalize(fiber);
    // The second call shows how a fiber that is already finalised is answered.
    const int again = g_calls.finalize(fiber);
    std::printf("finalise: %#x, again: %#x\n", static_cast<unsigned>(finalised),
                static_cast<unsigned>(again));
}

// Receives the lowest address of its own stack and overwrites the first eight bytes there, where a
// stack growing downwards would run over. It then leaves in the normal way, so that the damage can
// be noticed on return.
void BreakGuardAndYield(std::uint64_t stack, std::uint64_t) {
    std::memset(reinterpret_cast<void*>(stack), 0, 8);
    g_calls.return_to_thread(0, nullptr);
}

// Leaves by a plain return, where the other entries use return_to_thread.
void ReturnAtOnce(std::uint64_t, std::uint64_t) {}

} // namespace

int FiberProgram(GuestContext& context) {
    if (!g_calls.Resolve(context)) {
        return 1;
    }
    CheckRunAndReturn();
    CheckSwitch();
    CheckRace();
    std::fflush(stdout);
    CloseWindow(context);
    return 0;
}

// Initialises the fiber by hand because the stack's address is also the entry's argument, and
// NewFiber does not reveal the stack it allocates.
int FiberOverflowProgram(GuestContext& context) {
    if (!g_calls.Resolve(context)) {
        return 1;
    }
    auto* fiber = reinterpret_cast<Fiber*>(AllocateGuest(sizeof(Fiber), 16));
    void* stack = reinterpret_cast<void*>(AllocateGuest(kStackSize));
    g_calls.initialize(fiber, "overflow", BreakGuardAndYield, reinterpret_cast<std::uint64_t>(stack),
                       stack, kStackSize, nullptr, kSdkVersion);
    g_calls.run(fiber, 0, nullptr);
    std::printf("overflow went unnoticed\n");
    return 1;
}

// Returns 1 both when an entry point is missing and when run comes back; the printed line tells
// the two apart.
int FiberEntryReturnsProgram(GuestContext& context) {
    if (!g_calls.Resolve(context)) {
        return 1;
    }
    Fiber* fiber = NewFiber("returns", ReturnAtOnce, 0, true);
    g_calls.run(fiber, 0, nullptr);
    std::printf("returning entry went unnoticed\n");
    return 1;
}

} // namespace Host
