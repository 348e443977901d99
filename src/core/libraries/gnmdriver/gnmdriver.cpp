// Submissions hand guest command buffers to the command processor by address;
// the submission lock keeps the game at most one frame ahead of the GPU.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/assert.h"
#include "common/log.h"
#include "common/singleton.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queue.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/memory.h"
#include "shim/profiler_interface.h"
#include "video_core/amdgpu/liverpool.h"

namespace Libraries::GnmDriver {

// Null until it is set. MappedQueue tests for that, but the submit paths dereference it directly,
// so it must be in place before the game's first submission.
std::unique_ptr<AmdGpu::Liverpool> liverpool;

namespace {

using Clock = std::chrono::steady_clock;

// Sizes at or above this are refused, so the largest accepted multiple of four is 0x3FFFFC bytes,
// which is 1048575 dwords or 2^20 - 1.
constexpr u32 kMaxBufferBytes = 0x3FFFFD;
// The flip request fills the last 64 dwords (256 bytes) of the last DCB; the patched packets must
// cover exactly these dwords, indices 0 to 63.
constexpr u32 kFlipRequestDwords = 64;
// A NOP header with 0x3E in its count field. The count is the body length minus one, so the body
// is 63 dwords and the packet 64 with its header.
constexpr u32 kPrepareFlipHeader = 0xC03E1000;
constexpr u32 kFlipMarker = 0x68750776;
// Count field 3 means four body dwords, so this packet takes five: header, control, low address,
// high address and value.
constexpr u32 kWriteDataHeader = 0xC0033700;
constexpr u32 kWriteToMemory = 0x500;
constexpr u64 kTessellationRingAddress = 0x7F0000000;

// Dword 1 of the game's flip packet holds one of these; it decides what the tail of the patched
// packet does once the flip label is written.
enum FlipKind : u32 {
    kFlipOnly = 0x68750777,
    kFlipWriteLabel = 0x68750778,
    kFlipInterrupt = 0x68750780,
    kFlipWriteLabelInterrupt = 0x68750781,
};

// Serialises submissions and guards send_init_packet and asc_next_offs_dw. Where both mutexes are
// needed it is taken before m_wait_idle. A submitter keeps it while it waits for the GPU, so
// ResetSubmissionLock must not take it: the wait would then never end.
std::mutex m_submit_lock;
// Pairs with cv_lock. The flag is cleared under this mutex so that a waiter cannot miss the
// wake-up between testing the flag and going to sleep.
std::mutex m_wait_idle;
std::condition_variable cv_lock;
// True while submissions are held: set by sceGnmSubmitDone, cleared by ResetSubmissionLock. It is
// atomic so that sceGnmAreSubmitsAllowed can read it without a mutex.
std::atomic<bool> submission_lock{false};
// Despite its name, true means that the init packet has already gone out in this frame;
// sceGnmSubmitDone clears it for the next one.
bool send_init_packet = false;
// The offset of the last accepted doorbell for each compute queue, in dwords, which is where the
// next range starts. Queue ids begin at 1, so the entry is vqid - 1 and queue 0 has none.
std::array<u32, AmdGpu::Liverpool::kNumQueues - 1> asc_next_offs_dw{};

// Only the first character counts: "1" and "10" switch on, while "true", an empty value or an
// unset variable leave it off. Callers keep the answer in a static, so a change while running has
// no effect.
bool SwitchOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// QUARN_SUBMIT_WAIT_STATS: the time submissions spent held, every five seconds.
struct WaitStats {
    Clock::time_point window{};
    bool started = false;
    double total_ms = 0;
    double longest_ms = 0;
    u32 waits = 0;

