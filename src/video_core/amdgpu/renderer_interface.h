#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "common/unique_function.h"

namespace Vulkan {
// Records of the draw preparation, defined by the renderer.
struct PreparedDraw;
struct PreparedSubmission;

// The kind of command-processor write in progress on this thread (0 other,
// 1 WriteData, 2 inline, 3 compute, 4 DMA, 5 fence), for the write-fault statistics.
extern thread_local u32 g_gpu_write_site;
} // namespace Vulkan

// What the command processor needs of the renderer behind it. The renderer
// implements these; the command processor reaches it only through them.
namespace AmdGpu {

struct Regs;

// The draw scheduler's timeline and its host-copy signals.
class DrawScheduler {
public:
    virtual ~DrawScheduler() = default;

    // Blocks until every callback handed to SignalAfterHostCopies so far has run.
    virtual void WaitDeferredSignals() = 0;
    // Waits until every host copy issued so far has landed.
    virtual void WaitHostCopies() = 0;
    // Runs the callable once the host copies issued so far have landed.
    virtual void SignalAfterHostCopies(Common::UniqueFunction<void> callable) = 0;
    // Runs the callable on the scheduler's own thread once the timeline reaches the tick.
    virtual void DeferPriorityOperationAt(u64 tick, Common::UniqueFunction<void> callable) = 0;
    // The timeline value the next submission will signal.
    virtual u64 CurrentTick() const = 0;
};

// The buffer cache's readbacks of GPU results into guest memory, and the copy pool.
class ReadbackCache {
public:
    virtual ~ReadbackCache() = default;

    // Readbacks started and not yet landed.
    virtual u32 ReadbacksInFlight() const = 0;
    // Tick that completes the oldest pending readback, when there is one.
    virtual std::optional<u64> OldestReadbackTick() const = 0;
    // Lands every readback that has finished, without waiting.
    virtual void PollReadbacksNow() = 0;
    // Whether the newest pending readback belongs to work not yet submitted.
    virtual bool HasUnsubmittedReadback() const = 0;
    virtual bool IsRangeGpuWritten(VAddr address, u64 size) const = 0;
    // Highest tick of the pending readbacks covering the range (0 when none).
    virtual u64 PendingReadbackTick(VAddr address, u64 size, bool flag) const = 0;
    // The command processor writes this range from the CPU side.
    virtual void NoteCpuWrite(VAddr address, u64 size) = 0;
    // Attaches the job to the newest pending readback and records the fence;
    // false (job not kept) when no readback is pending.
    virtual bool DeferUntilLastReadback(Common::UniqueFunction<void>& job, VAddr fence_address,
                                        u64 fence_value, u32 fence_size) = 0;
    // Fences deferred behind readbacks that have not landed.
    virtual u32 DeferredFenceCount() const = 0;
    // Finds a deferred fence covering the four bytes at the address.
    virtual bool DeferredFenceTick(VAddr address, u64& tick, u32* value) const = 0;
    // Blocks until the readbacks up to the tick and their deferred jobs have landed.
    virtual void LandReadbacks(u64 tick) = 0;
    // Runs the callable once every copy queued to the copy pool so far has finished.
    virtual void AfterCopies(Common::UniqueFunction<void> callable) = 0;
};

// Register state and draws scanned ahead of the command processor.
class DrawPreparation {
public:
    virtual ~DrawPreparation() = default;

    virtual std::shared_ptr<Vulkan::PreparedSubmission> Build(std::span<const u32> dcb) = 0;
    virtual void Enqueue(u64 submission_id,
                         std::shared_ptr<Vulkan::PreparedSubmission> submission) = 0;
    virtual void BeginSubmission(u64 submission_id, const Regs& regs, u64 register_hash) = 0;
    // The next prepared draw of the current submission, or null.
    virtual const Vulkan::PreparedDraw* NextDraw() = 0;
    virtual void EndSubmission() = 0;
};

class Rasterizer;

// A handler queued in order with the draw pipe; gets a copy of the payload.
using InOrderHandler = void (*)(Rasterizer& rasterizer, const void* payload);

// The renderer as the command streams drive it.
class Rasterizer {
public:
    virtual ~Rasterizer() = default;

