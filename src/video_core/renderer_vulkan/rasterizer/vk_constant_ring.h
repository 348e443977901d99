#pragma once

#include <array>
#include <atomic>
#include <memory>

#include "common/types.h"

namespace VideoCore {
class Buffer;
}

namespace Vulkan {

class Instance;
class Scheduler;

// The 32 MiB host-visible ring into which stage A copies the small constant
// buffers and flattened resource tables of pipelined draws. Stage A
// allocates (moving `head`) and retires; stage B stamps ring positions with
// the scheduler tick that used them. Positions are unbounded byte counts; a
// position's offset in the buffer is its low 25 bits.
class alignas(64) ConstantRing {
public:
    static constexpr u64 kRingBytes = 0x2000000;
    static constexpr u64 kRingMask = kRingBytes - 1;
    static constexpr u32 kMaxStamps = 1024;

    ConstantRing(const Instance& instance, Scheduler& scheduler);
    ~ConstantRing();

    ConstantRing(const ConstantRing&) = delete;
    ConstantRing& operator=(const ConstantRing&) = delete;

    // Stage B, after each packet: ties the ring position the packet carries
    // to the scheduler's current tick.
    void Stamp(u64 position);
    // Stage A: moves `retired` past every stamp whose tick the GPU completed.
    void Retire();

    VideoCore::Buffer& GetBuffer() {
        return *buffer;
    }

    Scheduler& scheduler;
    std::unique_ptr<VideoCore::Buffer> buffer;
    // Written by stage A only.
    u64 head = 0;
    u64 retired = 0;
    s64 last_refresh = 0;
    // QUARN_RING_RETIRE_THROTTLE (on unless it begins with '0'): the GPU's
    // timeline is asked at most once per 20 microseconds.
    bool retire_throttle = true;
    // QUARN_RING_STALL_FIX (on unless it begins with '0'): a position that
    // stopped moving is still stamped once its tick changes.
    bool stall_fix = true;
    // Written by stage B only.
    u64 stamp_pos = 0;
    u64 stamp_tick = 0;
    u64 pushed_pos = 0;
    struct StampEntry {
        u64 position = 0;
        u64 tick = 0;
    };
    std::array<StampEntry, kMaxStamps> stamps{};
    // The stamp ring is a single-producer single-consumer queue: stage B
    // writes an entry before advancing `stamp_count` (release); stage A
    // reads the entry after loading it (acquire) and advances
    // `retire_index` (release) after it, which stage B reads before reusing
    // an entry.
    alignas(64) std::atomic<u64> stamp_count{0};
    alignas(64) std::atomic<u64> retire_index{0};

private:
    void Push(u64 position, u64 tick);
};

} // namespace Vulkan
