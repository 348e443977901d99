/*
 * Runs queued jobs on a fixed set of threads and tallies successes and failures. Post appends a
 * job and wakes one thread; the threads loop in Run, which takes jobs from the front and calls
 * them outside the lock. The queue, the running count and the stop flag share one mutex, so Wait,
 * Drain and Busy see a job as queued or running until it is done.
 */
#include "video_core/renderer_vulkan/pipeline/vk_warmup_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

#include "common/log.h"
#include "common/thread.h"

namespace Vulkan {

namespace {

// QUARN_TEST_WARMUP_CRASH: the n-th job any warm-up pool starts in this
// process ends it instead of running, as a crash while loading would.
std::atomic<u32> g_jobs_run{0};

u32 CrashAt() {
    static const u32 crash_at = [] {
        const char* value = std::getenv("QUARN_TEST_WARMUP_CRASH");
        if (value == nullptr) {
            return 0u;
        }
        char* end = nullptr;
        const unsigned long parsed = std::strtoul(value, &end, 10);
        // Text that strtoul cannot parse leaves end at value and gives 0, which turns the check in
        // Run off.
        return end != value ? static_cast<u32>(parsed) : 0u;
    }();
    return crash_at;
}

} // namespace

WarmupPool::WarmupPool(u32 count, bool named) {
    threads.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        threads.emplace_back([this, named] {
            if (named) {
                Common::SetCurrentThreadName("Quarn:ShaderWarmup");
                Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
            }
            Run();
        });
    }
}

WarmupPool::~WarmupPool() {
    {
        std::lock_guard lock{mutex};
        // Run returns only on an empty queue, so jobs left here would still run before the join.
        jobs.clear();
        stopping = true;
    }
    work_cv.notify_all();
    for (std::jthread& thread : threads) {
        thread.join();
    }
}

void WarmupPool::Post(Job job) {
    {
        std::lock_guard lock{mutex};
        jobs.push_back(std::move(job));
    }
    work_cv.notify_one();
}

void WarmupPool::Wait(const std::function<void()>& tick) {
    std::unique_lock lock{mutex};
    while (!jobs.empty() || running != 0) {
        // The loop tests the condition again, so no predicate is needed; the time limit keeps tick
        // going during a long job.
        idle_cv.wait_for(lock, std::chrono::milliseconds{50});
        if (tick) {
            lock.unlock();
            tick();
            lock.lock();
        }
    }
}

void WarmupPool::Drain() {
    std::unique_lock lock{mutex};
    jobs.clear();
    idle_cv.wait(lock, [this] { return running == 0; });
}

bool WarmupPool::Busy() {
    std::lock_guard lock{mutex};
    return !jobs.empty() || running != 0;
}

void WarmupPool::Run() {
    while (true) {
        std::unique_lock lock{mutex};
        work_cv.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) {
            return;
        }
        Job job = std::move(jobs.front());
        jobs.pop_front();
        // Counted under the same lock as the pop, so no waiter finds an empty queue and a zero
        // count in between.
        ++running;
        lock.unlock();

        const u32 crash_at = CrashAt();
        // fetch_add returns the count before this job, so adding 1 numbers the jobs from 1.
        if (crash_at > 0 && g_jobs_run.fetch_add(1, std::memory_order_relaxed) + 1 == crash_at) {
            std::abort();
        }
        try {
            (job() ? succeeded : failed).fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception& error) {
            failed.fetch_add(1, std::memory_order_relaxed);
            LOG_ERROR("Render.Vulkan", "quarn: warm-up pipeline failed: {}", error.what());
        } catch (...) {
            failed.fetch_add(1, std::memory_order_relaxed);
            LOG_ERROR("Render.Vulkan", "quarn: warm-up pipeline failed");
        }
        // The job's captures go before the pool reports itself idle.
        job = nullptr;

        lock.lock();
        --running;
        lock.unlock();
        idle_cv.notify_all();
    }
}

u32 ParallelWarmupThreads(u32 hc) {
    // 4 hardware threads give 2, 8 or more give 6.
    return hc < 4 ? 1 : std::min(hc - 2, 6u);
}

u32 BackgroundWarmupThreads(u32 hc) {
    // Differs from the parallel count at 4 only: 1 here, 2 there.
    return hc < 5 ? 1 : std::min(hc - 2, 6u);
}

u32 BackgroundWarmupThreadCount() {
    return BackgroundWarmupThreads(Common::UsableHardwareThreads());
}

} // namespace Vulkan