    void Note(Clock::time_point t0) {
        const auto now = Clock::now();
        // The first window opens where the first wait began, not where it ended, so that this wait
        // lies inside the time it is measured against.
        if (!started) {
            started = true;
            window = t0;
        }
        const double ms =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - t0).count() / 1e6;
        total_ms += ms;
        longest_ms = std::max(longest_ms, ms);
        ++waits;
        const double window_ms =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - window).count() / 1e6;
        // Tested only when a wait ends, so a window can run well past five seconds. The share is
        // therefore taken from its real length: 1000 ms of waiting in an 8000 ms window prints
        // 12.5%.
        if (window_ms >= 5000.0) {
            std::printf("Submit waits (5 s): %u waits, %.1f ms in all (%.1f%% of the time), "
                        "longest %.2f ms\n",
                        waits, total_ms, 100.0 * total_ms / window_ms, longest_ms);
            window = now;
            total_ms = 0;
            longest_ms = 0;
            waits = 0;
        }
    }
};

// Callers hold m_submit_lock.
void WaitGpuIdle() {
    std::unique_lock lock{m_wait_idle};
    // Skips the wait but leaves submission_lock alone, so sceGnmAreSubmitsAllowed goes on
    // reporting the held state.
    static const bool no_wait = SwitchOn("QUARN_SUBMIT_NO_WAIT");
    if (!submission_lock.load() || no_wait) {
        return;
    }
    static const bool stats_on = SwitchOn("QUARN_SUBMIT_WAIT_STATS");
    const auto t0 = Clock::now();
    // Sleeping releases m_wait_idle, which lets ResetSubmissionLock in, but m_submit_lock stays
    // held and other submitters queue behind this one. The predicate is tested again after each
    // wake-up, so a spurious one does no harm.
    cv_lock.wait(lock, [] { return !submission_lock.load(); });
    if (stats_on) {
        // Needs no lock of its own, since m_submit_lock already admits one caller at a time.
        static WaitStats stats;
        stats.Note(t0);
    }
}

// Callers hold m_submit_lock.
void PerformSubmit(u32 count, const u32* const* dcb_addrs, const u32* dcb_sizes,
                   const u32* const* ccb_addrs, const u32* ccb_sizes) {
    // The first submission of a frame puts the init packet for the game's SDK version ahead of the
    // game's own buffers; later ones in the same frame go straight to the loop.
    if (!send_init_packet) {
        liverpool->SubmitGfx(InitPacketFor(sdk_version), {});
        send_init_packet = true;
    }
    for (u32 i = 0; i < count; ++i) {
        // Sizes arrive in bytes and spans count dwords. The span views the game's memory, so
        // packets must be patched before this point.
        const std::span<const u32> dcb{dcb_addrs[i], dcb_sizes[i] / 4};
        std::span<const u32> ccb;
        // Constant buffers are optional: a missing array, a null entry or missing sizes all give
        // an empty span, and the DCB is still submitted.
        if (ccb_addrs != nullptr && ccb_addrs[i] != nullptr) {
            ccb = {ccb_addrs[i], ccb_sizes != nullptr ? ccb_sizes[i] / 4 : 0};
        }
        liverpool->SubmitGfx(dcb, ccb);
    }
}

// Stops at the first bad entry, before anything has been submitted. A DCB must not be empty, but a
// CCB size of 0 is accepted; a count of 0 passes because there is nothing to test.
bool CheckBufferSizes(u32 count, const u32* dcb_sizes, const u32* ccb_sizes) {
    for (u32 i = 0; i < count; ++i) {
        if (dcb_sizes[i] == 0) {
            LOG_ERROR("Lib.GnmDriver", "Submitting a null DCB {}", i);
            return false;
        }
        if (dcb_sizes[i] >= kMaxBufferBytes) {
            LOG_ERROR("Lib.GnmDriver", "dcbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      dcb_sizes[i]);
            return false;
        }
        if (ccb_sizes != nullptr && ccb_sizes[i] >= kMaxBufferBytes) {
            LOG_ERROR("Lib.GnmDriver", "ccbSizesInBytes[{}] ({}) is limited to (2*20)-1 DWORDS", i,
                      ccb_sizes[i]);
            return false;
        }
    }
    return true;
}

// The record of a mapped compute queue, or none.
AmdGpu::Liverpool::AscQueueInfo* MappedQueue(u32 vqid) {
    // Id 0 is never a queue and must be refused before the subtraction below, where it would wrap
    // to a huge slot index.
    if (liverpool == nullptr || vqid == 0 || vqid >= AmdGpu::Liverpool::kNumQueues) {
        return nullptr;
    }
    // Undoes the +1 of sceGnmMapComputeQueue: vqid 1 is slot 0.
    const Common::SlotId id{vqid - 1};
    return liverpool->compute_rings.IsLive(id) ? &liverpool->compute_rings[id] : nullptr;
}

Platform::IrqController& Irq() {
    return *Common::Singleton<Platform::IrqController>::Instance();
}

} // namespace

