/*
 * Collects copies in per-thread batches and runs them on shared worker threads. QueueCopy fills
 * the calling thread's batch, FlushBatch turns it into one pool task, and WaitAsync empties it and
 * then helps with queued tasks. The pool groups tasks into epochs, so that a callback from
 * AfterCopies runs once the tasks queued before it are done, while ParallelFor shares one indexed
 * job between its caller and the workers. One mutex guards the queue, the epochs and the current
 * job, and a thread-local flag keeps pool work from waiting for its own pool.
 */
#include "shim/quarn_copy.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/thread.h"
#include "common/thread_locals.h"
#include "core/host_mask.h"
#include "core/memory.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"

namespace QuarnCopy {

namespace {

constexpr std::size_t kBatchItems = 256;
constexpr u64 kBatchBytes = 0x7FFFF;
constexpr u32 kMaxWorkers = 16;
constexpr u32 kSpinPauses = 2048;
constexpr u64 kNoCopyPool = 1ULL << 17;

bool BlockingWaits() {
    static const bool blocking = [] {
        const char* value = std::getenv("QUARN_COPY_WAIT_BLOCK");
        const bool on = value == nullptr || value[0] != '0';
        std::printf("Copy threads: waits %s\n",
                    on ? "spin briefly, then sleep (QUARN_COPY_WAIT_BLOCK=0: yield loops)"
                       : "yield loops (QUARN_COPY_WAIT_BLOCK=0)");
        return on;
    }();
    return blocking;
}

// Unset or 0 turns splitting off; 64 gives 65536 bytes. QueueCopy flushes a batch above 524287
// bytes, so a threshold of 512 or more is not reached.
u64 SplitBytes() {
    static const u64 split_bytes = [] {
        const char* value = std::getenv("QUARN_COPY_SPLIT_KB");
        return value != nullptr ? std::strtoull(value, nullptr, 10) * 1024 : 0;
    }();
    return split_bytes;
}

struct Batch {
    Batch() {
        items.reserve(kBatchItems);
    }
    std::vector<Item> items;
    u64 bytes = 0;
};

thread_local Batch batch;
thread_local bool in_copy_thread = false;
// Fault work copies guest memory.
const Common::ThreadLocalMaker make_batch{[] { static_cast<void>(batch.bytes); }};

// Marks the thread as running pool work for the scope.
class CopyThreadScope {
public:
    // Threads that help out in WaitAsync or ParallelFor are not workers, so the old value has to
    // come back afterwards; otherwise their later WaitAsync calls would return without waiting.
    CopyThreadScope() : previous{in_copy_thread} {
        in_copy_thread = true;
    }
    ~CopyThreadScope() {
        in_copy_thread = previous;
    }
    CopyThreadScope(const CopyThreadScope&) = delete;
    CopyThreadScope& operator=(const CopyThreadScope&) = delete;

private:
    bool previous;
};

void RunItems(const std::vector<Item>& items, std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
        items[i].fn(items[i]);
    }
}

std::vector<Item> TakeBatch() {
    std::vector<Item> items = std::move(batch.items);
    batch.items = {};
    batch.items.reserve(kBatchItems);
    batch.bytes = 0;
    return items;
}

// Invariant: epochs is never empty, and its last entry is the open one that new tasks join. Tasks
// keep their epoch as a running number, and subtracting first_epoch gives the index. With
// first_epoch 5 and three entries a new task gets 5 + 3 - 1 = 7; once two entries are popped, 7
// maps to index 0.
class Pool {
public:
    Pool() {
        epochs.emplace_back();
        const u32 count = WorkerCountFor(std::getenv("QUARN_COPY_THREADS"),
                                         std::thread::hardware_concurrency());
        threads.reserve(count);
        for (u32 i = 0; i < count; ++i) {
            threads.emplace_back([this, i] {
                Common::SetCurrentThreadName("quarn:Copy" + std::to_string(i));
                WorkerLoop();
            });
        }
    }

