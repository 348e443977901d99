#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <pthread.h>

#include "common/slot_vector.h"
#include "common/types.h"
#include "common/unique_function.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/renderer_interface.h"

namespace AmdGpu {

// Advances a command buffer by `dwords`. When fewer remain the packet runs past
// the end of its buffer: an error line, and an empty span that ends the stream.
std::span<const u32> NextPacket(std::span<const u32> buffer, std::size_t dwords);

// Called on the precompile scanner's thread with a queue's compute registers at
// the first dispatch of a program; the renderer installs one that starts
// compiling the program in its pipeline cache, so that the dispatch finds it ready.
using ComputePrecompileHook = std::function<void(const ComputeProgram&)>;

// The command processor of the emulated GPU: the register file, the graphics
// ring (queue 0) and 56 compute rings, and the GPU command thread that runs the
// queued command buffers as coroutine tasks and the work other threads send it.
class Liverpool {
public:
    static constexpr u32 kNumQueues = 57;
    static constexpr u32 kNumComputeRegisters = 80;
    static constexpr u32 kComputeShOffset = 0x200;
    static constexpr u32 kComputeRingSlots = 2048;
    static constexpr u32 kConstantRamBytes = 48 * 1024;
    static constexpr u64 kCopyBufferBytes = 0x200000;
    static constexpr u64 kNoSubmission = ~u64{0};

    // A packet interpreter: created suspended, resumed only by the GPU command
    // thread, suspended at waits, destroyed by whoever resumed it once finished.
    struct Task {
        struct promise_type {
            Task get_return_object() {
                return Task{std::coroutine_handle<promise_type>::from_promise(*this)};
            }
            std::suspend_always initial_suspend() noexcept {
                return {};
            }
            std::suspend_always final_suspend() noexcept {
                return {};
            }
            void return_void() {}
            void unhandled_exception();
        };
        using Handle = std::coroutine_handle<promise_type>;

        Handle handle;
    };

    // A decoded fence, label or small WRITE_DATA value that the draw pipe has
    // not written yet; waits on the GPU command thread look here first.
    struct PendingFence {
        u64 addr;
        u64 value;
        u32 size;
        u64 pipe_position;
    };

    struct ConstantEngine {
        alignas(16) static std::array<u8, kConstantRamBytes> constants_heap;
    };

    struct GpuQueue {
        std::mutex queue_mutex;
        std::atomic<u32> dcb_copy_used{0};
        std::atomic<u32> ccb_copy_used{0};
        std::vector<u32> dcb_copy;
        std::vector<u32> ccb_copy;
        std::deque<Task::Handle> tasks;
        ComputeProgram compute_registers{};
    };

    // One mapped compute ring; its slot index + 1 is the virtual queue id.
    struct AscQueueInfo {
        // The longest packet a header can describe (a count of 0x3FFE).
        static constexpr u32 kMaxPacketDwords = 16385;

        VAddr map_base_addr = 0;
        VAddr read_addr = 0;
        u32 ring_size_dw = 0;
        u32 pipe_id = 0;
        // A packet split across submissions waits here for its remaining dwords.
        // Grows to the length of the packet it holds, never past kMaxPacketDwords.
        std::vector<u32> carry_packet;
        u32 carry_dwords = 0;
    };

    Liverpool();
    ~Liverpool();

    Liverpool(const Liverpool&) = delete;
    Liverpool& operator=(const Liverpool&) = delete;

    // Queues a draw command buffer and its constant-engine buffer on the graphics ring.
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb);
    // The game's submit-done: closes the batch at the end of the next pass.
    void SubmitDone();
    // Queues the new part of compute ring `vqid` (1 to 56) on that queue.
    void SubmitAsc(u32 vqid, std::span<const u32> acb);
    bool IsGpuIdle() const;

    // Installs the precompile hook and starts the scanner thread, or with an
    // empty hook clears it and joins the thread. QUARN_COMPUTE_PRECOMPILE
    // beginning with '0' ignores installations. The hook must not call this.
    void SetComputePrecompileHook(ComputePrecompileHook hook);
    // Queues a copy of a submitted buffer of queue `queue_index` (0 graphics,
    // 1 to 56 compute) for the scanner, while a hook is installed.
    void ScanForPrecompile(u32 queue_index, std::span<const u32> buffer);

