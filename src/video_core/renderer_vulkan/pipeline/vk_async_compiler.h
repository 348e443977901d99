#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Shader {
struct Pools;
}

namespace Vulkan {

// A pool of worker threads that translate shaders and build pipelines off the
// GPU command thread. Queued tasks are bounded (both queues together); the
// priority queue is always served first. A stopped pool refuses new work but
// still runs everything queued before the stop.
class AsyncCompiler {
public:
    struct Task {
        std::function<void()> fn;
        std::chrono::steady_clock::time_point enqueued_at;
    };

    // Starts `threads` workers with indices from 0; each sets worker_index,
    // then runs on_start (when set) with its index.
    AsyncCompiler(u32 threads, u64 capacity, std::function<void(u32)> on_start);
    ~AsyncCompiler();

    AsyncCompiler(const AsyncCompiler&) = delete;
    AsyncCompiler& operator=(const AsyncCompiler&) = delete;

    bool HasCapacity();
    // False (the task never runs) when stopping or full.
    bool Submit(std::function<void()> task, bool priority);
    // Refuses new work, lets the workers drain both queues and joins them.
    // Harmless twice; never call it from a worker.
    void Stop();

    u64 QueuedCount();
    u64 Capacity() const {
        return capacity;
    }
    u32 ThreadCount() const {
        return static_cast<u32>(workers.size());
    }
    // Nanoseconds tasks spent queued since the last call.
    u64 TakeQueueWaitNs() {
        return queue_wait_ns.exchange(0, std::memory_order_relaxed);
    }

    // A worker's index inside its pool; 0 on every other thread.
    static thread_local u32 worker_index;

private:
    void WorkerLoop();

    const u64 capacity;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> normal_tasks;
    std::deque<Task> priority_tasks;
    std::atomic<u64> queue_wait_ns{0};
    bool stopping = false;
    std::vector<std::jthread> workers;
};

// The error text of the exception in flight: what() of a standard exception,
// `other` for anything else.
std::string CurrentExceptionText(const char* other);

// One result computed on a pool. Poll never blocks and never throws; an
// exception of the job surfaces as failed() with error_text().
template <typename T>
class AsyncJob {
public:
    AsyncJob() = default;
    AsyncJob(const AsyncJob&) = delete;
    AsyncJob& operator=(const AsyncJob&) = delete;

    // False at once when already started, or when the pool refuses (fn then
    // never runs and the job stays unstarted).
    template <typename Fn>
    bool Start(AsyncCompiler& pool, Fn&& fn, bool priority) {
        if (started) {
            return false;
        }
        auto task = std::make_shared<std::packaged_task<T()>>(std::forward<Fn>(fn));
        std::future<T> result = task->get_future();
        if (!pool.Submit([task] { (*task)(); }, priority)) {
            return false;
        }
        future = std::move(result);
        started = true;
        return true;
    }

    std::optional<T> Poll() {
        if (!future.valid() ||
            future.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
            return std::nullopt;
        }
        std::future<T> ready = std::move(future);
        try {
            return ready.get();
        } catch (...) {
            error = CurrentExceptionText("Unknown compiler error");
            failed = true;
            return std::nullopt;
        }
    }

    // Blocks until the result is ready (nothing when no result is held).
    void Wait() const {
        if (future.valid()) {
            future.wait();
        }
    }

    bool Started() const {
        return started;
    }
    bool Failed() const {
        return failed;
    }
    const std::string& ErrorText() const {
        return error;
    }

private:
    std::future<T> future;
    bool started = false;
    bool failed = false;
    std::string error;
};

// Recompiler pool sets kept for reuse by capture jobs: at most eight.
class CompilerPool {
public:
    static constexpr u64 max_retained = 8;

    CompilerPool();
    ~CompilerPool();

    // A set and whether it was reused.
    std::pair<std::unique_ptr<Shader::Pools>, bool> Acquire();
    // Empties the set and keeps it when fewer than eight are kept; otherwise
    // it stays with the caller's pointer.
    void Recycle(std::unique_ptr<Shader::Pools>& pools);
    u64 RetainedCount();

private:
    std::mutex mutex;
    std::vector<std::unique_ptr<Shader::Pools>> retained;
};

// Capture jobs that were handed a reused recompiler pool set; the compiler
// statistics read and clear it.
extern std::atomic<u32> g_quarn_pool_reuses;

// Worker counts from the hardware thread count.
u32 CaptureWorkerCount(u32 hardware_threads);
u32 CompileWorkerCount(u32 hardware_threads);

} // namespace Vulkan
