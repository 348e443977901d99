#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Vulkan {

// The threads that restore stored pipelines at start-up, in a warm-up on the
// presenter's thread or in the background. Jobs return whether they built
// what they were given; a job that throws counts as failed and is logged.
class WarmupPool {
public:
    using Job = std::function<bool()>;

    // A named pool's threads call themselves "Quarn:ShaderWarmup" and run at
    // the lowest priority; an unnamed pool's keep the defaults.
    WarmupPool(u32 threads, bool named);
    // Discards the queued jobs unrun and joins the threads.
    ~WarmupPool();

    WarmupPool(const WarmupPool&) = delete;
    WarmupPool& operator=(const WarmupPool&) = delete;

    void Post(Job job);
    // Returns once nothing is queued or running, calling tick (outside the
    // lock) after each wait of at most 50 ms.
    void Wait(const std::function<void()>& tick);
    // Discards the queued jobs and waits for the running ones; the threads
    // stay alive and idle.
    void Drain();
    // Whether a job is queued or running.
    bool Busy();

    u32 ThreadCount() const {
        return static_cast<u32>(threads.size());
    }

    std::atomic<u32> succeeded{0};
    std::atomic<u32> failed{0};

private:
    void Run();

    std::mutex mutex;
    std::condition_variable work_cv;
    std::condition_variable idle_cv;
    std::deque<Job> jobs;
    std::vector<std::jthread> threads;
    u32 running = 0;
    bool stopping = false;
};

// Threads of a parallel warm-up on the presenter's thread and of a
// background warm-up, from the hardware thread count.
u32 ParallelWarmupThreads(u32 hardware_threads);
u32 BackgroundWarmupThreads(u32 hardware_threads);
// The background pool's threads for the cores the calling thread may run on,
// not the machine's: held to a few cores, a pool sized for the machine would
// take them from the game and the GPU command thread.
u32 BackgroundWarmupThreadCount();

} // namespace Vulkan