void SetSdkVersion(u32 version) {
    sdk_version = version;
}

void ResetSubmissionLock(Platform::InterruptId) {
    {
        // The scope ends before the notification, so a woken submitter does not run straight into
        // a mutex that is still held here.
        std::scoped_lock lock{m_wait_idle};
        submission_lock.store(false);
    }
    cv_lock.notify_all();
}

s32 sceGnmSubmitCommandBuffers(u32 count, const u32** dcb_addrs, u32* dcb_sizes,
                               const u32** ccb_addrs, u32* ccb_sizes) {
    return sceGnmSubmitCommandBuffersForWorkload(0, count, dcb_addrs, dcb_sizes, ccb_addrs,
                                                 ccb_sizes);
}

s32 sceGnmSubmitCommandBuffersForWorkload(u32, u32 count, const u32** dcb_addrs, u32* dcb_sizes,
                                          const u32** ccb_addrs, u32* ccb_sizes) {
    LOG_DEBUG("Lib.GnmDriver", "called");
    if (dcb_addrs == nullptr || dcb_sizes == nullptr) {
        LOG_ERROR("Lib.GnmDriver", "dcbGpuAddrs and dcbSizesInBytes must not be NULL");
        return kErrorInvalidArgument;
    }
    // Arguments are checked before the lock is taken, so a refused call neither waits for the GPU
    // nor sends the init packet.
    if (!CheckBufferSizes(count, dcb_sizes, ccb_sizes)) {
        return kErrorInvalidArgument;
    }
    std::scoped_lock lock{m_submit_lock};
    WaitGpuIdle();
    PerformSubmit(count, dcb_addrs, dcb_sizes, ccb_addrs, ccb_sizes);
    return 0;
}

s32 sceGnmSubmitAndFlipCommandBuffers(u32 count, u32** dcb_addrs, u32* dcb_sizes, u32** ccb_addrs,
                                      u32* ccb_sizes, u32 video_out_handle,
                                      u32 display_buffer_index, u32 flip_mode, s64 flip_arg) {
    return sceGnmSubmitAndFlipCommandBuffersForWorkload(0, count, dcb_addrs, dcb_sizes, ccb_addrs,
                                                        ccb_sizes, video_out_handle,
                                                        display_buffer_index, flip_mode, flip_arg);
}

