/*
 * Moves command recording off the calling thread: closures and their data go into arena chunks,
 * and a recorder thread replays the chunks in order into the current command buffer. The calling
 * side fills one chunk, sets it aside when it runs short of room, and KickRecording queues the
 * chunks under a mutex. CommandBuffer hands out the raw handle instead, after draining the queue,
 * so that directly recorded commands land behind the deferred ones. That direct mode lasts until
 * the next kick. With no recorder thread, nothing is queued and kicks and syncs return at once.
 */
#include "video_core/renderer_vulkan/vk_scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <dlfcn.h>
#include <immintrin.h>

#include <fmt/format.h>

#include "common/quarn_stats.h"
#include "common/thread.h"
#include "video_core/renderer_vulkan/vk_elapsed.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

std::mutex Scheduler::submit_mutex;
std::atomic<u64> Scheduler::direct_recordings{0};

namespace {

// Room kept free behind reserved data, so that the closure using the data still fits into the same
// chunk and both live until it is replayed.
constexpr std::size_t kReserveSlack = 1024;
// An unforced kick hands the current chunk over once it holds this much.
constexpr u64 kKickThreshold = 32 * 1024;


bool SchedulerSwitchBeginsWith(const char* value, char first) {
    return value != nullptr && value[0] == first;
}

// How long the recorder spins before it sleeps: longer where there are
// enough hardware threads to spare one. Only the threads the process may run
// on count: held to a few cores of a large machine, a longer spin takes a
// core from the threads that have work.
std::chrono::nanoseconds RecorderSpinBudget() {
    static const std::chrono::nanoseconds budget =
        Common::UsableHardwareThreads() >= 12 ? std::chrono::microseconds{200}
                                              : std::chrono::microseconds{20};
    return budget;
}

// Begins the command buffer it is replayed into. Beginning a reused buffer
// frees every command it held, which is the recorder's work to do, not that
// of the thread that submitted it.
struct BeginBuffer {
    void operator()(vk::CommandBuffer cmdbuf) const {
        const vk::CommandBufferBeginInfo begin_info{
            .flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit,
        };
        Check<"begin command buffer">(cmdbuf.begin(begin_info));
    }
};

} // namespace

// Compares raw bytes, so any padding counts as well: a difference there makes two states with
// equal members compare unequal.
bool RenderState::operator==(const RenderState& other) const {
    return std::memcmp(this, &other, sizeof(RenderState)) == 0;
}

// Runs the closures in recorded order and leaves the chunk empty for reuse. The commands lie in
// the chunk's own arena, so they are destroyed in place and not freed.
void RecordChunk::Replay(vk::CommandBuffer cmdbuf) {
    for (Command* command = first; command != nullptr;) {
        // Read before the destructor runs, since the link is part of the command being destroyed.
        Command* const next = command->next;
        command->Execute(cmdbuf);
        command->~Command();
        command = next;
    }
    used = 0;
    first = nullptr;
    last = nullptr;
}

// Ends the closures' lifetimes without running them, which releases whatever they captured.
void RecordChunk::Discard() {
    for (Command* command = first; command != nullptr;) {
        Command* const next = command->next;
        command->~Command();
        command = next;
    }
    used = 0;
    first = nullptr;
    last = nullptr;
}

