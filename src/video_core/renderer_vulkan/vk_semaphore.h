#pragma once

#include <atomic>
#include <stop_token>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

// The timeline of one scheduler. Every submission signals the next tick; a
// resource used by a command buffer may be reused once the known complete
// tick has reached that command buffer's tick.
class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    vk::Semaphore Handle() const {
        return *handle;
    }

    // The highest value the device has been seen to reach; never decreases.
    u64 KnownTick() const {
        return known_complete_tick.load(std::memory_order_acquire);
    }

    // The tick of the command buffer being recorded, which the next
    // submission signals.
    u64 NextTick() const {
        return next_tick.load(std::memory_order_acquire);
    }

    // Claims the next tick for a submission; returns the claimed tick.
    u64 ClaimTick() {
        return next_tick.fetch_add(1, std::memory_order_acq_rel);
    }

    bool IsComplete(u64 tick) const {
        return KnownTick() >= tick;
    }

    // Reads the counter from the device and raises the known complete tick.
    void Refresh();

    // True when the tick completed within the time-out.
    bool WaitFor(u64 tick, u64 timeout_ns);

    // Returns once the tick is complete; reports a GPU that stops making
    // progress but never gives up.
    void Wait(u64 tick);

    // As Wait, but returns false without waiting further once stop is
    // requested, so that a thread waiting for a tick that may never be
    // submitted can still be joined.
    bool Wait(u64 tick, std::stop_token stop);

private:
    vk::Result WaitOnDevice(u64 tick, u64 timeout_ns) const;
    void DumpIfLost(vk::Result result) const;
    void ReportSlowWait(u32 seconds, u64 tick);

    const Instance& instance;
    vk::UniqueSemaphore handle;
    std::atomic<u64> known_complete_tick{0};
    std::atomic<u64> next_tick{1};
};

} // namespace Vulkan
