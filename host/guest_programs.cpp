/*
 * Keeps the table of guest programs by name, together with the helpers they share: symbol lookup,
 * entry point binding, waiting for a frame and closing the window. A caller picks a program with
 * FindGuestProgram and runs it on a GuestContext, whose library handle serves the lookups. The
 * small programs that print lookups or provoke an assertion or a fault live here, the larger ones
 * come in through their headers. The ones here that end by closing the window flush their output
 * first, because closing it can end the process.
 */
#include "guest_programs.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <stdexcept>

#include <SDL.h>

#include "demo_title.h"
#include "guest_av_player.h"
#include "guest_event_queues.h"
#include "guest_fibers.h"
#include "guest_first_fault.h"
#include "guest_overlay.h"
#include "guest_memory.h"
#include "guest_replay.h"

namespace Host {

bool AwaitFrame(const FrameLoopCalls& calls, Equeue queue, std::uint64_t fence_address,
                std::uint32_t value, std::uint32_t timeout_us, bool exact_fence,
                std::string& problem) {
    // The two events may come in either order, in one batch or over several waits, so each is
    // remembered until both are in. The timeout applies to each wait afresh, not to the whole
    // loop.
    bool fence_seen = false;
    bool flip_seen = false;
    while (!fence_seen || !flip_seen) {
        KernelEvent events[4]{};
        int count = 0;
        if (calls.wait_equeue(queue, events, 4, &count, &timeout_us) != 0 || count == 0) {
            problem = fence_seen ? "flip not seen" : "fence not seen";
            return false;
        }
        for (int i = 0; i < count; ++i) {
            const KernelEvent& event = events[i];
            if (event.filter == kFilterGraphicsCore && event.ident == kEndOfPipeEventId) {
                // The event only says that some end-of-pipe write happened, so the fence memory
                // decides whose it was. Without exact_fence another value is passed over and the
                // loop waits on.
                const std::uint32_t fence =
                    std::atomic_ref{*reinterpret_cast<std::uint32_t*>(fence_address)}.load();
                if (exact_fence && fence != value) {
                    problem = "fence holds " + std::to_string(fence);
                    return false;
                }
                fence_seen = fence_seen || fence == value;
            } else if (event.filter == kFilterVideoOut && event.ident == kFlipEventId) {
                // The flip argument is compared as a signed 64-bit number, so the initial -1 can
                // never equal the unsigned 32-bit value if the call leaves it untouched.
                std::int64_t flip_arg = -1;
                calls.flip_event_data(&event, &flip_arg);
                flip_seen = flip_seen || flip_arg == value;
            }
        }
    }
    return true;
}

namespace {

// Prints the number of entry points and how a few name forms resolve.
int SymbolsProgram(GuestContext& context) {
    using Resolve = const void* (*)(const char*);
    using Count = std::uint32_t (*)();
    auto resolve = reinterpret_cast<Resolve>(context.Symbol("quarngpu_resolve"));
    auto count = reinterpret_cast<Count>(context.Symbol("quarngpu_symbol_count"));
    std::printf("symbols: %u\n", count());
    for (const char* name : {"", "#libSceGnmDriver", "b0xyllnVY-I", "b0xyllnVY-I#libSceGnmDriver#libSceGnmDriver"}) {
        std::printf("resolve '%s': %s\n", name, resolve(name) != nullptr ? "found" : "null");
    }
    std::fflush(stdout);
    CloseWindow(context);
    return 0;
}

// A failed assertion inside the runtime.
int AssertProgram(GuestContext& context) {
    using AssertFail = void (*)(const char*);
    auto fail = reinterpret_cast<AssertFail>(context.Symbol("assert_fail_debug_msg"));
    fail("guest asked for a failed assertion");
    // Reached only when the assertion call returns, which counts as failure.
    return 1;
}

// A failed assertion on a thread that asked for exceptions.
int AssertThrowsProgram(GuestContext& context) {
    using AssertFail = void (*)(const char*);
    auto fail = reinterpret_cast<AssertFail>(context.Symbol("assert_fail_debug_msg"));
    // dlsym of a thread-local variable gives this thread's copy.
    auto* throws = static_cast<bool*>(context.Symbol("quarn_assert_throws"));
    *throws = true;
    try {
        fail("guest asked for a failed assertion");
    } catch (const std::runtime_error& error) {
        // This line shows that the exception arrived; the status is also 0 when the call simply
        // returns.
        std::printf("caught: %s\n", error.what());
        std::fflush(stdout);
    }
    *throws = false;
    CloseWindow(context);
    return 0;
}

// A write to a write-protected guest page that no runtime handler takes: the
// host's fault handler gives it back to the system.
int FaultProgram(GuestContext&) {
    const std::uint64_t page = AllocateGuest(0x1000);
    auto* protect = reinterpret_cast<void (*)(std::uint64_t, std::uint64_t, int, int)>(
        dlsym(RTLD_DEFAULT, "runtime_memory_gpu_protect"));
    protect(page, 0x1000, 1, 0);
    std::printf("writing to a protected page\n");
    // Flushed before the write, since a process killed by the fault would lose buffered text. The
    // volatile access keeps the compiler from dropping the store.
    std::fflush(stdout);
    *reinterpret_cast<volatile std::uint32_t*>(page) = 1;
    return 1;
}

struct NamedProgram {
    std::string_view name;
    GuestProgram program;
};

// GuestProgramNames lists the entries in this order, and FindGuestProgram takes the first match,
// so names must be unique.
constexpr NamedProgram kPrograms[] = {
    {"demo", DemoProgram},
    {"symbols", SymbolsProgram},
    {"assert", AssertProgram},
    {"assert-throws", AssertThrowsProgram},
    {"fault", FaultProgram},
    {"first-fault", FirstFaultProgram},
    {"event-queues", EventQueueProgram},
    {"event-queue-stress", EventQueueStressProgram},
    {"av-player", AvPlayerProgram},
    {"fibers", FiberProgram},
    {"fiber-overflow", FiberOverflowProgram},
    {"fiber-entry-returns", FiberEntryReturnsProgram},
    {"replay", ReplayProgram},
    {"overlay", OverlayProgram},
    {"overlay-trophies", OverlayTrophiesProgram},
};

} // namespace

void* GuestContext::Symbol(const char* name) const {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "quarn-host: the runtime has no symbol %s\n", name);
    }
    return symbol;
}