Scheduler::Scheduler(const Instance& instance_, bool allow_recording)
    : instance{instance_}, master_semaphore{instance_}, command_pool{instance_, &master_semaphore},
      is_draw_scheduler{allow_recording} {
    const char* record_thread = std::getenv("QUARN_VK_RECORD_THREAD");
    const char* checkpoints = std::getenv("QUARN_GPU_CHECKPOINTS");
    const char* breadcrumbs = std::getenv("QUARN_GPU_BREADCRUMBS");

    // Only the first character of a switch counts. A checkpoint value starting with 2 also marks
    // the callers of CommandBuffer, provided the device supports checkpoints; where it does not,
    // any value but an empty one or one starting with 0 creates breadcrumbs instead.
    caller_checkpoints = instance.IsNvCheckpointsSupported() && SchedulerSwitchBeginsWith(checkpoints, '2');
    const bool checkpoints_wanted =
        checkpoints != nullptr && checkpoints[0] != '\0' && checkpoints[0] != '0';
    if (SchedulerSwitchBeginsWith(breadcrumbs, '1') ||
        (checkpoints_wanted && !instance.IsNvCheckpointsSupported())) {
        CreateBreadcrumbs();
    }
    if (allow_recording && !SchedulerSwitchBeginsWith(record_thread, '0')) {
        // The first chunk has to exist before BeginCommandBuffer below, whose Record is deferred
        // as soon as has_recorder is set.
        current_chunk = AcquireChunk();
        recorder_thread = std::jthread{[this](std::stop_token stop) { RecorderThread(stop); }};
        has_recorder = true;
    }
    BeginCommandBuffer();
    priority_thread = std::jthread{[this](std::stop_token stop) { PriorityThread(stop); }};
}

Scheduler::~Scheduler() {
    if (has_recorder) {
        SyncRecording();
        recorder_thread.request_stop();
        { std::scoped_lock lock{chunk_mutex}; }
        recorder_wake.notify_all();
        recorder_thread.join();
    }
    priority_thread.request_stop();
    priority_thread.join();
    // Closures never handed over are destroyed without running.
    for (auto& chunk : full_chunks) {
        chunk->Discard();
    }
    if (current_chunk) {
        current_chunk->Discard();
    }
    DestroyBreadcrumbs();
}

// The recorder looks up current_cmdbuf when it starts on a chunk, not when the closures were
// recorded. Chunks meant for the previous buffer must therefore be replayed before this replaces
// the handle.
void Scheduler::BeginCommandBuffer() {
    current_cmdbuf = command_pool.Commit();
    // Counted in the record sequence as a recorded command; without a
    // recorder thread it runs at once.
    Record(BeginBuffer{});
    // A new command buffer inherits no dynamic state, so the tracked values no longer hold.
    dynamic_state.Invalidate();
}

void Scheduler::AllocateWorkerCommandBuffers() {
    BeginCommandBuffer();
}

std::unique_ptr<RecordChunk> Scheduler::AcquireChunk() {
    std::scoped_lock lock{chunk_mutex};
    if (!free_chunks.empty()) {
        std::unique_ptr<RecordChunk> chunk = std::move(free_chunks.back());
        free_chunks.pop_back();
        return chunk;
    }
    // The arena is written before it is read: zeroing 128 KiB per chunk would
    // cost more than the commands placed in it.
    return std::make_unique_for_overwrite<RecordChunk>();
}

// Needs no lock for full_chunks: the recorder never touches that list, and sees these chunks only
// once KickRecording moves them to queued_chunks.
void Scheduler::RetireCurrentChunk() {
    full_chunks.push_back(std::move(current_chunk));
    current_chunk = AcquireChunk();
}

// The order matters twice. Draining first keeps two threads from recording into one command buffer
// and keeps the commands in sequence; and since the kick inside SyncRecording clears direct_mode,
// the flag can only be set afterwards.
void Scheduler::EnterDirectMode() {
    SyncRecording();
    direct_mode = true;
}

// The handle is good for recording only until the next KickRecording, after which the recorder may
// write to the same buffer. Only the first call in a direct stretch pays for the sync; later ones
// find direct_mode set.
vk::CommandBuffer Scheduler::CommandBuffer() {
    record_sequence.fetch_add(1, std::memory_order_relaxed);
    if (has_recorder && !direct_mode) {
        EnterDirectMode();
        direct_recordings.fetch_add(1, std::memory_order_relaxed);
        TraceDirectRecording(__builtin_return_address(0));
    }
    if (caller_checkpoints) {
        Checkpoint("caller", reinterpret_cast<u64>(__builtin_return_address(0)), 0);
    }
    return current_cmdbuf;
}

bool Scheduler::RecordsDirectly() const {
    return !has_recorder || direct_mode || HostMask::IsSet(HostMask::kDirectRecording);
}

