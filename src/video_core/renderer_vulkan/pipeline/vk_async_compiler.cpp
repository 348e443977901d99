/*
 * Runs queued tasks on worker threads and keeps emptied recompiler pool sets for reuse. Submit
 * puts a task in one of two queues under a mutex, and a worker takes it out under the same mutex
 * but runs it unlocked. Stopping closes the entrance first, then joins the workers once both
 * queues are drained. The pool sets have a lock of their own.
 */
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"

#include <algorithm>

#include "shader_recompiler/pools.h"

namespace Vulkan {

thread_local u32 AsyncCompiler::worker_index = 0;
std::atomic<u32> g_quarn_pool_reuses{0};

AsyncCompiler::AsyncCompiler(u32 threads, u64 capacity_, std::function<void(u32)> on_start)
    : capacity{capacity_} {
    workers.reserve(threads);
    for (u32 index = 0; index < threads; ++index) {
        workers.emplace_back([this, index, on_start] {
            worker_index = index;
            if (on_start) {
                on_start(index);
            }
            WorkerLoop();
        });
    }
}

AsyncCompiler::~AsyncCompiler() {
    Stop();
}

void AsyncCompiler::Stop() {
    {
        std::lock_guard lock{mutex};
        // Set under the mutex so that a worker between its wait check and going to sleep cannot
        // miss the wake-up.
        stopping = true;
    }
    cv.notify_all();
    for (std::jthread& worker : workers) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

bool AsyncCompiler::HasCapacity() {
    std::lock_guard lock{mutex};
    return !stopping && normal_tasks.size() + priority_tasks.size() < capacity;
}

u64 AsyncCompiler::QueuedCount() {
    std::lock_guard lock{mutex};
    return normal_tasks.size() + priority_tasks.size();
}

bool AsyncCompiler::Submit(std::function<void()> task, bool priority) {
    {
        std::lock_guard lock{mutex};
        // Both queues share one limit: with capacity 4, three normal tasks and one priority task
        // refuse a fifth of either kind.
        if (stopping || normal_tasks.size() + priority_tasks.size() >= capacity) {
            return false;
        }
        (priority ? priority_tasks : normal_tasks)
            .push_back(Task{std::move(task), std::chrono::steady_clock::now()});
    }
    cv.notify_one();
    return true;
}

void AsyncCompiler::WorkerLoop() {
    while (true) {
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] {
            return stopping || !normal_tasks.empty() || !priority_tasks.empty();
        });
        // Reached with empty queues only when stopping, so tasks queued before the stop still run.
        if (normal_tasks.empty() && priority_tasks.empty()) {
            return;
        }
        std::deque<Task>& queue = priority_tasks.empty() ? normal_tasks : priority_tasks;
        Task task = std::move(queue.front());
        queue.pop_front();
        const auto waited = std::chrono::steady_clock::now() - task.enqueued_at;
        queue_wait_ns.fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count()),
            std::memory_order_relaxed);
        // Released before the task runs, so other workers can dequeue and the task itself may
        // submit more.
        lock.unlock();
        task.fn();
    }
}

std::string CurrentExceptionText(const char* other) {
    try {
        // Rethrows the exception being handled; called outside a handler, this ends the process.
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return other;
    }
}

CompilerPool::CompilerPool() = default;
CompilerPool::~CompilerPool() = default;

std::pair<std::unique_ptr<Shader::Pools>, bool> CompilerPool::Acquire() {
    std::lock_guard lock{mutex};
    if (retained.empty()) {
        return {std::make_unique<Shader::Pools>(), false};
    }
    std::unique_ptr<Shader::Pools> pools = std::move(retained.back());
    retained.pop_back();
    return {std::move(pools), true};
}

void CompilerPool::Recycle(std::unique_ptr<Shader::Pools>& pools) {
    if (!pools) {
        return;
    }
    try {
        pools->ReleaseContents();
        std::lock_guard lock{mutex};
        // When full, the pointer is not moved from and the caller still owns the emptied set.
        if (retained.size() < max_retained) {
            retained.push_back(std::move(pools));
        }
    } catch (...) {
        // A set that cannot be emptied is not kept.
    }
}

u64 CompilerPool::RetainedCount() {
    std::lock_guard lock{mutex};
    return retained.size();
}

u32 CaptureWorkerCount(u32 hc) {
    // 0 to 7 threads give 1 worker, 8 or more give 2.
    return hc < 8 ? 1 : std::min(hc / 4, 2u);
}

u32 CompileWorkerCount(u32 hc) {
    // 0 gives 1, 8 gives 4, and 12 or more give 6.
    return hc < 2 ? 1 : std::min(hc / 2, 6u);
}

} // namespace Vulkan