// The initializer of complete reads resolve, which works because resolve is declared first in the
// class.
EntryPoints::EntryPoints(const GuestContext& context)
    : resolve{reinterpret_cast<const void* (*)(const char*)>(context.Symbol("quarngpu_resolve"))},
      complete{resolve != nullptr} {}

// A failed lookup clears complete for good but does not stop the binding, so one run prints all
// the missing identifiers. The caller must check Complete() before calling through a bound
// pointer, which may be null.
const void* EntryPoints::Find(const char* nid) {
    const void* address = resolve != nullptr ? resolve(nid) : nullptr;
    if (address == nullptr) {
        std::printf("unresolved %s\n", nid);
        complete = false;
    }
    return address;
}

std::vector<std::string_view> GuestProgramNames() {
    std::vector<std::string_view> names;
    for (const NamedProgram& entry : kPrograms) {
        names.push_back(entry.name);
    }
    return names;
}

GuestProgram FindGuestProgram(std::string_view name) {
    for (const NamedProgram& entry : kPrograms) {
        if (entry.name == name) {
            return entry.program;
        }
    }
    return nullptr;
}

void CloseWindow(const GuestContext& context) {
    using PushEvent = int (*)(SDL_Event*);
    // SDL is looked up through the runtime's library handle, so the event goes to the queue of the
    // SDL the runtime uses.
    auto push = reinterpret_cast<PushEvent>(dlsym(context.library, "SDL_PushEvent"));
    if (push == nullptr) {
        std::fprintf(stderr, "quarn-host: cannot reach the window's event queue\n");
        std::_Exit(1);
    }
    SDL_Event event{};
    event.type = SDL_QUIT;
    push(&event);
}

} // namespace Host