    virtual void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) = 0;
    virtual void DrawIndirect(bool indexed, VAddr arguments_base, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 vertex_base_register,
                              u16 instance_base_register) = 0;
    // Dispatches from the compute registers of the queue being served.
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(VAddr arguments_base, u32 offset, u32 size) = 0;

    // Queues the handler behind the draw pipe's work and returns true, or
    // drains the pipe, runs it at once on this thread and returns false.
    virtual bool RunInOrder(InOrderHandler handler, const void* payload, u32 payload_bytes,
                            u64 host_mask_bits) = 0;
    // On the GPU command thread, waits until the draw pipe has consumed everything queued.
    virtual void DrainDrawPipe(u32 reason, u32 line, std::string_view site) = 0;
    virtual void OnSubmit() = 0;
    // Drains the draw pipe and submits the recorded work; returns the tick
    // that submission signals.
    virtual u64 Flush() = 0;
    // Drains the pipe, submits and waits until the GPU has finished.
    virtual void Finish() = 0;
    virtual void RetireSubmission() = 0;
    // A guest range that queued draw-pipe work will write.
    virtual void NotePendingGpuWrite(VAddr address, u64 size) = 0;

    virtual void ProcessDownloadImages() = 0;
    // Starts downloads of the registered end-of-pipe readbacks; true when any started.
    virtual bool ReadBackEopResults() = 0;
    virtual u32 ReadDataFromGds(u32 gds_offset) = 0;
    virtual void FillBuffer(VAddr address, u32 bytes, u32 value, bool is_gds) = 0;
    virtual void CopyBuffer(VAddr destination, VAddr source, u32 bytes, bool destination_is_gds,
                            bool source_is_gds) = 0;

    virtual bool DebugMarkersEnabled() const = 0;
    virtual void ScopeMarkerBegin(std::string_view label, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    // Runs `body` inside a host debug region named by `format` applied to
    // `args`. With host markers off the label is never formatted.
    template <typename F>
    void ScopeMarker(fmt::string_view format, fmt::format_args args, F&& body) {
        if (!DebugMarkersEnabled()) {
            body();
            return;
        }
        {
            // Vulkan copies the label, so the text need not outlive the begin.
            const std::string label = fmt::vformat(format, args);
            ScopeMarkerBegin(label, false);
        }
        body();
        ScopeMarkerEnd(false);
    }
    virtual void ScopedMarkerInsertColor(std::string_view label, u32 color, bool from_guest) = 0;

    // The draw pipe: whether it exists, its positions (both only grow), and
    // whether the caller is its thread.
    virtual bool UseDrawPipe() const = 0;
    virtual u64 DrawPipeWritePosition() const = 0;
    virtual u64 DrawPipeReadPosition() const = 0;
    virtual bool OnDrawPipeThread() const = 0;

    // Null when draws are not prepared ahead.
    virtual DrawPreparation* Preparation() = 0;
    virtual DrawScheduler& Scheduler() = 0;
    virtual ReadbackCache& Readbacks() = 0;
    // Readbacks().ReadbacksInFlight(), which the packet loops ask before
    // every packet: a renderer that knows its cache answers in one call.
    virtual u32 ReadbacksInFlight() {
        return Readbacks().ReadbacksInFlight();
    }
};

// The video-out port's sixteen buffer labels, which the graphics stream waits on.
class VideoOutLabels {
public:
    virtual ~VideoOutLabels() = default;

    // Addresses of the first and the sixteenth label.
    virtual VAddr FirstLabelAddress() const = 0;
    virtual VAddr LastLabelAddress() const = 0;
    // Blocks under the port's label lock until the test passes, testing again
    // whenever the port's label condition is notified.
    virtual void WaitLabels(const std::function<bool()>& passed) = 0;
};

} // namespace AmdGpu