// Returns a pointer that a closure recorded next may read at replay. In direct mode, or for zero
// bytes, that is the caller's own pointer; otherwise it is a copy in the current chunk, which is
// valid until that chunk has been replayed and is reused.
const void* Scheduler::StoreRecordData(const void* data, std::size_t bytes) {
    // The host mask is read once: a bit seen set here must still hold for the
    // Record that takes the pointer, or a deferred closure would keep the
    // caller's own bytes. Direct mode holds until the next command buffer.
    if (has_recorder && !direct_mode && HostMask::IsSet(HostMask::kDirectRecording)) {
        EnterDirectMode();
    }
    if (!has_recorder || direct_mode || bytes == 0) {
        return data;
    }
    ReserveRecordData(bytes + 8);
    // Rounds up to a multiple of 8: with 13 bytes used the copy starts at 16, with 16 used it
    // starts at 16 too.
    const std::size_t offset = (current_chunk->used + 7) & ~std::size_t{7};
    std::byte* const stored = current_chunk->data.data() + offset;
    std::memcpy(stored, data, bytes);
    current_chunk->used = offset + bytes;
    if (!HostMask::IsSet(HostMask::kNoRecordPrefetch)) {
        __builtin_prefetch(stored + bytes + 384, 1);
        __builtin_prefetch(stored + bytes + 448, 1);
    }
    return stored;
}

// Retires the current chunk when the request plus the slack does not fit. With 5000 bytes free, a
// request of 3976 stays (3976 + 1024 = 5000) and one of 3977 starts a new chunk. A request too big
// for an empty chunk trips the assertion, so callers have to split it.
void Scheduler::ReserveRecordData(std::size_t bytes) {
    if (RecordsDirectly()) {
        return;
    }
    ASSERT(bytes + kReserveSlack <= RecordChunk::kSize);
    if (current_chunk->Free() < bytes + kReserveSlack) {
        RetireCurrentChunk();
    }
}

// Unforced, a lone chunk with 20 KiB used stays to gather more commands, and one with 40 KiB goes.
// Once a full chunk is waiting, everything goes, however little the current chunk holds.
void Scheduler::KickRecording(bool force) {
    if (!has_recorder) {
        return;
    }
    direct_mode = false;
    const bool current_has_commands = !current_chunk->Empty();
    bool hand_over;
    if (!force && full_chunks.empty()) {
        hand_over = current_chunk->used >= kKickThreshold && current_has_commands;
    } else {
        hand_over = !full_chunks.empty() || current_has_commands;
    }
    if (!hand_over) {
        return;
    }
    bool recorder_was_waiting;
    {
        std::scoped_lock lock{chunk_mutex};
        // Full chunks were filled before the current one and must be queued ahead of it to keep
        // the recorded order.
        for (auto& chunk : full_chunks) {
            queued_chunks.push_back(std::move(chunk));
        }
        if (current_has_commands) {
            queued_chunks.push_back(std::move(current_chunk));
        }
        published_queue_length.store(queued_chunks.size(), std::memory_order_release);
        // Read under the mutex, this tells whether a wake-up is needed: a recorder that is
        // spinning or replaying will look at the queue again by itself.
        recorder_was_waiting = recorder_waiting;
    }
    full_chunks.clear();
    if (recorder_was_waiting) {
        recorder_wake.notify_one();
    }
    if (current_has_commands) {
        // AcquireChunk locks chunk_mutex itself, hence the call after the locked block.
        current_chunk = AcquireChunk();
    }
}

// Returns when all recorded closures have run. A closure must not call it: replaying stays set
// until its chunk is finished, so the recorder would wait for itself.
void Scheduler::SyncRecording() {
    if (!has_recorder) {
        return;
    }
    const ScopedNs timer{QuarnStats::sync_recording_ns};
    KickRecording(true);
    std::unique_lock lock{chunk_mutex};
    recorder_idle.wait(lock, [this] { return queued_chunks.empty() && !replaying; });
}