    void ReserveCopyBufferSpace();
    std::pair<std::span<const u32>, std::span<const u32>> CopyCmdBuffers(
        std::span<const u32> dcb, std::span<const u32> ccb);

    // Hands work to the GPU command thread; with `wait`, returns once it has
    // run. Called on the command thread itself, the work runs at once.
    template <bool wait = false, typename F>
    void SendCommand(F&& function) {
        if constexpr (wait) {
            SendAndWait(Common::UniqueFunction<void>{std::forward<F>(function)}, false);
        } else {
            Enqueue(Common::UniqueFunction<void>{std::forward<F>(function)}, false);
        }
    }
    // As the blocking SendCommand; with WaitServicesFaults on, the work goes
    // to the fault queue that waiting threads may service themselves.
    template <typename F>
    void SendFaultCommand(F&& function) {
        SendAndWait(Common::UniqueFunction<void>{std::forward<F>(function)}, true);
    }
    // QUARN_WAIT_SERVICES_FAULTS beginning with '1', read once.
    static bool WaitServicesFaults();

    // Runs the work other threads sent; the packet loops call it before every packet.
    void ProcessCommands();
    // Lets a waiting thread run the queued fault commands itself.
    bool ServiceQueuedCommands();

    // The register effect of one type-3 packet, folded into the hash. The
    // packet holds its header and count + 1 body dwords; a shorter span, or a
    // packet with no register effect, changes nothing. Touches only its arguments.
    static void ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet, u64& hash,
                                            RegDirty* dirty);
    // The same register effect, for a caller that has the hash already.
    static void ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet,
                                            RegDirty* dirty);
    static u64 HashRegisterPacket(u64 hash, const u32* dwords, u32 count);

    // Pending fences (decoded writes the draw pipe has not performed yet).
    void NotePendingWrite(VAddr address, u64 value, u32 bytes);
    void NotePendingFences(const PM4CmdEventWriteEop& packet);
    void NotePendingFences(const PM4CmdEventWriteEos& packet);
    bool PendingFenceValue(u64 address, u32& value) const;
    // True when a wait on a deferred fence counts as met.
    bool LandDeferredFenceFor(const PM4CmdWaitRegMem& wait, const Regs& regs);

    // Process-wide count of the game's submit-done calls.
    static inline std::atomic<u64> submit_done_gen{0};

    Regs register_file{};
    std::array<CbDbExtent, Regs::kNumColorBuffers> color_target_extents{};
    CbDbExtent depth_target_extent{};
    RegDirty register_dirty{};
    std::deque<PendingFence> pending_fences;
    u64 register_hash = 0;

    u64 next_submission_id = 0;
    std::mutex submission_order_mutex;

    std::mutex submit_done_records_mutex;
    std::deque<std::pair<u64, std::chrono::steady_clock::time_point>> submit_done_records;

    Common::SlotVector<AscQueueInfo> compute_rings;
    std::vector<u32> free_compute_queue_ids;
    std::bitset<kNumQueues> compute_queue_ids_in_use;

    std::atomic<u64> graphics_submissions_accepted{0};
    std::atomic<u64> graphics_submissions_finished{0};

    std::array<GpuQueue, kNumQueues> queues;
    // Raised under wake_mutex by the submit paths; the command thread reads it between tasks.
    std::atomic<u32> served_queue_count{1};

    u64 indirect_base_address = 0;
    u32 render_backend_count = 8;
    u64 occlusion_counter = 0;
    u32 constant_engine_counter = 0;
    u32 draw_engine_counter = 0;

    // Both are read by the command thread at any time: set them on it (SendCommand).
    Rasterizer* attached_rasterizer = nullptr;
    VideoOutLabels* video_out_port = nullptr;
    bool guest_markers_enabled = false;

    std::atomic<u32> pending_task_count{0};
    std::atomic<bool> idle_flag{true};
    std::atomic<u32> pending_command_count{0};
    std::atomic<bool> submit_done_pending{false};

    std::mutex wake_mutex;
    std::condition_variable_any wake_cv;
    // Set when a pending readback has finished (QUARN_READBACK_WAKE); guarded by wake_mutex.
    bool readback_woken = false;

    std::deque<Common::UniqueFunction<void>> commands;
    std::deque<Common::UniqueFunction<void>> fault_commands;
    std::atomic<u32> pending_fault_command_count{0};
    u32 running_command_depth = 0; // guarded by wake_mutex

    std::atomic<pthread_t> command_thread_handle{};
    std::atomic<u32> command_thread_id{0};
    int serving_queue = -1;
    // Packets the command thread has finished; a round of the queues that
    // adds none found every task waiting.
    u64 packets_done = 0;

