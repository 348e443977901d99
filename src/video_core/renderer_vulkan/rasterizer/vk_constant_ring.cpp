/*
 * Tracks how much of a ring buffer the GPU has finished with, so that the space can be used again.
 * Stamp remembers the latest position with its tick and queues that pair through Push once a later
 * tick is seen. Retire, on the other thread, asks the timeline how far the GPU is and moves
 * `retired` over the completed pairs. The two threads meet in `stamps`, whose counters keep
 * growing and are masked on access.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"

#include <chrono>
#include <cstdlib>

#include "common/assert.h"
#include "common/quarn_stats.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace Vulkan {

namespace {

constexpr s64 kRefreshIntervalNs = 20'000;

bool OnUnlessZero(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || value[0] != '0';
}

} // namespace

ConstantRing::ConstantRing(const Instance& instance, Scheduler& scheduler_)
    : scheduler{scheduler_},
      buffer{std::make_unique<VideoCore::Buffer>(instance, 0, kRingBytes, VideoCore::MemoryType::Stream,
                                                 "quarn constant ring")} {
    // Stage A writes the copies through the mapping.
    ASSERT(buffer->IsHostMapped());
    // Function-local statics: the environment is read when the first ring is built, and later
    // rings reuse the answer.
    static const bool throttle = OnUnlessZero("QUARN_RING_RETIRE_THROTTLE");
    static const bool stall = OnUnlessZero("QUARN_RING_STALL_FIX");
    retire_throttle = throttle;
    stall_fix = stall;
}

ConstantRing::~ConstantRing() = default;

void ConstantRing::Push(u64 position, u64 tick) {
    const u64 count = stamp_count.load(std::memory_order_relaxed);
    // `pushed_pos` is left alone on a drop, so with `stall_fix` a position that has stopped moving
    // is tried again at the next tick change.
    if (count - retire_index.load(std::memory_order_acquire) >= kMaxStamps) {
        // Dropped: the ring waits for a later stamp to free this space.
        return;
    }
    stamps[count & (kMaxStamps - 1)] = {position, tick};
    stamp_count.store(count + 1, std::memory_order_release);
    pushed_pos = position;
}

// Positions 100 and 300 at tick 5, then 500 at tick 6, queue just {300, 5}; 500 waits for a later
// tick.
void ConstantRing::Stamp(u64 position) {
    const u64 tick = scheduler.CurrentTick();
    if (position != stamp_pos) {
        if (tick != stamp_tick && stamp_pos != pushed_pos) {
            Push(stamp_pos, stamp_tick);
        }
        stamp_pos = position;
        stamp_tick = tick;
        return;
    }
    if (stall_fix && tick != stamp_tick && stamp_pos != pushed_pos) {
        Push(stamp_pos, stamp_tick);
        stamp_tick = tick;
        QuarnStats::ring_stall_publishes.fetch_add(1, std::memory_order_relaxed);
    }
}

void ConstantRing::Retire() {
    Semaphore& timeline = *scheduler.GetMasterSemaphore();
    const s64 now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    const u64 count = stamp_count.load(std::memory_order_acquire);
    u64 index = retire_index.load(std::memory_order_relaxed);
    bool query = true;
    if (retire_throttle) {
        const bool waited = now - last_refresh >= kRefreshIntervalNs;
        // With a stamp pending, no query is needed when the known tick already covers the oldest
        // one.
        query = index < count
                    ? waited && timeline.KnownTick() < stamps[index & (kMaxStamps - 1)].tick
                    : waited;
    }
    if (query) {
        timeline.Refresh();
        last_refresh = now;
        QuarnStats::ring_queries.fetch_add(1, std::memory_order_relaxed);
    }
    const u64 complete = timeline.KnownTick();
    while (index < count && complete >= stamps[index & (kMaxStamps - 1)].tick) {
        retired = stamps[index & (kMaxStamps - 1)].position;
        ++index;
    }
    retire_index.store(index, std::memory_order_release);
}

} // namespace Vulkan
