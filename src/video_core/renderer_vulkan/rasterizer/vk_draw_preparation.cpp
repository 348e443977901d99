#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/prefetch.h"
#include "common/thread.h"
#include "core/host_mask.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline/vk_guest_reads.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep_worker.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// Host mask bit: NextDraw hands out no records (the draws still count).
constexpr u64 kNoPreparedDraws = 1ULL << 13;
// How far the GPU command thread may run ahead of the base while the oldest
// queued submission is still unscanned.
constexpr u64 kRebaseDistance = 64;
constexpr std::size_t kMaxPooledSubmissions = 256;
constexpr std::size_t kMaxPooledCommandBytes = 0x100000;
constexpr u32 kMaxPooledRecords = 2048;
// Submissions above those sizes (a frame of thousands of draws) are kept
// apart, a few at a time and up to a total size: building one anew each
// frame cost its allocation, the zeroing of every record and the faults of
// its fresh pages.
constexpr std::size_t kMaxPooledLargeSubmissions = 4;
constexpr std::size_t kMaxPooledLargeBytes = std::size_t{64} << 20;
constexpr u32 kMaxWorkers = 16;
constexpr u32 kStatsEvery = 1024;
constexpr auto kStatsPeriod = std::chrono::seconds{5};
constexpr Common::ThreadPriority kUtilityPriority = Common::ThreadPriority::Low;

bool PrepSwitchBeginsWith(const char* name, char first) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == first;
}

// QUARN_PREP_WAKE_ONE: on unless it begins with '0'.
bool WakeOne() {
    static const bool enabled = !PrepSwitchBeginsWith("QUARN_PREP_WAKE_ONE", '0');
    return enabled;
}

// QUARN_FRAME_STATS set to any value.
bool FrameStats() {
    static const bool enabled = std::getenv("QUARN_FRAME_STATS") != nullptr;
    return enabled;
}

struct SubmissionPool {
    std::mutex mutex;
    std::vector<std::unique_ptr<PreparedSubmission>> free;
    std::vector<std::unique_ptr<PreparedSubmission>> large;
    std::size_t large_bytes = 0;
};

bool IsSmall(std::size_t command_dwords, u32 draws) {
    return command_dwords * sizeof(u32) <= kMaxPooledCommandBytes && draws <= kMaxPooledRecords;
}

std::size_t Footprint(const PreparedSubmission& submission) {
    return submission.commands.capacity() * sizeof(u32) +
           std::size_t{submission.draw_capacity} * sizeof(PreparedDraw);
}

SubmissionPool& Submissions() {
    static SubmissionPool pool;
    return pool;
}

// The pooled shared pointer's deleter: the submission's chunks go back to
// the chunk pool and the submission, unless it grew too large, to its own.
void RecycleSubmission(PreparedSubmission* raw) {
    std::unique_ptr<PreparedSubmission> submission{raw};
    ReturnChunks(submission->chunks);
    submission->big_chunks.clear();
    SubmissionPool& pool = Submissions();
    const std::scoped_lock lock{pool.mutex};
    if (IsSmall(submission->commands.capacity(), submission->draw_capacity)) {
        if (pool.free.size() < kMaxPooledSubmissions) {
            pool.free.push_back(std::move(submission));
        }
        return;
    }
    const std::size_t bytes = Footprint(*submission);
    if (pool.large.size() < kMaxPooledLargeSubmissions &&
        pool.large_bytes + bytes <= kMaxPooledLargeBytes) {
        pool.large_bytes += bytes;
        pool.large.push_back(std::move(submission));
    }
}

// A submission for `command_dwords` dwords of commands and `draws` draws,
// from the pool of its size when one is there.
std::shared_ptr<PreparedSubmission> NewSubmission(std::size_t command_dwords, u32 draws) {
    if (!PrepPoolEnabled()) {
        return std::make_shared<PreparedSubmission>();
    }
    std::unique_ptr<PreparedSubmission> submission;
    {
        SubmissionPool& pool = Submissions();
        const std::scoped_lock lock{pool.mutex};
        if (!IsSmall(command_dwords, draws) && !pool.large.empty()) {
            submission = std::move(pool.large.back());
            pool.large.pop_back();
            pool.large_bytes -= Footprint(*submission);
        } else if (!pool.free.empty()) {
            submission = std::move(pool.free.back());
            pool.free.pop_back();
        }
    }
    if (!submission) {
        submission = std::make_unique<PreparedSubmission>();
    }
    return std::shared_ptr<PreparedSubmission>{submission.release(), RecycleSubmission};
}