protected:
    // Queues a task on a queue and wakes the command thread; for the submit paths.
    void PushTask(u32 queue, Task task);

private:
    Task ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, u64 submission_id);
    // `depth` counts the indirect buffers above the stream: 0 for a submitted one.
    Task ProcessCeUpdate(std::span<const u32> ccb, int depth = 0);
    // A compute ring's new dwords (moves the ring's read pointer) or, with
    // `is_indirect`, a buffer called from one; `slot` is the ring's slot index.
    template <bool is_indirect>
    Task ProcessCompute(std::span<const u32> acb, u32 slot, int depth = 0);
    AscQueueInfo* ComputeRing(u32 slot);

    void Process(std::stop_token stop);
    void ProcessLoop(std::stop_token stop);
    void PollReadbacks(std::unique_lock<std::mutex>& lock, std::stop_token stop);
    void ResumeQueues(std::stop_token stop);
    void EndBatch();

    void Enqueue(Common::UniqueFunction<void> command, bool fault);
    void SendAndWait(Common::UniqueFunction<void> command, bool fault);
    void RunCommand(Common::UniqueFunction<void>& command);
    bool OnCommandThread() const;

    // Parts of the graphics stream, on the GPU command thread.
    bool DrainsBefore(PM4ItOpcode opcode) const;
    void ApplyExtentHints(std::span<const u32> packet, std::span<const u32> rest);
    void HandleNop(std::span<const u32> packet);
    void HandleWriteData(std::span<const u32> packet);
    void HandleEventWrite(std::span<const u32> packet);
    void HandleDmaData(std::span<const u32> packet);
    bool TryMemSemaphore(std::span<const u32> packet);
    bool WaitLabelOnVideoOut(const PM4CmdWaitRegMem& wait);
    bool PendingWriteSatisfies(const PM4CmdWaitRegMem& wait) const;
    u32 PollValue(const PM4CmdWaitRegMem& wait) const;
    ComputeProgram& CurrentComputeRegisters();

    bool HasUnconsumedDrawPipeWork() const;

    // The precompile scanner, on its own thread.
    void PrecompileScanner(std::stop_token stop);
    void ScanPackets(u32 queue_index, std::span<const u32> buffer, int depth);
    void ScanIndirectBuffer(u32 queue_index, std::span<const u32> packet, int depth);
    void OfferProgram(const ComputeProgram& registers);

    std::mutex precompile_hook_mutex;
    ComputePrecompileHook precompile_hook; // guarded by precompile_hook_mutex
    // Written under precompile_hook_mutex; the submit paths read it without.
    std::atomic<bool> has_precompile_hook{false};
    std::mutex precompile_mutex;
    std::condition_variable_any precompile_cv;
    std::deque<std::pair<u32, std::vector<u32>>> precompile_queue; // guarded by precompile_mutex
    // Touched by the scanner thread only: each queue's compute registers as the
    // scanned buffers leave them, and the programs already handed to the hook.
    std::array<ComputeProgram, kNumQueues> precompile_regs{};
    std::unordered_set<u64> precompiled_programs;
    std::jthread precompile_thread;

    std::jthread command_thread;
};

} // namespace AmdGpu