s32 sceGnmSubmitAndFlipCommandBuffersForWorkload(u32, u32 count, u32** dcb_addrs, u32* dcb_sizes,
                                                 u32** ccb_addrs, u32* ccb_sizes,
                                                 u32 video_out_handle, u32 display_buffer_index,
                                                 u32 flip_mode, s64 flip_arg) {
    LOG_DEBUG("Lib.GnmDriver", "called [buf = {}]", display_buffer_index);
    static std::once_flag named_for_profiler;
    // Runs once in the process, so the profiler name goes to the thread that makes the first flip
    // call.
    std::call_once(named_for_profiler, [] { QuarnProfiler::StartCurrent("game flip thread"); });
    if (count != 0) {
        if (dcb_addrs == nullptr) {
            LOG_ERROR("Lib.GnmDriver", "dcbGpuAddrs must not be NULL");
            return kErrorInvalidArgument;
        }
        if (dcb_sizes == nullptr) {
            LOG_ERROR("Lib.GnmDriver", "dcbSizesInBytes must not be NULL");
            return kErrorInvalidArgument;
        }
        // Only sizes without addresses are refused. Addresses without sizes get through, and
        // PerformSubmit then treats those CCBs as empty.
        if (ccb_sizes != nullptr && ccb_addrs == nullptr) {
            LOG_ERROR("Lib.GnmDriver", "ccbGpuAddrs must not be NULL if ccbSizesInBytes is non-NULL");
            return kErrorInvalidArgument;
        }
        if (!CheckBufferSizes(count, dcb_sizes, ccb_sizes)) {
            return kErrorInvalidArgument;
        }
    } else {
        // The flip request lives in the last DCB: without one there is nothing to flip.
        LOG_ERROR("Lib.GnmDriver", "Submit and flip without a command buffer");
        return kErrorInvalidArgument;
    }
    // Too short to hold the flip request: the packet would lie before the buffer.
    if (dcb_sizes[count - 1] / 4 < kFlipRequestDwords) {
        LOG_ERROR("Lib.GnmDriver", "The last DCB ({} bytes) cannot hold the flip request",
                  dcb_sizes[count - 1]);
        return kErrorInvalidArgument;
    }

    std::scoped_lock lock{m_submit_lock};
    WaitGpuIdle();
    // Points 64 dwords before the end of the last DCB: with 1024 bytes (256 dwords) the request
    // starts at dword 192.
    u32* const packet = dcb_addrs[count - 1] + dcb_sizes[count - 1] / 4 - kFlipRequestDwords;
    ASSERT_MSG(packet[0] == kPrepareFlipHeader, "Can't find `prepareFlip` packet");
    // The request is read into locals first, because the patched packets are written over the same
    // dwords.
    const u32 kind = packet[1];
    const u32 address_lo = packet[2];
    const u32 address_hi = packet[3];
    const u32 value = packet[4];
    const u32 event_type = packet[5] & 0x3F;
    const u32 cache_action = packet[6] & 0x3F;
    ASSERT_MSG(kind != kFlipWriteLabel || (address_lo & 3) == 0, "Invalid flip packet");
    ASSERT_MSG(display_buffer_index != 0xFFFFFFFF, "Invalid VO buffer index");

    // The flip is queued before the packet is touched. If video out refuses it, the command buffer
    // is still as the game wrote it and nothing is submitted.
    const s32 result = VideoOut::sceVideoOutSubmitEopFlip(static_cast<s32>(video_out_handle),
                                                          display_buffer_index, flip_mode,
                                                          flip_arg, nullptr);
    if (result != 0) {
        LOG_ERROR("Lib.GnmDriver", "Flip request failed");
        return result;
    }
    uintptr_t labels = 0;
    VideoOut::sceVideoOutGetBufferLabelAddress(static_cast<s32>(video_out_handle), &labels);
    // Each display buffer has an 8-byte label, so index 2 lies 16 bytes past the base. The index
    // is widened first to keep the product from wrapping in 32 bits, and the low two bits are
    // cleared for dword alignment.
    const u64 label = (labels + 8 * u64{display_buffer_index}) & ~u64{3};

    // Dwords 0 to 4 become a write of 1 to the buffer's label, carried out when the command
    // processor gets there. sceGnmInsertWaitFlipDone builds a wait on the same label.
    packet[0] = kWriteDataHeader;
    packet[1] = kWriteToMemory;
    packet[2] = static_cast<u32>(label);
    packet[3] = static_cast<u32>(label >> 32);
    packet[4] = 1;
    packet[6] = kFlipMarker;
    // Dword 5 becomes a NOP header whose length depends on how many dwords the kind needs at the
    // end; together they must come out at exactly 64.
    switch (kind) {
    case kFlipOnly:
        // Count 0x39 gives a body of 58 dwords, 6 to 63: the whole rest is skipped.
        packet[5] = 0xC0391000;
        break;
    case kFlipWriteLabel:
        // Count 0x34 gives a body of 53 dwords, 6 to 58, which leaves the last five for a second
        // write: the game's own value to its own label.
        packet[5] = 0xC0341000;
        packet[59] = kWriteDataHeader;
        packet[60] = kWriteToMemory;
        packet[61] = address_lo & ~3u;
        packet[62] = address_hi;
        packet[63] = value;
        break;
    case kFlipInterrupt:
    case kFlipWriteLabelInterrupt:
        // Count 0x33 gives a body of 52 dwords, 6 to 57, which leaves the last six for the packet
        // that starts at dword 58.
        packet[5] = 0xC0331000;
        packet[58] = 0xC0044700;
        packet[59] = event_type + 0x500 + (cache_action << 12);
        // Without a label the address and value stay 0; only the selector bits in dword 61 differ
        // from 0.
        if (kind == kFlipInterrupt) {
            packet[60] = 0;
            packet[61] = 0x01000000;
            packet[62] = 0;
        } else {
            packet[60] = address_lo & ~3u;
            // The high address is cut to 16 bits because the upper half of this dword carries the
            // selector bits.
            packet[61] = (address_hi & 0xFFFF) | 0x22000000;
            packet[62] = value;
        }
        packet[63] = 0;
        break;
    default:
        break;
    }
    // Must come after the patching, as the buffers are handed over by address. m_submit_lock has
    // been held since before the flip was queued, so no other submission slips in between.
    PerformSubmit(count, dcb_addrs, dcb_sizes, ccb_addrs, ccb_sizes);
    return 0;
}