    // Setting stop under the mutex keeps a worker from missing the wake-up between its check and
    // its wait. threads is the first member and would be destroyed last, so it is joined here
    // while the mutex and queues still exist.
    ~Pool() {
        {
            std::scoped_lock lock{mutex};
            stop = true;
        }
        work_cv.notify_all();
        threads.clear();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    u32 Workers() const {
        return static_cast<u32>(threads.size());
    }
    bool IsIdle() const {
        return idle.load(std::memory_order_acquire);
    }

    void Async(std::function<void()> fn) {
        bool wake_waiters = false;
        {
            std::scoped_lock lock{mutex};
            ++epochs.back().pending;
            ++outstanding;
            tasks.push_back({std::move(fn), first_epoch + epochs.size() - 1});
            UpdateIdle();
            // A thread asleep in WaitIdle can run this task too, so it is woken as well. It counts
            // itself under the same mutex and cannot be overlooked.
            wake_waiters = waiters != 0;
        }
        work_cv.notify_one();
        if (wake_waiters) {
            done_cv.notify_all();
        }
    }

    void AfterCopies(std::function<void()> fn) {
        std::unique_lock lock{mutex};
        // fn may run at once only with nothing pending and no callbacks under way. Without the
        // draining test it could overtake earlier callbacks that another thread is still running.
        if (epochs.size() == 1 && epochs.back().pending == 0 && !draining) {
            lock.unlock();
            fn();
            return;
        }
        // Closes the current epoch with fn attached and opens a new one, so tasks queued later do
        // not delay fn.
        epochs.back().after.push_back(std::move(fn));
        epochs.emplace_back();
        UpdateIdle();
    }

    void WaitIdle() {
        if (!BlockingWaits()) {
            for (;;) {
                std::optional<Task> task;
                {
                    std::scoped_lock lock{mutex};
                    if (!Busy()) {
                        return;
                    }
                    task = TakeTask();
                }
                if (task) {
                    RunAsync(std::move(*task));
                } else {
                    std::this_thread::yield();
                }
            }
        }
        if (IsIdle()) {
            return;
        }
        // The wait runs queued tasks first, spins once for up to 2048 pauses when there are none,
        // and sleeps between tasks from then on, since spun is not reset.
        bool spun = false;
        for (;;) {
            std::optional<Task> task;
            {
                std::unique_lock lock{mutex};
                if (spun) {
                    ++waiters;
                    done_cv.wait(lock, [this] { return !Busy() || !tasks.empty(); });
                    --waiters;
                }
                if (!Busy()) {
                    return;
                }
                task = TakeTask();
            }
            if (task) {
                RunAsync(std::move(*task));
                continue;
            }
            for (u32 i = 0; i < kSpinPauses; ++i) {
                if (IsIdle()) {
                    return;
                }
                __builtin_ia32_pause();
            }
            spun = true;
        }
    }

    // The job only points to fn, so this must not return before done reaches n. A worker that
    // arrives late still holds the Job through its shared pointer, gets an index of n or more and
    // does not touch fn.
    void ParallelFor(u64 n, const std::function<void(u64)>& fn) {
        const auto job = std::make_shared<Job>(&fn, n);
        {
            std::scoped_lock lock{mutex};
            current_job = job;
            ++job_seq;
        }
        work_cv.notify_all();
        Work(*job);
        if (BlockingWaits()) {
            for (u32 i = 0; i < kSpinPauses && job->done.load(std::memory_order_acquire) < n; ++i) {
                __builtin_ia32_pause();
            }
            std::unique_lock lock{mutex};
            done_cv.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == n; });
        } else {
            while (job->done.load(std::memory_order_acquire) < n) {
                std::this_thread::yield();
            }
        }
        std::scoped_lock lock{mutex};
        // Another caller may have put its own job here meanwhile, and that one must stay. A
        // replaced job still finishes, because its caller works through the indices itself.
        if (current_job == job) {
            current_job.reset();
        }
    }

private:
    struct Task {
        std::function<void()> fn;
        u64 epoch;
    };
    struct Epoch {
        u64 pending = 0;
        std::vector<std::function<void()>> after;
    };
    struct Job {
        Job(const std::function<void(u64)>* fn_, u64 n_) : fn{fn_}, n{n_} {}
        const std::function<void(u64)>* fn;
        u64 n;
        std::atomic<u64> next{0};
        std::atomic<u64> done{0};
    };

    // Under mutex.
    bool Busy() const {
        return outstanding != 0 || epochs.size() > 1 || draining;
    }
    void UpdateIdle() {
        idle.store(outstanding == 0 && epochs.size() == 1, std::memory_order_release);
    }
    std::optional<Task> TakeTask() {
        if (tasks.empty()) {
            return std::nullopt;
        }
        Task task = std::move(tasks.front());
        tasks.pop_front();
        return task;
    }

