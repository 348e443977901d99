#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

// Optimisations the game host switched off; the host may change them at any
// time, so they are read with an atomic load.
extern "C" std::uint64_t runtime_disabled_optimizations;

namespace Vulkan {

class Instance;

namespace HostMask {
// Refresh the timeline on every pending-operation check.
inline constexpr u64 kRefreshEveryPop = 1ULL << 3;
// Record nothing for the recorder thread: every closure runs at once.
inline constexpr u64 kDirectRecording = 1ULL << 4;
// No prefetch of the chunk space a command is placed into next.
inline constexpr u64 kNoRecordPrefetch = 1ULL << 32;
// Waits for host-copy signals return at once.
inline constexpr u64 kNoDeferredSignalWait = 1ULL << 49;

inline bool IsSet(u64 bit) {
    return (std::atomic_ref<std::uint64_t>{runtime_disabled_optimizations}.load(
                std::memory_order_relaxed) &
            bit) != 0;
}
} // namespace HostMask

// What a caller adds to one submission. The scheduler appends its own
// timeline signal, so a caller adds at most 3 signals; the first wait waits
// at the all-commands stage and the second at colour-attachment output, so a
// caller adds at most 2 waits.
struct SubmitInfo {
    std::array<vk::Semaphore, 4> wait_semas{};
    std::array<u64, 4> wait_ticks{};
    std::array<vk::Semaphore, 4> signal_semas{};
    std::array<u64, 4> signal_ticks{};
    vk::Fence fence{};
    u32 num_wait_semas = 0;
    u32 num_signal_semas = 0;

    static constexpr u32 kMaxCallerWaits = 2;
    static constexpr u32 kMaxCallerSignals = 3;

    void AddWait(vk::Semaphore semaphore, u64 tick = 1) {
        ASSERT(num_wait_semas < kMaxCallerWaits);
        wait_semas[num_wait_semas] = semaphore;
        wait_ticks[num_wait_semas++] = tick;
    }
    void AddSignal(vk::Semaphore semaphore, u64 tick = 1) {
        ASSERT(num_signal_semas < kMaxCallerSignals);
        signal_semas[num_signal_semas] = semaphore;
        signal_ticks[num_signal_semas++] = tick;
    }
};

// One rendering pass. Compared bytewise, so every byte is set: construct it
// value-initialised (RenderState state{}) before filling it.
struct RenderState {
    struct ColorAttachment {
        vk::ImageView image_view{};
        vk::ImageLayout image_layout{};
        vk::ClearColorValue clear_value{};
        // Non-zero: cleared when the pass begins; zero: loaded.
        u32 clear{};
    };
    std::array<ColorAttachment, 8> color_attachments{};
    // Used for both the depth and the stencil aspect.
    vk::ImageView depth_image_view{};
    vk::ImageLayout depth_layout{};
    float depth_clear{};
    u32 stencil_clear{};
    std::array<u32, 2> reserved{};
    u8 has_depth{};
    u8 depth_load_op{};
    u8 has_stencil{};
    u8 stencil_load_op{};
    u16 width{};
    u16 height{};
    u16 num_layers{};
    u16 num_color_attachments{};

    bool operator==(const RenderState& other) const;
};
static_assert(sizeof(RenderState::ColorAttachment) == 32);
static_assert(sizeof(RenderState) == 296, "RenderState must have no padding");

// The stages at which a pass must wait for the previous pass's writes to
// the attachments both share; none when they share none.
vk::PipelineStageFlags2 SharedAttachmentStages(const RenderState& previous,
                                               const RenderState& next);

// One arena of recorded closures, replayed in order by the recorder thread.
class RecordChunk {
public:
    static constexpr std::size_t kSize = 128 * 1024;

    class Command {
    public:
        virtual ~Command() = default;
        virtual void Execute(vk::CommandBuffer cmdbuf) = 0;

        Command* next = nullptr;
    };