s32 sceGnmSubmitDone() {
    LOG_DEBUG("Lib.GnmDriver", "called");
    std::scoped_lock lock{m_submit_lock};
    // Waits for the hold set by the previous frame before a new one can be set; this is what
    // limits the game to one frame ahead.
    WaitGpuIdle();
    // An idle GPU leaves the lock open: a hold is lifted only through ResetSubmissionLock, and
    // with no work pending nothing might bring that call.
    if (!liverpool->IsGpuIdle()) {
        submission_lock.store(true);
    }
    liverpool->SubmitDone();
    send_init_packet = false;
    return 0;
}

s32 sceGnmAreSubmitsAllowed() {
    LOG_TRACE("Lib.GnmDriver", "called");
    // A snapshot without waiting: 1 when a submission would go straight through, 0 when it would
    // be held.
    return submission_lock.load() ? 0 : 1;
}

void sceGnmDingDong(u32 vqid, u32 next_offs_dw) {
    LOG_DEBUG("Lib.GnmDriver", "vqid {}, offset_dw {}", vqid, next_offs_dw);
    // Queue 0 is ignored silently and before the wait, so such a call never blocks.
    if (vqid == 0) {
        return;
    }
    std::scoped_lock lock{m_submit_lock};
    WaitGpuIdle();
    const AmdGpu::Liverpool::AscQueueInfo* queue = MappedQueue(vqid);
    if (queue == nullptr) {
        LOG_ERROR("Lib.GnmDriver", "Doorbell on compute queue {} that is not mapped: ignored", vqid);
        return;
    }
    // An offset equal to the ring size is allowed; it means everything up to the end of the ring.
    if (next_offs_dw > queue->ring_size_dw) {
        LOG_ERROR("Lib.GnmDriver", "Doorbell offset {} is past the end of ring {} ({} dwords)",
                  next_offs_dw, vqid, queue->ring_size_dw);
        return;
    }
    u32& old = asc_next_offs_dw[vqid - 1];
    // A repeated doorbell brings no new dwords, so there is nothing to submit.
    if (next_offs_dw == old) {
        return;
    }
    const auto* base = reinterpret_cast<const u32*>(queue->map_base_addr);
    // The offset went backwards, so the ring wrapped and the work comes in two pieces. With 1024
    // dwords, old 1000 and next 40, this submits the 24 dwords from 1000 and the code below the 40
    // from 0.
    if (next_offs_dw < old && next_offs_dw != 0) {
        liverpool->SubmitAsc(vqid, {base + old, queue->ring_size_dw - old});
        old = 0;
    }
    // An offset of 0 means filled up to the end of the ring. With 1024 dwords and old 1000, one
    // range of 24 dwords is submitted and the next starts at 0, which is why the wrap branch
    // leaves 0 out.
    const u32 end = next_offs_dw == 0 ? queue->ring_size_dw : next_offs_dw;
    const u32 start = old;
    old = next_offs_dw;
    liverpool->SubmitAsc(vqid, {base + start, end - start});
}