    // Queued tasks come before the parallel job. served_job holds the number of the last job
    // joined, so a worker that ran out of indices sleeps instead of joining the same job over and
    // over. The mutex is released only around the work and while waiting.
    void WorkerLoop() {
        u64 served_job = 0;
        std::unique_lock lock{mutex};
        while (!stop) {
            if (std::optional<Task> task = TakeTask()) {
                lock.unlock();
                RunAsync(std::move(*task));
                lock.lock();
            } else if (current_job != nullptr && job_seq != served_job) {
                const std::shared_ptr<Job> job = current_job;
                served_job = job_seq;
                lock.unlock();
                Work(*job);
                lock.lock();
            } else {
                work_cv.wait(lock);
            }
        }
    }

    void RunAsync(Task task) {
        {
            const CopyThreadScope scope;
            task.fn();
        }
        std::unique_lock lock{mutex};
        // The index is valid because an epoch with a pending task is not popped.
        --epochs[task.epoch - first_epoch].pending;
        --outstanding;
        // One thread at a time runs callbacks, which keeps them in call order. Others that finish
        // a task meanwhile leave the callbacks to it: the draining thread checks the epochs again
        // under the mutex before it clears the flag.
        if (!draining) {
            draining = true;
            for (;;) {
                std::vector<std::function<void()>> due;
                while (epochs.size() >= 2 && epochs.front().pending == 0) {
                    std::move(epochs.front().after.begin(), epochs.front().after.end(),
                              std::back_inserter(due));
                    epochs.pop_front();
                    ++first_epoch;
                }
                if (due.empty()) {
                    break;
                }
                // Callbacks run without the mutex because they may call Async or AfterCopies,
                // which lock it themselves.
                lock.unlock();
                for (const auto& callback : due) {
                    callback();
                }
                lock.lock();
            }
            draining = false;
        }
        UpdateIdle();
        const bool notify = BlockingWaits() && IsIdle();
        lock.unlock();
        if (notify) {
            done_cv.notify_all();
        }
    }

    void Work(Job& job) {
        const CopyThreadScope scope;
        for (u64 i = job.next.fetch_add(1); i < job.n; i = job.next.fetch_add(1)) {
            (*job.fn)(i);
            // Whoever finishes the last index takes the mutex briefly before notifying. Otherwise
            // the notification could fall between the caller's check of done and its sleep, and
            // the caller would not wake.
            if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.n && BlockingWaits()) {
                { std::scoped_lock lock{mutex}; }
                done_cv.notify_all();
            }
        }
    }

    std::vector<std::jthread> threads;
    std::mutex mutex;
    std::condition_variable work_cv;
    std::shared_ptr<Job> current_job;
    u64 job_seq = 0;
    bool stop = false;
    std::deque<Task> tasks;
    std::deque<Epoch> epochs;
    u64 first_epoch = 0;
    u64 outstanding = 0;
    bool draining = false;
    std::condition_variable done_cv;
    std::atomic<bool> idle{true};
    u32 waiters = 0;
};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

// The pool behind the guest-memory bridge's large copies.
class BridgeCopyPool final : public Core::CopyPool {
public:
    bool Enabled() const override {
        return QuarnCopy::Enabled();
    }
    void ParallelFor(u64 count, void (*job)(void* context, u64 index), void* context) override {
        QuarnCopy::ParallelFor(count, [job, context](u64 index) { job(context, index); });
    }
};

// The pool behind the scheduler's host-copy signals and waits.
class SchedulerCopyPool final : public Vulkan::HostCopyPool {
public:
    void FlushBatch() override {
        QuarnCopy::FlushBatch();
    }
    bool Idle() override {
        return QuarnCopy::Idle();
    }
    void AfterCopies(std::function<void()> callback) override {
        QuarnCopy::AfterCopies(std::move(callback));
    }
    void WaitAsync() override {
        QuarnCopy::WaitAsync();
    }
};