    template <typename F>
    class TypedCommand final : public Command {
    public:
        explicit TypedCommand(F&& command_) : command{std::move(command_)} {}
        explicit TypedCommand(const F& command_) : command{command_} {}
        void Execute(vk::CommandBuffer cmdbuf) override {
            command(cmdbuf);
        }

    private:
        F command;
    };

    template <typename F>
    static constexpr std::size_t kAlignment = std::max<std::size_t>(alignof(TypedCommand<F>), 8);

    // The offset a command of this type would take, or kSize when it does
    // not fit in the rest of the chunk.
    template <typename F>
    std::size_t PlacementOffset() const {
        constexpr std::size_t align = kAlignment<F>;
        const std::size_t offset = (used + align - 1) & ~(align - 1);
        if (offset + sizeof(TypedCommand<F>) > kSize) {
            return kSize;
        }
        return offset;
    }

    template <typename F, typename G>
    void Place(std::size_t offset, G&& command) {
        Command* const placed = new (data.data() + offset) TypedCommand<F>(std::forward<G>(command));
        if (last != nullptr) {
            last->next = placed;
        } else {
            first = placed;
        }
        last = placed;
        used = offset + sizeof(TypedCommand<F>);
    }

    // Executes and destroys every command, then empties the chunk.
    void Replay(vk::CommandBuffer cmdbuf);
    // Destroys every command without executing it.
    void Discard();

    bool Empty() const {
        return first == nullptr;
    }
    std::size_t Free() const {
        return kSize - used;
    }

    alignas(64) std::array<std::byte, kSize> data;
    u64 used = 0;
    Command* first = nullptr;
    Command* last = nullptr;
};

// The one object through which work for the graphics queue is recorded and
// submitted. Closures are stored in record chunks that the recorder thread
// replays into the current command buffer, or run at once where no recorder
// runs or the caller writes the command buffer directly.
class Scheduler {
public:
    explicit Scheduler(const Instance& instance, bool allow_recording = false);
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    template <typename F>
    void Record(F&& command) {
        record_sequence.fetch_add(1, std::memory_order_relaxed);
        if (!has_recorder || direct_mode) {
            command(current_cmdbuf);
            return;
        }
        if (HostMask::IsSet(HostMask::kDirectRecording)) {
            EnterDirectMode();
            command(current_cmdbuf);
            return;
        }
        using Closure = std::decay_t<F>;
        std::size_t offset = current_chunk->PlacementOffset<Closure>();
        if (offset == RecordChunk::kSize) {
            RetireCurrentChunk();
            offset = current_chunk->PlacementOffset<Closure>();
            ASSERT(offset != RecordChunk::kSize);
        }
        current_chunk->Place<Closure>(offset, std::forward<F>(command));
        if (!HostMask::IsSet(HostMask::kNoRecordPrefetch)) {
            const auto end = reinterpret_cast<std::uintptr_t>(current_chunk->data.data()) +
                             current_chunk->used;
            __builtin_prefetch(reinterpret_cast<const void*>(end + 384), 1);
            __builtin_prefetch(reinterpret_cast<const void*>(end + 448), 1);
        }
    }

    // Records a host-side copy whose completion WaitHostCopies tracks. The
    // copy runs on the recorder thread in recording order; a thread waiting
    // for host copies is woken once per replayed chunk, not once per copy.
    template <typename F>
    void RecordHostCopy(F&& copy) {
        const u64 sequence = host_copies_recorded.fetch_add(1, std::memory_order_relaxed) + 1;
        Record([copy = std::forward<F>(copy), sequence,
                done = &host_copies_done](vk::CommandBuffer) mutable {
            copy();
            done->store(sequence, std::memory_order_release);
        });
        if (RecordsDirectly()) {
            host_copies_done.notify_all();
        }
    }

    // The current command buffer for direct writing until the next kick;
    // drains the recorder thread first.
    vk::CommandBuffer CommandBuffer();

