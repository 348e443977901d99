#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/types.h"
#include "common/zeroed_array.h"

namespace Vulkan {

// How long stage B spins for a packet before it sleeps, as the calling
// thread would choose it now: QUARN_PIPE_SPIN_US (a value not above 0 gives
// 0), else 50 us where the thread may run on fewer than 12 hardware threads
// and 200 us where it may run on more. Only the cores of the thread's
// affinity count: held to a few cores of a large machine, a long spin takes
// a core from the threads that have work. Stage B reads it once.
std::chrono::microseconds DrawPipeSpinTime();

// The ring between the GPU command thread (stage A, the only producer) and
// the draw-pipe thread "quarn:DrawRec" (stage B, the only consumer). Stage A
// writes packets of a 64-byte frame into a 16 MiB ring; stage B hands each
// one to the handler in order. Positions are unbounded byte counts; a
// position's ring offset is its low 24 bits.
//
// Packet frame: an 8-byte header {u32 packet size, u32 payload size} and the
// payload; the packet size is the payload plus 8 rounded up to 64, at most
// 4 MiB; no packet crosses the end of the ring; a u32 0 where a header would
// begin ends the lap.
class alignas(64) DrawPipe {
public:
    using Handler = void (*)(void* arg, const u8* payload, u32 payload_bytes);

    static constexpr u64 kRingBytes = 0x1000000;
    static constexpr u64 kRingMask = kRingBytes - 1;
    static constexpr u32 kMaxPacketBytes = 0x400000;
    static constexpr u32 kHeaderBytes = 8;
    // Drain sites: 0..255 PM4 opcodes, then the named ones; larger count as 261.
    static constexpr u32 kNumDrainSites = 262;
    static constexpr u32 kSiteConstRam = 256;
    static constexpr u32 kSiteCommands = 257;
    static constexpr u32 kSiteCompute = 258;
    static constexpr u32 kSiteSubmissionEnd = 259;
    static constexpr u32 kSiteDraw = 260;
    static constexpr u32 kSiteRasterizer = 261;

    using CaughtUp = void (*)(void* arg);

    // Starts stage B at once. `caught_up`, when given, runs on stage B after
    // a packet that leaves nothing published behind it, before the packet
    // counts as finished: whatever stage B holds back for later (its batch
    // of host copies) is handed on before a drain returns.
    DrawPipe(Handler handler, void* handler_arg, CaughtUp caught_up = nullptr);
    // Waits until stage B has run every packet, then stops and joins it.
    ~DrawPipe();

    DrawPipe(const DrawPipe&) = delete;
    DrawPipe& operator=(const DrawPipe&) = delete;

    // Stage A: reserves a packet for `payload_bytes` and returns where the
    // payload goes (waiting while the ring is full, writing the wrap word
    // when the packet would cross the end of the ring).
    u8* Begin(u32 payload_bytes);
    // Stage A: completes the packet Begin reserved with the payload length
    // written, publishes it and wakes stage B when it sleeps (once: the
    // packets that follow before stage B runs wake nobody).
    void Commit(u32 payload_bytes);
    // Stage A: waits until stage B has finished every published packet;
    // counts a drain that waited under `site`.
    void Drain(u32 site);
    // Any thread but stage B: spins a little, then sleeps, until stage B has
    // finished every packet before `position`.
    void WaitForRead(u64 position);

    u64 WritePosition() const {
        return write_pos.load(std::memory_order_acquire);
    }
    u64 ReadPosition() const {
        return read_pos.load(std::memory_order_acquire);
    }
    u32 ConsumerThreadId() const {
        return consumer_tid.load(std::memory_order_acquire);
    }

    // True on the stage-B thread only.
    static thread_local bool on_stage_b;

    // Statistics, written by stage A except `busy_cycles`.
    u64 drain_counts[kNumDrainSites]{};
    u64 drain_cycles[kNumDrainSites]{};
    u64 packets = 0;
    u64 drains = 0;
    u64 drain_wait_cycles = 0;
    // Stage B adds to it after every packet: a cache line of its own, away
    // from stage A's counters and cursor.
    alignas(64) std::atomic<u64> busy_cycles{0};

private:
    void Run(std::stop_token stop);
    // Spins, then sleeps on `wake_seq`, until a packet is published past
    // `position`; false when stop was requested.
    bool WaitForWork(std::stop_token& stop, u64 position);
    // Stage B: publishes `position` as finished and wakes stage A when it
    // sleeps waiting for it.
    void PassRead(u64 position);
    // Stage A: waits until stage B has finished every packet before
    // `position`, reading stage B's cursor only when the position it was
    // last seen at falls short.
    void WaitForReadOnA(u64 position);

    static constexpr u64 kNobodyWaits = ~u64{0};

    // Read by both stages, written by neither after construction.
    alignas(64) Handler handler;
    void* handler_arg;
    CaughtUp caught_up;
    Common::ZeroedArray<u8> ring;
    // The producer's private cursor and the size of the packet being filled.
    alignas(64) u64 write_cursor = 0;
    u32 pending_size = 0;
    // The ring position up to which stage A has asked for the lines ahead.
    u64 prefetched_to = 0;
    // Where stage A last saw stage B's cursor: stage B has passed it, and
    // stage A has seen everything stage B did before. Stage B moves its
    // cursor after every packet, so reading it costs stage A a miss.
    u64 read_seen = 0;
    alignas(64) std::atomic<u64> write_pos{0};
    alignas(64) std::atomic<u64> read_pos{0};
    alignas(64) std::atomic<s32> wake_seq{0};
    std::atomic<bool> sleeping{false};
    // The lowest position a thread sleeps waiting for, kNobodyWaits when
    // none does; bumping `drained_seq` wakes them.
    alignas(64) std::atomic<u64> awaited_read{kNobodyWaits};
    std::atomic<s32> drained_seq{0};
    std::atomic<u32> consumer_tid{0};
    std::jthread thread;
};

} // namespace Vulkan
