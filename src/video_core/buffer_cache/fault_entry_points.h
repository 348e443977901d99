#pragma once

#include "common/types.h"

namespace VideoCore {

// What the guest fault handler asks of the rasterizer, which owns the caches
// and brings them up to date when the CPU touches watched guest memory. Every
// call runs on the faulting thread.
class FaultEntryPoints {
public:
    virtual ~FaultEntryPoints() = default;

    // True on the GPU command thread, the draw pipe's recording thread and a
    // pipeline capture run for the GPU thread. Asked only on threads that
    // prepared their thread-local variables (Common::PrepareThreadLocals),
    // as each of those does when it starts: any other is no GPU-side thread.
    virtual bool IsGpuSideThread() const = 0;
    // Whether the range is mapped for the GPU.
    virtual bool IsMapped(u64 addr, u64 size) = 0;
    // A CPU write to a write-watched page; false when the GPU has not mapped it.
    virtual bool OnWriteFault(u64 addr, bool gpu_side) = 0;
    // A CPU access to a read-watched range; false when the GPU has not mapped it.
    virtual bool ReadMemory(u64 addr, u64 size, bool gpu_side) = 0;
    // The thread keeps faulting on the page: release it whatever it holds.
    virtual void ReleaseStuckPage(u64 page, bool is_write, bool gpu_side) = 0;
};

} // namespace VideoCore