    // Makes sure the current chunk has room for bytes plus 1024.
    void ReserveRecordData(std::size_t bytes);

    // Whether the next Record runs its closure at once.
    bool RecordsDirectly() const;

    // Where a command recorded next finds an array of bytes: the caller's
    // own when recording is direct, else a copy at the current chunk's next
    // 8-aligned position, which the command recorded right after shares its
    // chunk with (bytes plus 8 must fit ReserveRecordData).
    const void* StoreRecordData(const void* data, std::size_t bytes);

    // Hands finished chunks to the recorder thread.
    void KickRecording(bool force = false);

    // Kicks and waits until the recorder thread has replayed everything.
    void SyncRecording();

    // Begins a fresh command buffer.
    void AllocateWorkerCommandBuffers();

    // Counts direct-mode entries by caller (QUARN_RECORDER_TRACE=1).
    static void TraceDirectRecording(void* caller);

    std::string DebugSizes() const;

    // Submission (the caller's record gets the timeline signal appended).
    void Flush(SubmitInfo& info);
    void Flush();
    void Finish(std::source_location location = std::source_location::current());
    void Wait(u64 tick, std::source_location location = std::source_location::current(),
              u64 extra_submit_ns = 0);
    void WaitSubmitted(std::source_location location = std::source_location::current());

    // Runs the operation once the GPU has passed the tick being recorded now.
    void DeferOperation(Common::UniqueFunction<void>&& operation);
    // Runs the operation on the priority thread once the GPU reaches tick.
    void DeferPriorityOperationAt(u64 tick, Common::UniqueFunction<void>&& operation);
    void PopPendingOperations();

    void SignalAfterHostCopies(std::function<void()> function);
    void WaitHostCopies();
    void WaitDeferredSignals();

    // Rendering passes.
    void BeginRendering(const RenderState& new_state);
    void EndRendering();
    bool IsRendering() const {
        return is_rendering;
    }
    // The state the open pass was begun with (meaningful while IsRendering).
    const RenderState& CurrentRenderState() const {
        return render_state;
    }

    // Device-loss diagnostics.
    void Checkpoint(const char* operation, u64 first, u64 second);
    void WriteBreadcrumb(u64 value);
    void ReportCheckpoints() const;
    bool HasBreadcrumbs() const {
        return breadcrumb_mapped != nullptr;
    }
    u32 BreadcrumbWord() const;

    // What a queue submission's result leads to: a lost device is reported
    // and any other failure ends the process, since its tick never comes.
    void HandleSubmitResult(vk::Result result) const;

    void SetSubmitHook(Common::UniqueFunction<void, SubmitInfo&>&& hook) {
        submit_hook = std::move(hook);
    }

    // Ends every submission with a barrier from all memory writes to host
    // reads, so that the CPU may read what the GPU wrote into mapped memory
    // once the submission's tick completes.
    void SetHostReadBarrier(bool on) {
        host_read_barrier = on;
    }
    bool HasHostReadBarrier() const {
        return host_read_barrier;
    }

    const Instance& GetInstance() const {
        return instance;
    }
    Semaphore* GetMasterSemaphore() {
        return &master_semaphore;
    }
    const Semaphore* GetMasterSemaphore() const {
        return &master_semaphore;
    }
    // The tick of the command buffer being recorded.
    u64 CurrentTick() const {
        return master_semaphore.NextTick();
    }
    bool IsFree(u64 tick) {
        if (master_semaphore.IsComplete(tick)) {
            return true;
        }
        master_semaphore.Refresh();
        return master_semaphore.IsComplete(tick);
    }
    DynamicState& GetDynamicState() {
        return dynamic_state;
    }
    u64 RecordSequence() const {
        return record_sequence.load(std::memory_order_relaxed);
    }
    bool HasRecorder() const {
        return has_recorder;
    }
    bool IsDirectMode() const {
        return direct_mode;
    }
    u32 PendingOperationCount() const {
        return pending_op_count.load(std::memory_order_acquire);
    }
    u64 HostCopiesDone() const {
        return host_copies_done.load(std::memory_order_acquire);
    }
    // How many times WaitHostCopies found copies still to wait for.
    u64 HostCopyWaitCount() const {
        return host_copy_wait_count.load(std::memory_order_acquire);
    }
    u64 DeferredSignalsDone() const {
        return deferred_signals_done->load(std::memory_order_acquire);
    }