void sceGnmDingDongForWorkload(u32 vqid, u32 next_offs_dw, u64) {
    LOG_DEBUG("Lib.GnmDriver", "called, redirecting to sceGnmDingDong");
    sceGnmDingDong(vqid, next_offs_dw);
}

s32 sceGnmMapComputeQueue(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw,
                          u32* read_ptr_addr) {
    LOG_TRACE("Lib.GnmDriver", "called");
    if (pipe_id > 6) {
        return kErrorInvalidPipeId;
    }
    if (queue_id > 7) {
        return kErrorInvalidQueueId;
    }
    if (ring_base % 256 != 0) {
        return kErrorInvalidRingBase;
    }
    // Only powers of two pass: 1024 & 1023 is 0, while 1000 & 999 is 992. Zero needs its own test
    // because it would pass the bit trick.
    if (ring_size_dw == 0 || (ring_size_dw & (ring_size_dw - 1)) != 0) {
        return kErrorInvalidRingSize;
    }
    // A null pointer passes, since 0 is a multiple of 4; it is tested again before the write
    // below.
    if (reinterpret_cast<uintptr_t>(read_ptr_addr) % 4 != 0) {
        return kErrorInvalidReadPointer;
    }
    AmdGpu::Liverpool::AscQueueInfo info;
    info.map_base_addr = ring_base;
    info.read_addr = reinterpret_cast<VAddr>(read_ptr_addr);
    info.ring_size_dw = ring_size_dw;
    info.pipe_id = pipe_id;
    const u32 index = liverpool->compute_rings.insert(std::move(info)).index;
    LOG_INFO("Lib.GnmDriver", "ASC pipe {} queue {} mapped to vqueue {}", pipe_id, queue_id,
             index + 1);
    if (read_ptr_addr != nullptr) {
        *read_ptr_addr = 0;
    }
    // Slot index plus one, so that 0 stays free as the invalid id. A valid id is positive and the
    // error codes are negative, so the sign tells them apart.
    return static_cast<s32>(index + 1);
}

s32 sceGnmMapComputeQueueWithPriority(u32 pipe_id, u32 queue_id, u64 ring_base, u32 ring_size_dw,
                                      u32* read_ptr_addr, u32) {
    return sceGnmMapComputeQueue(pipe_id, queue_id, ring_base, ring_size_dw, read_ptr_addr);
}

s32 sceGnmUnmapComputeQueue(u32 vqid) {
    // Queue 0, an id out of range and a slot that is not live are all refused here, before the
    // erase.
    if (MappedQueue(vqid) == nullptr) {
        return kErrorInvalidArgument;
    }
    liverpool->compute_rings.erase(Common::SlotId{vqid - 1});
    return 0;
}

s32 sceGnmAddEqEvent(s64 equeue_handle, u64 event_id, void* udata) {
    LOG_TRACE("Lib.GnmDriver", "called");
    auto queue = Kernel::GetEqueue(equeue_handle);
    if (queue == nullptr) {
        return kErrorBadEqueue;
    }
    Kernel::OrbisKernelEvent event{};
    event.ident = event_id;
    event.filter = Kernel::OrbisKernelEvent::GraphicsCore;
    event.flags = 1;
    event.data = static_cast<s64>(event_id);
    event.udata = reinterpret_cast<u64>(udata);
    // The event joins the queue before the interrupt handler is registered, so an interrupt that
    // arrives at once finds it there.
    queue->AddEvent(Kernel::EqueueEvent{event});
    const auto id = static_cast<Platform::InterruptId>(event_id);
    Irq().Register(
        id,
        [id, queue](Platform::InterruptId raised) {
            ASSERT_MSG(raised == id, "An unexpected IRQ occured");
            const u32 number = static_cast<u32>(raised);
            // Of the interrupts, only numbers 0 to 6 and the graphics end-of-pipe one reach the
            // event queue.
            if (number > 6 && raised != Platform::InterruptId::GfxEop) {
                return;
            }
            if (raised == Platform::InterruptId::GfxEop) {
                VideoOut::LogFrameEvent('E');
            }
            queue->TriggerEvent(number, Kernel::OrbisKernelEvent::GraphicsCore,
                                reinterpret_cast<void*>(static_cast<uintptr_t>(number)));
        },
        queue.get());
    return 0;
}