void Scheduler::RecorderThread(std::stop_token stop) {
    Common::SetCurrentThreadName("quarn:VkRecorder");
    const std::chrono::nanoseconds budget = RecorderSpinBudget();
    while (true) {
        const auto spin_start = std::chrono::steady_clock::now();
        // Spins on the atomic copy of the queue length, without taking the mutex. The clock and
        // the stop request are checked once per 256 pauses.
        for (u32 pauses = 1; published_queue_length.load(std::memory_order_acquire) == 0;
             ++pauses) {
            _mm_pause();
            if (pauses % 256 == 0 &&
                (stop.stop_requested() ||
                 std::chrono::steady_clock::now() - spin_start >= budget)) {
                break;
            }
        }
        std::unique_ptr<RecordChunk> chunk;
        {
            std::unique_lock lock{chunk_mutex};
            recorder_waiting = true;
            if (!stop.stop_requested()) {
                recorder_wake.wait(lock, [this, &stop] {
                    return !queued_chunks.empty() || stop.stop_requested();
                });
            }
            recorder_waiting = false;
            // Reached with an empty queue only after a stop request, so chunks still queued at
            // that point are replayed before the thread ends.
            if (queued_chunks.empty()) {
                return;
            }
            chunk = std::move(queued_chunks.front());
            queued_chunks.pop_front();
            published_queue_length.store(queued_chunks.size(), std::memory_order_release);
            // Set under the same lock as the removal from the queue; otherwise SyncRecording could
            // see an empty queue while this chunk has yet to run.
            replaying = true;
        }
        const u64 copies_done = host_copies_done.load(std::memory_order_relaxed);
        chunk->Replay(current_cmdbuf);
        // Waiters are woken at most once per chunk, and only if the counter moved during the
        // replay.
        if (host_copies_done.load(std::memory_order_relaxed) != copies_done) {
            host_copies_done.notify_all();
        }
        std::scoped_lock lock{chunk_mutex};
        free_chunks.push_back(std::move(chunk));
        replaying = false;
        if (queued_chunks.empty()) {
            recorder_idle.notify_all();
        }
    }
}

// Counts direct recordings by return address and, on every 2000th call, prints the eight most
// frequent callers and starts the counts afresh.
void Scheduler::TraceDirectRecording(void* caller) {
    static const bool enabled = SchedulerSwitchBeginsWith(std::getenv("QUARN_RECORDER_TRACE"), '1');
    if (!enabled) {
        return;
    }
    static std::mutex trace_mutex;
    static std::map<void*, u64> callers;
    static u64 traced_calls = 0;
    std::scoped_lock lock{trace_mutex};
    ++callers[caller];
    if (++traced_calls % 2000 != 0) {
        return;
    }
    std::vector<std::pair<u64, void*>> sorted;
    sorted.reserve(callers.size());
    for (const auto& [address, count] : callers) {
        sorted.emplace_back(count, address);
    }
    std::sort(sorted.begin(), sorted.end(), std::greater<>{});
    for (std::size_t index = 0; index < std::min<std::size_t>(sorted.size(), 8); ++index) {
        const auto [count, address] = sorted[index];
        Dl_info info{};
        const bool known = dladdr(address, &info) != 0 && info.dli_fname != nullptr;
        // Subtracting the load address gives an offset within the module that stays the same
        // between runs. For an unknown module the base is 0 and the absolute address is printed.
        const auto base = known ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0;
        std::printf("Recorder sync caller: %llu x %s+0x%lx\n",
                    static_cast<unsigned long long>(count), known ? info.dli_fname : "?",
                    static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(address) - base));
    }
    callers.clear();
}

std::string Scheduler::DebugSizes() const {
    std::size_t free_count;
    std::size_t queued_count;
    {
        std::scoped_lock lock{chunk_mutex};
        free_count = free_chunks.size();
        queued_count = queued_chunks.size();
    }
    // full_chunks is read without the lock because it belongs to the recording side, so this
    // should be called from there.
    return fmt::format("{} pending ops, {} full chunks, {} free chunks, {} queued chunks",
                       pending_op_count.load(std::memory_order_relaxed), full_chunks.size(),
                       free_count, queued_count);
}

} // namespace Vulkan