// Asks for the lines of an array, up to a few of them.
void PrefetchBytes(const void* data, std::size_t bytes) {
    constexpr std::size_t kMaxBytes = 10 * 64;
    Common::PrefetchLines(data, std::min(bytes, kMaxBytes));
}

// Copies the submission's register changes into a register file.
void ApplyDelta(AmdGpu::Regs& regs, const PreparedSubmission& submission) {
    if (submission.defaults != 0) {
        regs.SetDefaults();
    }
    for (std::size_t i = 0; i < submission.dirty_blocks.size(); ++i) {
        std::memcpy(&regs.reg_array[u32{submission.dirty_blocks[i]} * 32],
                    &submission.dirty_values[i * 32], 32 * sizeof(u32));
    }
}

// A worker wrote the records on another core, so every line the GPU command
// thread reads of them is a miss unless asked for ahead. While record
// `index` is taken, the lines of the record two draws on are asked for, as
// far as a draw of two stages reads them; then, of the record one draw on
// (asked for a draw ago), its further stages and the arrays the lookup and
// the constant copies read. A record still being written is only read once
// its state says it is complete.
void PrefetchAhead(const PreparedSubmission& submission, u32 index) {
    constexpr u32 kStagesAhead = 2;
    if (index + 2 < submission.draw_count) {
        PrefetchBytes(&submission.draws[index + 2],
                      offsetof(PreparedDraw, stages) + kStagesAhead * sizeof(PreparedStage));
    }
    if (index + 1 >= submission.draw_count) {
        return;
    }
    const PreparedDraw& next = submission.draws[index + 1];
    if (next.LoadState() != PreparedDraw::kPrepared) {
        return;
    }
    const u32 stages = std::min(next.stage_count, PreparedDraw::kMaxStages);
    if (stages > kStagesAhead) {
        PrefetchBytes(&next.stages[kStagesAhead], (stages - kStagesAhead) * sizeof(PreparedStage));
    }
    for (u32 i = 0; i < stages; ++i) {
        const PreparedStage& stage = next.stages[i];
        PrefetchBytes(stage.flat, std::size_t{stage.flat_count} * sizeof(u32));
        PrefetchBytes(stage.buffers, std::size_t{stage.buffer_count} * sizeof(AmdGpu::Buffer));
    }
}

} // namespace

struct DrawPreparation::Impl {
    explicit Impl(PipelineCache& cache) : cache{cache} {}

    // A condition variable with its own mutex. Wakers lock and unlock the mutex
    // before notifying, so a waiter that checked its condition under it cannot
    // miss the notification.
    struct Waker {
        std::mutex mutex;
        std::condition_variable_any cv;

        void WakeAll() {
            { const std::scoped_lock lock{mutex}; }
            cv.notify_all();
        }
        void WakeOne() {
            { const std::scoped_lock lock{mutex}; }
            cv.notify_one();
        }
    };

    // Three groups on lines of their own: what the workers and the scanner
    // write under `mutex`, the GPU command thread's position that they read
    // for every record, and what only the GPU command thread touches. Sharing
    // a line, the GPU command thread's stores for every draw waited for the
    // line the workers had just taken for the mutex.
    PipelineCache& cache;
    std::shared_ptr<Waker> scan = std::make_shared<Waker>();
    std::shared_ptr<Waker> work = std::make_shared<Waker>();

    // Guards the queue, the base and the submissions' flags.
    alignas(64) std::mutex mutex;
    std::deque<std::shared_ptr<PreparedSubmission>> queue;
    std::unique_ptr<AmdGpu::Regs> start_regs = std::make_unique<AmdGpu::Regs>();
    u64 start_hash = 0;
    u64 start_seq = 0;
    std::unique_ptr<AmdGpu::Regs> base_regs = std::make_unique<AmdGpu::Regs>();
    u64 base_seq = 0;
    u64 base_hash = 0;
    u64 rebases = 0;
    bool started = false;
    // Workers preparing a submission; under `mutex`.
    u32 busy = 0;

    alignas(64) GpuPosition gpu;

    // The GPU command thread's alone; the counts are atomic for readers
    // elsewhere, but only that thread adds to them.
    alignas(64) u32 next_draw = 0;
    std::atomic<u64> used{0};
    std::atomic<u64> not_used{0};
    Clock::time_point last_stats = Clock::now();

    // Last, so that they are gone before anything they use.
    alignas(64) std::jthread scanner;
    std::vector<std::jthread> worker_threads;

    void WakeWorkers() {
        if (WakeOne()) {
            work->WakeOne();
        } else {
            work->WakeAll();
        }
    }