s32 sceGnmDeleteEqEvent(s64 equeue_handle, u64 event_id) {
    LOG_TRACE("Lib.GnmDriver", "called");
    auto queue = Kernel::GetEqueue(equeue_handle);
    if (queue == nullptr) {
        return kErrorBadEqueue;
    }
    queue->RemoveEvent(event_id, Kernel::OrbisKernelEvent::GraphicsCore);
    Irq().Unregister(static_cast<Platform::InterruptId>(event_id), queue.get());
    return 0;
}

u64 sceGnmGetEqEventType(const Kernel::OrbisKernelEvent* ev) {
    LOG_TRACE("Lib.GnmDriver", "called");
    // sceGnmAddEqEvent stores the event id in the data field, so reading the data back gives the
    // event type.
    return static_cast<u64>(Kernel::sceKernelGetEventData(ev));
}

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 num_dwords, u64 gpu_addr, u32 mask,
                               u32 compare_func, u32 reference) {
    LOG_TRACE("Lib.GnmDriver", "called");
    if (cmdbuf == nullptr || num_dwords != 14) {
        return -1;
    }
    // From 0x10000 up the address is taken as memory and the 0x10 bit is set. Anything smaller
    // keeps just its low 16 bits with that bit clear: 0x1234 is written as 0x1234.
    const bool memory = gpu_addr >= 0x10000;
    // The 14 dwords are a NOP of four, the wait packet of seven from dword 4 and a NOP of three
    // from dword 11. NOP bodies need not be filled, so dwords 2, 3 and 13 keep what they held.
    cmdbuf[0] = 0xC0021000;
    cmdbuf[1] = 0;
    cmdbuf[4] = 0xC0053C00;
    cmdbuf[5] = (compare_func & 7) | (memory ? 0x10u : 0u);
    cmdbuf[6] = memory ? static_cast<u32>(gpu_addr & 0xFFFFFFFC) : static_cast<u32>(gpu_addr & 0xFFFF);
    cmdbuf[7] = static_cast<u32>(gpu_addr >> 32);
    cmdbuf[8] = reference;
    cmdbuf[9] = mask;
    cmdbuf[10] = 10;
    cmdbuf[11] = 0xC0011000;
    cmdbuf[12] = 0;
    return 0;
}

u64 sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE("Lib.GnmDriver", "called");
    // Calls Core::Memory() once, on the first request; its result does not change the address
    // returned.
    static const bool ensured = [] { return Core::Memory() != nullptr; }();
    (void)ensured;
    return kTessellationRingAddress;
}

s32 sceGnmLogicalCuMaskToPhysicalCuMask(s64, s32 logical_mask) {
    LOG_INFO("Lib.GnmDriver", "called, logical_cu_mask: {}", logical_mask);
    return logical_mask;
}

s32 sceGnmCreateWorkloadStream(u64 name, u32* stream_out) {
    if (name == 0 || stream_out == nullptr) {
        return 3;
    }
    *stream_out = 1;
    return 0;
}

s32 sceGnmBeginWorkload(u32 stream, u64* workload_out) {
    if (workload_out == nullptr) {
        return 3;
    }
    *workload_out = stream < 16 ? 1 : 0;
    // Streams 0 to 15 succeed with workload 1; any other gets workload 0 and error 1. No state is
    // kept, so several workloads can carry the same id.
    return stream < 16 ? 0 : 1;
}

s32 sceGnmEndWorkload(u64 workload) {
    // Accepts ids from 1 to 0x0FFFFFFFFFFFFFFF, so the 0 that sceGnmBeginWorkload hands out on
    // failure gives error 2.
    return workload >= 1 && workload < 0x1000000000000000ULL ? 0 : 2;
}

} // namespace Libraries::GnmDriver
