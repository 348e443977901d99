#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

#include "common/types.h"

namespace Vulkan {

// The texture-binding thread "quarn:TexBind": runs one published task at a
// time while the recording thread binds a draw's buffers. A task is handed
// over through two counters: the recording thread publishes by raising the
// request counter, the thread reports by storing the request value it
// finished into the done counter. Everything the task wrote is visible to a
// thread that has seen the done counter reach the request counter.
class BindHelper {
public:
    using TaskFunction = void (*)(void*);

    // Starts the thread only when `start` is set.
    explicit BindHelper(bool start);
    // Wakes the thread, blocked or spinning, and joins it.
    ~BindHelper();

    BindHelper(const BindHelper&) = delete;
    BindHelper& operator=(const BindHelper&) = delete;

    bool Enabled() const {
        return enabled;
    }
    bool InFlight() const {
        return in_flight.load(std::memory_order_acquire);
    }
    // The thread is blocked waiting for the next task.
    bool Waiting() const {
        return waiting.load(std::memory_order_acquire);
    }

    // Hands `function(argument)` to the thread; at most one task is in flight.
    void Publish(TaskFunction function, void* argument);
    // On the publishing side: spins until the published task has finished,
    // counts the cycles waited and clears the in-flight mark. Does nothing
    // when no task is in flight.
    void Join();

    // Cycles the recording thread spent in Join, and the thread in tasks.
    u64 wait_cycles = 0;
    std::atomic<u64> task_cycles{0};

    // True on the texture-binding thread only.
    static thread_local bool on_helper;

private:
    void Run(std::stop_token stop);

    bool enabled = false;
    TaskFunction task_function = nullptr;
    void* task_argument = nullptr;
    std::atomic<bool> in_flight{false};
    alignas(64) std::atomic<u64> request{0};
    alignas(64) std::atomic<u64> done{0};
    alignas(64) std::atomic<bool> waiting{false};
    alignas(64) std::jthread thread;
};

// Time-stamp-counter reading and the spin-wait hint of the bind hand-over.
u64 CycleCount();
void SpinPause();

} // namespace Vulkan