    // The queued submission with this sequence, or null; under `mutex`.
    std::shared_ptr<PreparedSubmission> Find(u64 seq) const {
        if (queue.empty() || seq < queue.front()->seq) {
            return {};
        }
        const u64 index = seq - queue.front()->seq;
        if (index >= queue.size() || queue[index]->seq != seq) {
            return {};
        }
        return queue[index];
    }

    // Neither passed by the GPU command thread nor behind the base, and not
    // yet claimed; under `mutex`.
    bool Open(const PreparedSubmission& submission) const {
        const u64 seq = submission.seq;
        return seq >= gpu.seq.load(std::memory_order_relaxed) && seq >= base_seq &&
               submission.claimed == 0;
    }
    // Whether the registers at the submission's start are known to every
    // worker: it starts at the base, or the one before it is scanned. Its own
    // scan is not needed; under `mutex`.
    bool StartKnown(const PreparedSubmission& submission) const {
        if (submission.seq == base_seq) {
            return true;
        }
        const std::shared_ptr<PreparedSubmission> before = Find(submission.seq - 1);
        return before != nullptr && before->scanned != 0;
    }
    bool Eligible(const PreparedSubmission& submission) const {
        return Open(submission) && StartKnown(submission);
    }

    void Scan(std::stop_token stop);
    void Work(std::stop_token stop, u32 index);
    // Under `mutex`: claims a submission for the worker, brings its register
    // sequence in line with the base and collects the submissions whose
    // changes lie between. False when there is nothing to prepare.
    bool Claim(DrawPrepWorker& worker, std::shared_ptr<PreparedSubmission>& chosen,
               std::vector<std::shared_ptr<PreparedSubmission>>& between, bool& wake_more);
    void Collect();
};

void DrawPreparation::Impl::Scan(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:DrawScan");
    Common::SetCurrentThreadPriority(kUtilityPriority);
    auto regs = std::make_unique<AmdGpu::Regs>();
    u64 hash = 0;
    u64 seq = 0;
    {
        std::unique_lock wait_lock{scan->mutex};
        const bool begun = scan->cv.wait(wait_lock, stop, [this] {
            const std::scoped_lock lock{mutex};
            return started;
        });
        if (!begun) {
            return;
        }
        const std::scoped_lock lock{mutex};
        *regs = *start_regs;
        hash = start_hash;
        seq = start_seq;
    }
    AmdGpu::RegDirty dirty;
    while (!stop.stop_requested()) {
        std::shared_ptr<PreparedSubmission> submission;
        bool resync = false;
        {
            std::unique_lock wait_lock{scan->mutex};
            scan->cv.wait(wait_lock, stop, [&] {
                const std::scoped_lock lock{mutex};
                if (seq < base_seq) {
                    resync = true;
                    *regs = *base_regs;
                    hash = base_hash;
                    seq = base_seq;
                    return true;
                }
                submission = Find(seq);
                return submission != nullptr;
            });
        }
        if (resync || !submission) {
            continue;
        }
        submission->hash_in = hash;
        submission->draw_hashes.clear();
        dirty.Clear();
        WalkPackets(submission->commands, [&](std::span<const u32> packet) {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*regs, packet, hash, &dirty);
            if (IsPreparedDrawOpcode((packet[0] >> 8) & 0xFF)) {
                submission->draw_hashes.push_back(hash);
            }
        });
        submission->defaults = dirty.clear_state_seen ? 1 : 0;
        submission->dirty_blocks.clear();
        submission->dirty_values.clear();
        for (u32 block = 0; block < AmdGpu::RegDirty::kNumBlocks; ++block) {
            if (!dirty.blocks.test(block)) {
                continue;
            }
            submission->dirty_blocks.push_back(static_cast<u16>(block));
            const u32* values = &regs->reg_array[block * 32];
            submission->dirty_values.insert(submission->dirty_values.end(), values, values + 32);
        }
        submission->hash_out = hash;
        submission->draw_hashes_ready.store(1, std::memory_order_release);
        {
            const std::scoped_lock lock{mutex};
            submission->scanned = 1;
        }
        WakeWorkers();
        ++seq;
    }
}

