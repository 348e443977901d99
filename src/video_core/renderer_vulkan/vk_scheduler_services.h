#pragma once

#include <functional>

#include "common/types.h"

// What the scheduler uses of subsystems built on top of it. Each later
// subsystem installs its part when the runtime loads; until then the
// scheduler behaves as when that service has nothing to do.

namespace Vulkan {

class Scheduler;

// The dynamic state last set on a command buffer. The rasterizer keeps its
// cached values here; the scheduler only marks every group dirty whenever a
// new command buffer begins.
struct DynamicState {
    // Low 26 bits: groups of dynamic state that must be set again.
    u32 dirty_state = 0;

    static constexpr u32 kAllGroupsDirty = (1u << 26) - 1;

    void Invalidate() {
        dirty_state = kAllGroupsDirty;
    }
};

// The copy pool that guest-memory copies go through (the buffer cache's).
class HostCopyPool {
public:
    virtual ~HostCopyPool() = default;
    // Hands the calling thread's batch of copies to the pool.
    virtual void FlushBatch() = 0;
    // True when the calling thread's batch is empty and nothing is queued.
    virtual bool Idle() = 0;
    // Flushes the batch, then runs the callback once every copy queued so far
    // has finished (on the calling thread at once when none is pending).
    virtual void AfterCopies(std::function<void()> callback) = 0;
    // Flushes the batch and waits for every queued copy.
    virtual void WaitAsync() = 0;
};

// Installs the copy pool; null restores the behaviour of an idle pool.
void InstallHostCopyPool(HostCopyPool* pool);
HostCopyPool* InstalledHostCopyPool();

// The GPU timestamp profiler, when profiling is on.
class TimestampProfiler {
public:
    virtual ~TimestampProfiler() = default;
    // The scheduler whose command buffers the profiler writes into.
    virtual const Scheduler* ProfiledScheduler() const = 0;
    // Whether a label text is stored under the key.
    virtual bool HasLabel(u64 key) const = 0;
    // Stores the label text under the key unless the key is already known.
    virtual void AddLabel(u64 key, const char* text) = 0;
    // The key last passed to WriteTimestamp; 0 before the first.
    virtual u64 LastWrittenKey() const = 0;
    // Records a timestamp with that label into the profiled scheduler.
    virtual void WriteTimestamp(u64 key) = 0;
};

// Null when profiling is off.
void InstallTimestampProfiler(TimestampProfiler* profiler);
TimestampProfiler* InstalledTimestampProfiler();

} // namespace Vulkan