// Splits a large batch: the caller copies the first chunk while the pool
// takes the others. False when the batch is not worth splitting.
bool SplitBatch(u32 workers) {
    const u64 split_bytes = SplitBytes();
    if (split_bytes == 0 || batch.bytes < split_bytes || batch.items.size() < 4 || !Enabled()) {
        return false;
    }
    const u64 bytes = batch.bytes;
    const auto items = std::make_shared<std::vector<Item>>(TakeBatch());
    // The + 1 makes each chunk but the last exceed an equal share, so there are never more chunks
    // than parts. Eight items of 60000 bytes and 3 workers give 480000 / 4 + 1 = 120001, hence
    // chunks of 3, 3 and 2 items.
    const u64 target = bytes / std::min<u64>(items->size(), workers + 1) + 1;
    std::size_t first_chunk_end = 0;
    std::size_t chunk_begin = 0;
    u64 sum = 0;
    for (std::size_t i = 0; i < items->size(); ++i) {
        sum += (*items)[i].size;
        if (sum < target && i + 1 < items->size()) {
            continue;
        }
        if (chunk_begin == 0) {
            first_chunk_end = i + 1;
        } else {
            GetPool().Async([items, chunk_begin, end = i + 1] { RunItems(*items, chunk_begin, end); });
        }
        chunk_begin = i + 1;
        sum = 0;
    }
    RunItems(*items, 0, first_chunk_end);
    return true;
}

} // namespace

// Unset takes a quarter of the hardware threads, from 1 to 4: 8 gives 2, 16 gives 4, and 0 (count
// unknown) gives 1. A set value is capped at 16; a negative one or text without a number gives 0,
// which leaves the pool disabled.
u32 WorkerCountFor(const char* value, u32 hardware_threads) {
    if (value == nullptr) {
        return hardware_threads < 4 ? 1 : std::min<u32>(hardware_threads / 4, 4);
    }
    const int parsed = std::atoi(value);
    if (parsed < 1) {
        return 0;
    }
    return std::min<u32>(static_cast<u32>(parsed), kMaxWorkers);
}

u32 WorkerCount() {
    return GetPool().Workers();
}

bool Enabled() {
    return GetPool().Workers() > 0 && !Core::HostMaskSet(kNoCopyPool);
}

bool Idle() {
    return BlockingWaits() && batch.items.empty() && GetPool().IsIdle();
}

void Async(std::function<void()> fn) {
    if (!Enabled()) {
        fn();
        return;
    }
    GetPool().Async(std::move(fn));
}

// The limits are tested after the append, so the item that crosses one goes out with its batch: a
// single 1 MiB copy is handed over at once.
void QueueCopy(const Item& item) {
    if (!Enabled()) {
        item.fn(item);
        return;
    }
    batch.items.push_back(item);
    batch.bytes += item.size;
    if (batch.bytes > kBatchBytes || batch.items.size() >= kBatchItems) {
        FlushBatch();
    }
}

void FlushBatch() {
    if (batch.items.empty()) {
        return;
    }
    auto items = std::make_shared<std::vector<Item>>(TakeBatch());
    Async([items] { RunItems(*items, 0, items->size()); });
}

// The flush comes first so that this thread's own batched copies count among the tasks fn waits
// for.
void AfterCopies(std::function<void()> fn) {
    FlushBatch();
    GetPool().AfterCopies(std::move(fn));
}

// The pool does not know about items still in this thread's batch, so they are copied or split up
// first; waiting alone would leave them undone.
void WaitAsync() {
    Pool& pool = GetPool();
    // A pool task waiting for the pool would wait for itself: it copies its
    // own batch and goes on.
    const bool split = !in_copy_thread && !batch.items.empty() && SplitBatch(pool.Workers());
    if (!split && !batch.items.empty()) {
        const std::vector<Item> items = TakeBatch();
        RunItems(items, 0, items.size());
    }
    if (!in_copy_thread) {
        pool.WaitIdle();
    }
}

void ParallelFor(u64 n, const std::function<void(u64)>& fn) {
    if (n == 0) {
        return;
    }
    // Nested use inside pool work runs inline and in rising order. Through the pool the order is
    // open, and fn must allow calls from several threads at once.
    if (n == 1 || in_copy_thread || !Enabled()) {
        for (u64 i = 0; i < n; ++i) {
            fn(i);
        }
        return;
    }
    GetPool().ParallelFor(n, fn);
}

void InstallCopyPools() {
    static BridgeCopyPool bridge_pool;
    Core::SetCopyPool(&bridge_pool);
    InstallSchedulerCopyPool();
}

void InstallSchedulerCopyPool() {
    static SchedulerCopyPool scheduler_pool;
    Vulkan::InstallHostCopyPool(&scheduler_pool);
}

} // namespace QuarnCopy