bool DrawPreparation::Impl::Claim(DrawPrepWorker& worker,
                                  std::shared_ptr<PreparedSubmission>& chosen,
                                  std::vector<std::shared_ptr<PreparedSubmission>>& between,
                                  bool& wake_more) {
    if (!started) {
        return false;
    }
    // A worker whose registers stand at a submission's start (it prepared the
    // one before) takes it at once, scanned or not.
    const bool registers_current = worker.seq != DrawPrepWorker::kNoSeq && worker.seq >= base_seq;
    const auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& submission) {
        return Open(*submission) &&
               ((registers_current && submission->seq == worker.seq) || StartKnown(*submission));
    });
    if (it == queue.end()) {
        return false;
    }
    chosen = *it;
    chosen->claimed = 1;
    ++busy;
    wake_more = std::any_of(std::next(it), queue.end(),
                            [this](const auto& submission) { return Eligible(*submission); });
    if (!registers_current || worker.seq > chosen->seq) {
        worker.Regs() = *base_regs;
        worker.seq = base_seq;
        worker.hash = base_hash;
    }
    between.clear();
    for (u64 seq = worker.seq; seq < chosen->seq; ++seq) {
        std::shared_ptr<PreparedSubmission> earlier = Find(seq);
        if (!earlier || earlier->scanned == 0) {
            // The changes that lead to the chosen submission are gone: its
            // records stay unprepared.
            chosen.reset();
            between.clear();
            --busy;
            return true;
        }
        between.push_back(std::move(earlier));
    }
    return true;
}

void DrawPreparation::Impl::Work(std::stop_token stop, u32 index) {
    Common::SetCurrentThreadName("quarn:DrawPrep" + std::to_string(index));
    Common::SetCurrentThreadPriority(kUtilityPriority);
    // A worker runs nothing that changes its signal mask, and a fault in its
    // guarded reads puts the mask back.
    KeepSignalMaskSteady();
    DrawPrepWorker worker{cache, PrepPoolEnabled(), index};
    std::vector<std::shared_ptr<PreparedSubmission>> between;
    while (!stop.stop_requested()) {
        std::shared_ptr<PreparedSubmission> chosen;
        bool wake_more = false;
        {
            std::unique_lock wait_lock{work->mutex};
            work->cv.wait(wait_lock, stop, [&] {
                const std::scoped_lock lock{mutex};
                return Claim(worker, chosen, between, wake_more);
            });
        }
        if (!chosen) {
            continue;
        }
        if (wake_more) {
            WakeWorkers();
        }
        for (const auto& earlier : between) {
            ApplyDelta(worker.Regs(), *earlier);
            worker.hash = earlier->hash_out;
        }
        between.clear();
        worker.Prepare(*chosen, gpu);
        const std::scoped_lock lock{mutex};
        --busy;
    }
}

void DrawPreparation::Impl::Collect() {
    const std::scoped_lock lock{mutex};
    if (!started) {
        return;
    }
    while (!queue.empty()) {
        const PreparedSubmission& front = *queue.front();
        if (front.ended == 0 || (front.seq >= start_seq && front.scanned == 0)) {
            return;
        }
        ApplyDelta(*base_regs, front);
        base_seq = front.seq + 1;
        base_hash = front.hash_out;
        queue.pop_front();
    }
}

u32 DrawPreparationWorkerCount() {
    if (const char* value = std::getenv("QUARN_PREP_WORKERS")) {
        const long count = std::strtol(value, nullptr, 10);
        return static_cast<u32>(std::clamp<long>(count, 0, kMaxWorkers));
    }
    const u32 usable_threads = Common::UsableHardwareThreads();
    if (usable_threads < 2) {
        return 1;
    }
    return usable_threads < 16 ? usable_threads / 2 : 8;
}

DrawPreparation::DrawPreparation(PipelineCache& cache) : impl{std::make_unique<Impl>(cache)} {
    const u32 usable_threads = Common::UsableHardwareThreads();
    workers = DrawPreparationWorkerCount();
    if (workers != 0) {
        impl->scanner = std::jthread{[this](std::stop_token stop) { impl->Scan(stop); }};
        for (u32 i = 0; i < workers; ++i) {
            impl->worker_threads.emplace_back(
                [this, i](std::stop_token stop) { impl->Work(stop, i); });
        }
    }
    std::printf("GPU: draw preparation workers: %u (+1 scanner, %u hardware threads)\n", workers,
                usable_threads);
    std::fflush(stdout);
}

DrawPreparation::~DrawPreparation() {
    for (std::jthread& worker : impl->worker_threads) {
        worker.request_stop();
    }
    impl->scanner.request_stop();
    impl->scan->WakeAll();
    impl->work->WakeAll();
    impl->worker_threads.clear();
    if (impl->scanner.joinable()) {
        impl->scanner.join();
    }
}

