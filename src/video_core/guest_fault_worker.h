#pragma once

#include <array>
#include <atomic>
#include <thread>

#include "common/types.h"

namespace VideoCore {

// A guest access fault as the signal handler classifies it.
struct GuestFault {
    u64 address = 0;
    // The faulting instruction, for the fault statistics.
    u64 rip = 0;
    bool is_write = false;
    // The thread keeps faulting on a read-watched page: release it first.
    bool release_stuck = false;
    // The thread has faulted on the page several times in a row.
    bool repeated = false;
};

// Runs the work of guest faults on threads of its own, so that the signal
// handler of the faulting thread neither allocates, prints nor takes a lock:
// Submit fills a slot allocated up front, wakes a worker through a futex and
// sleeps on another futex until a worker has answered. A few workers take
// faults of different threads side by side, as the faulting threads did
// themselves before. A worker also runs the owner's notices (printing what
// the fault paths only counted) each time it wakes.
class GuestFaultWorker {
public:
    // Runs on the worker thread: the answer the faulting thread gets.
    using Work = bool (*)(void* owner, const GuestFault& fault);
    // Runs on the worker thread each time it wakes.
    using Notices = void (*)(void* owner);

    // Returns once every worker has made its thread-local variables, so that
    // none makes them at its first fault.
    GuestFaultWorker(Work work, Notices notices, void* owner);
    ~GuestFaultWorker();

    GuestFaultWorker(const GuestFaultWorker&) = delete;
    GuestFaultWorker& operator=(const GuestFaultWorker&) = delete;

    // Async-signal-safe. Hands the fault to the worker and waits for its answer.
    bool Submit(const GuestFault& fault);

    // Async-signal-safe. Wakes the worker so that it runs the notices.
    void Wake();

    // Async-signal-safe. Whether the thread with this id is one of the workers.
    bool OnWorker(u32 thread_id) const;

    // Slots: this many threads can wait on the workers at once; more wait for a slot.
    static constexpr std::size_t kSlots = 64;
    static constexpr std::size_t kWorkers = 4;

private:
    enum SlotState : u32 { kFree, kFilling, kPosted, kWorking, kAnswered };

    struct Slot {
        std::atomic<u32> state{kFree};
        GuestFault fault;
        bool handled = false;
    };

    void Run(std::stop_token stop);
    Slot* ClaimSlot();
    void ReleaseSlot(Slot& slot);

    Work work;
    Notices notices;
    void* owner;
    std::array<Slot, kSlots> slots{};
    // Advanced at each post and at stop: the workers' futex word.
    std::atomic<u32> posted{0};
    // Advanced each time a slot is freed: the futex word of threads waiting for one.
    std::atomic<u32> freed{0};
    // Workers that have made their thread-local variables and can take faults.
    std::atomic<u32> ready{0};
    std::array<std::atomic<u32>, kWorkers> worker_tids{};
    std::array<std::jthread, kWorkers> threads;
};

} // namespace VideoCore
