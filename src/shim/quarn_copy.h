#pragma once

#include <functional>

#include "common/types.h"

namespace VideoCore {
class Buffer;
}

// The process-wide pool of "quarn:Copy" threads that takes copies between
// guest memory and host-visible buffers off the threads recording GPU work.
// Made at first use; with no threads (QUARN_COPY_THREADS=0) or host mask bit
// 17 set, every operation runs its work on the calling thread.
namespace QuarnCopy {

// One queued copy. The pool only calls fn and reads size; the other fields
// belong to the copy function.
struct Item {
    void (*fn)(const Item& item);
    void* context;
    u64 src;
    void* dst;
    u64 size;
    VideoCore::Buffer* buffer;
};

bool Enabled();
// Blocking waits are on, this thread's batch is empty and the pool is idle.
bool Idle();

// Runs fn on a worker.
void Async(std::function<void()> fn);
// Adds a copy to this thread's batch, handed over at 256 items or 512 KiB.
void QueueCopy(const Item& item);
// Hands this thread's batch to the pool as one task.
void FlushBatch();
// Runs fn once every task queued before this call (by any thread) finished;
// callbacks run in call order.
void AfterCopies(std::function<void()> fn);
// Finishes this thread's batch and waits until the pool is idle, helping
// with queued tasks meanwhile. Inside a pool task it only runs the batch:
// the task itself keeps the pool busy.
void WaitAsync();
// Calls fn(i) for every i below n, on the caller and the workers.
void ParallelFor(u64 n, const std::function<void(u64)>& fn);

// The worker count for a QUARN_COPY_THREADS value (null when unset).
u32 WorkerCountFor(const char* value, u32 hardware_threads);
u32 WorkerCount();

// Makes the pool the guest-memory bridge's and the scheduler's copy pool.
void InstallCopyPools();
// Makes the pool the one the scheduler waits for before it submits: whoever
// queues copies that the scheduler's work reads must have it installed.
void InstallSchedulerCopyPool();

} // namespace QuarnCopy