std::shared_ptr<DrawPreparation::Submission> DrawPreparation::Build(std::span<const u32> dcb) {
    if (workers == 0) {
        return {};
    }
    const u32 count = CountDrawPackets(dcb);
    std::shared_ptr<Submission> submission = NewSubmission(dcb.size(), count);
    submission->commands.assign(dcb.begin(), dcb.end());
    if (submission->draw_capacity < count || !submission->draws) {
        submission->draws = std::make_unique<PreparedDraw[]>(count);
        submission->draw_capacity = count;
    } else {
        // A worker writes every field a reader looks at before it publishes
        // the record's state, so only the state starts again.
        for (u32 i = 0; i < count; ++i) {
            submission->draws[i].state = PreparedDraw::kNotPrepared;
        }
    }
    submission->draw_count = count;
    submission->hash_in = 0;
    submission->hash_out = 0;
    submission->draw_hashes.clear();
    submission->draw_hashes_ready.store(0, std::memory_order_relaxed);
    submission->defaults = 0;
    submission->dirty_blocks.clear();
    submission->dirty_values.clear();
    submission->scanned = 0;
    submission->claimed = 0;
    submission->ended = 0;
    return submission;
}

void DrawPreparation::Enqueue(u64 seq, std::shared_ptr<Submission> submission) {
    if (!submission) {
        return;
    }
    submission->seq = seq;
    {
        const std::scoped_lock lock{impl->mutex};
        impl->queue.push_back(std::move(submission));
    }
    impl->scan->WakeAll();
    // A worker can start it before the scanner has walked it.
    impl->WakeWorkers();
}

void DrawPreparation::BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 register_hash) {
    impl->next_draw = 0;
    current.reset();
    if (workers == 0) {
        return;
    }
    impl->gpu.Begin(seq);
    bool wake = false;
    {
        const std::scoped_lock lock{impl->mutex};
        if (!impl->started) {
            *impl->start_regs = regs;
            *impl->base_regs = regs;
            impl->start_hash = impl->base_hash = register_hash;
            impl->start_seq = impl->base_seq = seq;
            impl->started = true;
            wake = true;
        }
        auto& queue = impl->queue;
        if (!queue.empty() && seq > impl->base_seq + kRebaseDistance && queue.front()->seq < seq &&
            queue.front()->scanned == 0) {
            *impl->base_regs = regs;
            impl->base_seq = seq;
            impl->base_hash = register_hash;
            while (!queue.empty() && queue.front()->seq < seq) {
                queue.pop_front();
            }
            ++impl->rebases;
            wake = true;
        }
        current = impl->Find(seq);
    }
    if (wake) {
        impl->scan->WakeAll();
        impl->work->WakeAll();
    }
}

const PreparedDraw* DrawPreparation::NextDraw() {
    if (!current || impl->next_draw >= current->draw_count) {
        return nullptr;
    }
    const u32 index = impl->next_draw++;
    impl->gpu.draw.store(impl->next_draw, std::memory_order_relaxed);
    PrefetchAhead(*current, index);
    const PreparedDraw* record = &current->draws[index];
    return Core::HostMaskSet(kNoPreparedDraws) ? nullptr : record;
}

void DrawPreparation::EndSubmission() {
    if (current) {
        const std::scoped_lock lock{impl->mutex};
        current->ended = 1;
    }
    current.reset();
    if (workers != 0) {
        impl->Collect();
    }
}

void DrawPreparation::Count(bool used) {
    // A plain add: a locked one waited for the store of the GPU position
    // that NextDraw had just made to a line the workers read.
    std::atomic<u64>& count = used ? impl->used : impl->not_used;
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!FrameStats()) {
        return;
    }
    const u64 total = impl->used.load() + impl->not_used.load();
    if (static_cast<u32>(total) % kStatsEvery != 0) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - impl->last_stats < kStatsPeriod) {
        return;
    }
    impl->last_stats = now;
    std::printf("Draw preparation: %llu prepared pipelines used, %llu not (%u workers, %llu "
                "scanner rebases)\n",
                static_cast<unsigned long long>(impl->used.load()),
                static_cast<unsigned long long>(impl->not_used.load()), workers,
                static_cast<unsigned long long>(Rebases()));
    std::fflush(stdout);
    impl->used = 0;
    impl->not_used = 0;
}

bool DrawPreparation::Idle() const {
    const std::scoped_lock lock{impl->mutex};
    const u64 gpu_seq = impl->gpu.seq.load(std::memory_order_relaxed);
    return impl->busy == 0 &&
           std::all_of(impl->queue.begin(), impl->queue.end(), [gpu_seq](const auto& submission) {
               return submission->seq < gpu_seq ||
                      (submission->scanned != 0 && submission->claimed != 0);
           });
}

u64 DrawPreparation::UsedCount() const {
    return impl->used.load(std::memory_order_relaxed);
}

u64 DrawPreparation::Rebases() const {
    const std::scoped_lock lock{impl->mutex};
    return impl->rebases;
}

} // namespace Vulkan