    // Held around every submission of every scheduler, and by whoever else
    // uses the graphics queue.
    static std::mutex submit_mutex;
    // Command buffers switched to direct mode.
    static std::atomic<u64> direct_recordings;

private:
    struct TimedOperation {
        Common::UniqueFunction<void> operation;
        u64 tick;
    };

    void SubmitExecution(SubmitInfo& info);
    void QueueSubmit(const SubmitInfo& info);
    void BeginCommandBuffer();
    void EnterDirectMode();
    void RetireCurrentChunk();
    std::unique_ptr<RecordChunk> AcquireChunk();
    void RecorderThread(std::stop_token stop);
    void PriorityThread(std::stop_token stop);
    void CreateBreadcrumbs();
    void DestroyBreadcrumbs();

    mutable std::atomic<bool> checkpoints_reported{false};
    bool breadcrumb_registered = false;
    const Instance& instance;
    Semaphore master_semaphore;
    CommandPool command_pool;
    DynamicState dynamic_state;
    Common::UniqueFunction<void, SubmitInfo&> submit_hook;
    vk::CommandBuffer current_cmdbuf;

    std::deque<TimedOperation> pending_ops;
    std::recursive_mutex pending_mutex;
    u32 pending_refresh_counter = 0;
    std::atomic<u32> pending_op_count{0};

    std::deque<TimedOperation> priority_ops;
    std::mutex priority_mutex;
    std::condition_variable_any priority_cv;
    std::jthread priority_thread;

    RenderState render_state{};
    bool is_rendering = false;
    bool render_state_valid = false;

    std::unique_ptr<RecordChunk> current_chunk;
    std::vector<std::unique_ptr<RecordChunk>> full_chunks;
    // Guards the queued and free chunks and the recorder's two flags.
    mutable std::mutex chunk_mutex;
    // A plain condition variable: the `_any` kind holds a mutex of its own
    // while it notifies, which the woken recorder then has to wait for too.
    // The destructor wakes it for the stop.
    std::condition_variable recorder_wake;
    std::condition_variable recorder_idle;
    std::deque<std::unique_ptr<RecordChunk>> queued_chunks;
    std::vector<std::unique_ptr<RecordChunk>> free_chunks;
    bool replaying = false;
    // The queue length the spinning recorder watches without the lock.
    std::atomic<u64> published_queue_length{0};
    bool recorder_waiting = false;
    bool direct_mode = false;
    bool caller_checkpoints = false;

    vk::Buffer breadcrumb_buffer;
    vk::DeviceMemory breadcrumb_memory;
    volatile u32* breadcrumb_mapped = nullptr;
    u64 pending_breadcrumb = 0;

    std::atomic<u64> host_copies_recorded{0};
    // Stored by the recorder thread after each copy it runs: on a line of its
    // own, so that the recording thread counting the next copy does not have
    // to take the line back every time.
    alignas(64) std::atomic<u64> host_copies_done{0};
    alignas(64) std::atomic<u64> host_copy_wait_count{0};
    std::atomic<u64> deferred_signals_requested{0};
    std::shared_ptr<std::atomic<u64>> deferred_signals_done =
        std::make_shared<std::atomic<u64>>(0);

    bool has_recorder = false;
    bool host_read_barrier = false;
    std::atomic<u64> record_sequence{0};
    bool is_draw_scheduler = false;
    std::jthread recorder_thread;
};

} // namespace Vulkan
