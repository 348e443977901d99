#pragma once

#include <atomic>
#include <span>

#include "common/types.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

// Shared between the command processor's source files; not for other users.
namespace AmdGpu {

class Rasterizer;

// Host mask bit 38: when the host sets it, an end-of-pipe or release handler
// runs at once instead of queueing behind the draw pipe.
inline constexpr u64 kInOrderNow = u64{1} << 38;
// The host's mask bit that turns off the check for a fence still pending.
inline constexpr u32 kNoPendingFenceCheck = 39;

// Steady-clock nanoseconds of the last graphics submission.
inline std::atomic<s64> g_last_gfx_submit_ns{0};

// QUARN_GFX_WAIT_SUBMIT_DONE_MS, read once (0 when unset or not positive).
long GfxWaitSubmitDoneMs();

// Bit of the host's mask of optimisations it switched off.
bool HostMaskBit(u32 bit);

// The end-of-pipe write and interrupt, performed now.
void SignalEop(const PM4CmdEventWriteEop& packet);

// Handlers queued in order with the draw pipe; the payload is the packet's copy.
void RunEventWriteEop(Rasterizer& rasterizer, const void* payload);
void RunEventWriteEos(Rasterizer& rasterizer, const void* payload);
void RunWriteData(Rasterizer& rasterizer, const void* payload);
void RunDmaData(Rasterizer& rasterizer, const void* payload);
// The copy or fill a DMA_DATA selects, performed now with no drain or wait.
void PerformDma(Rasterizer& rasterizer, const PM4DmaData& packet);
void SignalFlip(Rasterizer& rasterizer, const void* payload);
// A compute release; the payload is the packet followed by the queue's pipe (u32).
void RunComputeReleaseMem(Rasterizer& rasterizer, const void* payload);
// A compute release without a rasterizer: direct stores, then the pipe's interrupt.
void SignalComputeRelease(const PM4CmdReleaseMem& packet, u32 pipe);

// Guest bytes of a WRITE_DATA payload; a count below 2 carries none.
inline u32 WriteDataBytes(const PM4CmdWriteData& packet) {
    return packet.PayloadDwords() * 4;
}


// QUARN_FEWER_DRAINS beginning with '1', read once.
bool FewerDrains();

void ReportShortPacket(std::span<const u32> packet);

// Length in dwords of the packet a header starts, as the compute queues read
// it: a type-3 count of 0x3FFF stands for a one-dword packet.
inline u32 PacketLength(PM4Header header) {
    if (header.Type() == 2) {
        return 1;
    }
    return header.Count() == 0x3FFF ? 1 : header.Count() + 2;
}

// Deepest nesting of indirect buffers, a submitted buffer or ring being depth
// 0. The hardware chains no deeper, and each level runs as a task resumed
// inside its parent's, on the command thread's stack: a buffer that names
// itself must not take the stack with it.
inline constexpr int kMaxIndirectDepth = 2;

// The buffer an INDIRECT_BUFFER packet of a buffer at `depth` names, as guest
// memory that can be read in place; empty otherwise, with an error line unless
// the named buffer is empty. A call that would nest deeper than
// kMaxIndirectDepth is refused the same way.
std::span<const u32> IndirectBufferOf(std::span<const u32> packet, int depth);

// The packet as its layout, when it is long enough to hold it.
template <typename T>
const T* View(std::span<const u32> packet) {
    return packet.size() * sizeof(u32) >= sizeof(T) ? reinterpret_cast<const T*>(packet.data())
                                                    : nullptr;
}

// A task handle destroyed with its owner, so that a parent destroyed while
// suspended takes its child along.
class OwnedTask {
public:
    OwnedTask() = default;
    explicit OwnedTask(Liverpool::Task task) : handle{task.handle} {}
    ~OwnedTask() {
        if (handle) {
            handle.destroy();
        }
    }
    OwnedTask(const OwnedTask&) = delete;
    OwnedTask& operator=(const OwnedTask&) = delete;

    explicit operator bool() const {
        return static_cast<bool>(handle);
    }
    bool Done() const {
        return handle.done();
    }
    void Resume() {
        handle.resume();
    }
    void Reset(Liverpool::Task task = {}) {
        if (handle) {
            handle.destroy();
        }
        handle = task.handle;
    }

private:
    Liverpool::Task::Handle handle;
};


} // namespace AmdGpu
