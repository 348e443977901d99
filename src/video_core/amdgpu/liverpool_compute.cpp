// The compute rings' interpreter: a small set of packets, DMA and WRITE_DATA
// performed at once, releases raised on the ring's pipe interrupt, and packets
// split at a ring's end carried over to the next submission.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_internal.h"

namespace AmdGpu {

namespace {

using Op = PM4ItOpcode;
using Clock = std::chrono::steady_clock;

// Each submission of a compute ring becomes a suspended coroutine on that ring's queue, which the
// command thread resumes to interpret packets in order. A turn of its loop runs work sent by other
// threads, looks the ring up again, assembles one whole packet, drains the draw pipe if the opcode
// asks for it, and then acts on the packet. Indirect buffers run as child coroutines of the same
// function, resumed through their parent. Successive submissions share the ring's carry buffer and
// guest read pointer, so the tasks of one ring have to run in submission order.
constexpr u64 kRegisterHashSalt = 0xA5C0A5C0A5C0ULL;
// Bit index in the host mask; when set, a RELEASE_MEM is passed to the rasterizer with
// kInOrderNow.
constexpr u32 kReleaseNowBit = 38;


// The variable is read at the first call and the answer kept, so later changes to the environment
// have no effect. Just the first character counts: "1" and "10" both turn it on.
bool SkipIbDrain() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_SKIP_IB_DRAIN");
        const bool enabled = value != nullptr && value[0] == '1';
        if (enabled) {
            std::printf("GPU: nested compute buffers do not drain the draw pipe "
                        "(QUARN_SKIP_IB_DRAIN=1)\n");
        }
        return enabled;
    }();
    return on;
}

// Being set is enough: even an empty value or "0" turns the statistics on.
bool FrameStats() {
    static const bool on = std::getenv("QUARN_FRAME_STATS") != nullptr;
    return on;
}

// Decides whether the draw pipe must be empty before a packet is interpreted. The exempt opcodes
// either touch no memory here or leave their ordering to the rasterizer.
bool DrainsBeforeCompute(Op opcode) {
    switch (opcode) {
    case Op::Nop:
    case Op::DispatchDirect:
    case Op::DispatchIndirect:
    case Op::ReleaseMem:
    case Op::SetShReg:
    case Op::SetQueueReg:
        return false;
    // With FewerDrains on, the wait drains for itself, and only if its condition is not already
    // met.
    case Op::WaitRegMem:
        return !FewerDrains();
    case Op::IndirectBuffer:
        return !FewerDrains() && !SkipIbDrain();
    // Draining is the default, so an opcode newly added to the interpreter is ordered after
    // earlier draws until it is listed above.
    default:
        return true;
    }
}

// Drains by opcode, reported every five seconds; one instance per stream kind.
struct DrainStats {
    // Indexed by the low eight bits of the opcode, so the mask in Count keeps every index in
    // range.
    std::array<u32, 256> counts{};
    Clock::time_point last{};
    bool started = false;

    // The first call only starts the clock. A report is printed by the first drain that comes at
    // least five seconds after the last one, so a quiet stream prints nothing and an interval can
    // be longer than five seconds.
    void Count(Op opcode) {
        ++counts[static_cast<u32>(opcode) & 0xFF];
        const auto now = Clock::now();
        if (!started) {
            started = true;
            last = now;
            return;
        }
        if (now - last < std::chrono::seconds{5}) {
            return;
        }
        last = now;
        std::string text;
        for (u32 i = 0; i < counts.size(); ++i) {
            if (counts[i] != 0) {
                text += fmt::format(" {}={}", NameOf(static_cast<Op>(i)), counts[i]);
            }
        }
        std::printf("Compute drains (5 s):%s\n", text.c_str());
        std::fflush(stdout);
        counts.fill(0);
    }
};


bool IsDispatchDirectHeader(u32 dword) {
    const PM4Header header{dword};
    return header.Type() == 3 && header.Opcode() == Op::DispatchDirect;
}

} // namespace

// A DISPATCH_DIRECT whose group counts a DMA in the same buffer redirected.
// Named rather than private to this file: the compute engine's coroutine
// keeps a list of them in its frame, whose members must have linkage.
namespace ComputeEngine {
// Matched by the header's address, not by its contents. `address` is the DMA's source, where the
// indirect dispatch finds the three group counts.
struct IndirectPatch {
    const u32* header;
    VAddr address;
};
} // namespace ComputeEngine

// Gives null for a slot that is not mapped. Callers look the ring up afresh instead of keeping the
// pointer across a suspension.
Liverpool::AscQueueInfo* Liverpool::ComputeRing(u32 slot) {
    const Common::SlotId id{slot};
    return compute_rings.IsLive(id) ? &compute_rings[id] : nullptr;
}

// Queue 0 is the graphics ring, so ids start at 1 and id 1 maps to slot 0. The task holds the span
// and not a copy of the dwords, so the ring memory must stay readable until the task has passed
// it.
void Liverpool::SubmitAsc(u32 vqid, std::span<const u32> acb) {
    ASSERT_MSG(vqid >= 1 && vqid < kNumQueues, "Invalid virtual ASC queue index");
    ScanForPrecompile(vqid, acb);
    PushTask(vqid, ProcessCompute<false>(acb, vqid - 1));
}

template <bool is_indirect>
Liverpool::Task Liverpool::ProcessCompute(std::span<const u32> acb, u32 slot, int depth) {
    static DrainStats stats;
    // `acb` shrinks as packets are consumed; the DMA case needs the bounds of the full buffer.
    const std::span<const u32> whole = acb;
    const u32 vqid = slot + 1;
    std::vector<ComputeEngine::IndirectPatch> patches;
    // Declared outside the loop because `packet` points into it while a carried packet is
    // suspended.
    std::vector<u32> carried;

    // The read pointer follows every dword the ring's task consumes or carries.
    const auto consume = [this, slot](std::size_t dwords) {
        if constexpr (!is_indirect) {
            const AscQueueInfo* ring = ComputeRing(slot);
            // An unset read pointer is left alone, and a zero size would divide by zero below.
            if (ring == nullptr || ring->read_addr == 0 || ring->ring_size_dw == 0) {
                return;
            }
            const u32 read = GuestAccess::Load<u32>(ring->read_addr, "compute read pointer");
            // The sum is taken in 64 bits before wrapping. With a ring of 4096 dwords, a pointer
            // at 4090 and 10 dwords consumed, the new pointer is 4100 % 4096 = 4.
            const u32 next = static_cast<u32>((u64{read} + dwords) % ring->ring_size_dw);
            GuestAccess::Store(ring->read_addr, next, "compute read pointer");
        }
    };

    while (!acb.empty()) {
        ProcessCommands();
        // Looked up after the sent work has run, and again for every packet, because the mapping
        // may have gone while the task was suspended.
        AscQueueInfo* const ring = ComputeRing(slot);
        if (ring == nullptr) {
            LOG_ERROR("Render", "Compute queue {} is not mapped: {} dwords dropped", vqid,
                      acb.size());
            break;
        }

        std::span<const u32> packet;
        std::size_t advance = 0;
        // The carry starts with the packet's header, so its full length is known. With a length of
        // 5 and 3 dwords carried, 2 are missing: they are taken from the front of this submission
        // and the packet runs whole.
        if (ring->carry_dwords != 0) {
            const u32 length = PacketLength(PM4Header{ring->carry_packet[0]});
            const u32 missing = length - ring->carry_dwords;
            // Still incomplete: the whole submission joins the carry and the task ends without
            // interpreting anything.
            if (acb.size() < missing) {
                ring->carry_packet.insert(ring->carry_packet.end(), acb.begin(), acb.end());
                ring->carry_dwords += static_cast<u32>(acb.size());
                consume(acb.size());
                break;
            }
            // The packet may suspend, so it runs from a copy of its own.
            carried = std::move(ring->carry_packet);
            carried.insert(carried.end(), acb.begin(), acb.begin() + missing);
            // A moved-from vector has no promised contents, so it is emptied explicitly before the
            // next carry.
            ring->carry_packet.clear();
            ring->carry_dwords = 0;
            packet = carried;
            // The carried dwords already moved the read pointer when they were stored, so only the
            // new ones count now.
            advance = missing;
        } else {
            // A zero dword gives no usable length to step over, so the rest is dropped. The read
            // pointer still moves past it, which keeps the ring from appearing stuck. A carry can
            // therefore never begin with a zero header.
            if (acb[0] == 0) {
                LOG_ERROR("Render", "Zero PM4 header on compute queue {}: the {} dwords given "
                          "are skipped", vqid, acb.size());
                consume(acb.size());
                break;
            }
            const u32 length = PacketLength(PM4Header{acb[0]});
            if (acb.size() < length) {
                // Never more than the longest packet, so the carry stays bounded.
                ring->carry_packet.assign(acb.begin(), acb.end());
                ring->carry_dwords = static_cast<u32>(acb.size());
                consume(acb.size());
                break;
            }
            packet = acb.first(length);
            advance = length;
        }

        const PM4Header header{packet[0]};
        // Type 2 packets are filler: they are stepped over and not counted in packets_done.
        if (header.Type() == 2) {
            acb = acb.subspan(advance);
            consume(advance);
            continue;
        }
        if (header.Type() != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.Type());
        }
        const Op opcode = header.Opcode();
        // Read once the sent work has run, since that is where it may be set, and then used for
        // the whole packet.
        Rasterizer* const rasterizer = attached_rasterizer;
        if (rasterizer != nullptr && DrainsBeforeCompute(opcode)) {
            rasterizer->DrainDrawPipe(258, 2335, "ProcessCompute");
            if (FrameStats()) {
                stats.Count(opcode);
            }
        }
        // The cases below read packet[1] without a check of their own, so a header without a body
        // is reported and skipped here. NOP needs no body.
        if (packet.size() < 2 && opcode != Op::Nop) {
            ReportShortPacket(packet);
            acb = acb.subspan(advance);
            consume(advance);
            continue;
        }
        const void* const at = packet.data();
        // make_format_args binds to lvalues, hence the captures by reference. Callers must have
        // checked that the rasterizer is not null.
        const auto labelled = [rasterizer, &slot, &at](fmt::string_view format, auto&& call) {
            rasterizer->ScopeMarker(format, fmt::make_format_args(slot, at), call);
        };

        switch (opcode) {
        // EVENT_WRITE and ACQUIRE_MEM have had their effect already: the drain made before the
        // switch.
        case Op::Nop:
        case Op::EventWrite:
        case Op::AcquireMem:
            break;
        case Op::DispatchDirect: {
            if (packet.size() < 5) {
                ReportShortPacket(packet);
                break;
            }
            const auto patch =
                std::find_if(patches.begin(), patches.end(),
                             [&](const ComputeEngine::IndirectPatch& p) { return p.header == at; });
            // The DMA that would have filled in this packet's group counts was recorded and not
            // performed, so the counts in the packet are stale and the dispatch reads them from
            // the DMA's source.
            if (patch != patches.end()) {
                if (rasterizer != nullptr) {
                    rasterizer->DispatchIndirect(patch->address, 0, 12);
                }
                break;
            }
            // DispatchDirect takes no arguments, so the counts and the initiator have to be in the
            // queue's registers before the call.
            ComputeProgram& compute = CurrentComputeRegisters();
            compute.dispatch_initiator = packet[4];
            compute.dim_x = packet[1];
            compute.dim_y = packet[2];
            compute.dim_z = packet[3];
            if (compute.IsEnabled() && rasterizer != nullptr) {
                labelled("asc[{}]:{}:DispatchDirect", [&] { rasterizer->DispatchDirect(); });
            }
            break;
        }
        case Op::DispatchIndirect:
            if (packet.size() < 3) {
                ReportShortPacket(packet);
                break;
            }
            if (CurrentComputeRegisters().IsEnabled() && rasterizer != nullptr) {
                // The address has 48 bits: packet[1] = 0x1000 and packet[2] = 0x12 give
                // 0x1200001000.
                const VAddr address = (VAddr{packet[2] & 0xFFFF} << 32) | packet[1];
                labelled("asc[{}]:{}:DispatchIndirect",
                         [&] { rasterizer->DispatchIndirect(address, 0, 12); });
            }
            break;
        case Op::WriteData: {
            const auto* write = View<PM4CmdWriteData>(packet);
            if (write == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            // The store below is made by the CPU at once, so outstanding host copies and deferred
            // signals are waited for first; otherwise it could overtake them.
            if (rasterizer != nullptr) {
                rasterizer->DrainDrawPipe(261, 114, "WaitHostCopies");
                rasterizer->Scheduler().WaitHostCopies();
                rasterizer->Scheduler().WaitDeferredSignals();
            }
            ASSERT(write->dst_sel == 2 || write->dst_sel == 5);
            if (write->wr_one_addr != 0) {
                UNREACHABLE();
            }
            GuestAccess::Write(write->Address(), write->Payload(), WriteDataBytes(*write),
                               "compute WRITE_DATA");
            break;
        }
        case Op::MemSemaphore:
            // Retried on every resume. Suspending between attempts lets the other queues run, and
            // one of them may be what signals the semaphore.
            while (!TryMemSemaphore(packet)) {
                co_await std::suspend_always{};
            }
            break;
        case Op::WaitRegMem: {
            const auto* wait = View<PM4CmdWaitRegMem>(packet);
            if (wait == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            ASSERT((packet[1] & (1u << 8)) == 0);
            // In this mode the pipe was drained before the switch, so polling and yielding is all
            // that is left to do.
            if (!FewerDrains()) {
                if (LandDeferredFenceFor(*wait, register_file)) {
                    break;
                }
                while (!wait->TestValue(PollValue(*wait))) {
                    co_await std::suspend_always{};
                }
                break;
            }
            // A value that is decoded but still waiting in the draw pipe counts as written, which
            // lets the wait pass without a drain.
            if (wait->PollsMemory() && !HostMaskBit(kNoPendingFenceCheck)) {
                u32 value = 0;
                if (PendingFenceValue(wait->Address(), value) && wait->TestValue(value)) {
                    break;
                }
            }
            if (LandDeferredFenceFor(*wait, register_file)) {
                break;
            }
            // If the value is not there, the draw pipe may still hold the write, so it is drained
            // and the value tested again before yielding. Only when the pipe has nothing left does
            // the task suspend.
            while (!wait->TestValue(PollValue(*wait))) {
                // Read again on each turn, because the attached rasterizer may change while the
                // task is suspended.
                Rasterizer* const current = attached_rasterizer;
                if (current != nullptr && HasUnconsumedDrawPipeWork()) {
                    current->DrainDrawPipe(60, 2555, "ProcessCompute");
                    continue;
                }
                co_await std::suspend_always{};
            }
            break;
        }
        case Op::IndirectBuffer: {
            const auto buffer = IndirectBufferOf(packet, depth);
            if (buffer.empty()) {
                break;
            }
            // The child uses the same slot, and so the same compute registers. It is created
            // suspended, so the first Resume starts it.
            OwnedTask child{ProcessCompute<true>(buffer, slot, depth + 1)};
            child.Resume();
            // Only the outermost task sits in the queue. When the child waits, the parent suspends
            // as well, and each later resume is passed down until the child is done.
            while (!child.Done()) {
                co_await std::suspend_always{};
                child.Resume();
            }
            break;
        }
        case Op::ReleaseMem: {
            const auto* release = View<PM4CmdReleaseMem>(packet);
            if (release == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (rasterizer != nullptr) {
                std::array<u32, 8> payload{};
                std::memcpy(payload.data(), release, sizeof(PM4CmdReleaseMem));
                // Written after the copy so that the last dword is the pipe id, which the packet
                // itself does not supply.
                payload[7] = ring->pipe_id;
                rasterizer->RunInOrder(RunComputeReleaseMem, payload.data(), sizeof(payload),
                                       HostMaskBit(kReleaseNowBit) ? kInOrderNow : 0);
            } else {
                // With no rasterizer there is no earlier work to order against, so the release is
                // signalled directly.
                SignalComputeRelease(*release, ring->pipe_id);
            }
            break;
        }
        case Op::DmaData: {
            const auto* dma = View<PM4DmaData>(packet);
            if (dma == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (packet[4] == 0x3022C || rasterizer == nullptr) {
                break;
            }
            ASSERT(dma->das == 0);
            using Src = PM4DmaData::SrcSel;
            using Dst = PM4DmaData::DstSel;
            const bool memory_source = dma->src_sel == Src::Memory || dma->src_sel == Src::MemoryUsingL2;
            const bool memory_destination =
                dma->dst_sel == Dst::Memory || dma->dst_sel == Dst::MemoryUsingL2;
            const VAddr destination = dma->DstAddress();
            const auto first = reinterpret_cast<VAddr>(whole.data());
            const VAddr end = first + whole.size_bytes();
            // Catches a DMA that overwrites the three group counts of a dispatch in this same
            // buffer. For a 64-byte buffer at 0x1000 and a destination of 0x1024, the dword at
            // 0x1020 is tested as the header and the 12 bytes end at 0x1030, within the end at
            // 0x1040. The lower bound keeps the header read inside the buffer.
            if (memory_source && memory_destination && dma->num_bytes == 12 &&
                destination >= first + 4 && destination + 12 <= end &&
                IsDispatchDirectHeader(*reinterpret_cast<const u32*>(destination - 4))) {
                // Recorded instead of copied, and valid for this run of the buffer only.
                patches.push_back({reinterpret_cast<const u32*>(destination - 4), dma->SrcAddress()});
                break;
            }
            PerformDma(*rasterizer, *dma);
            break;
        }
        case Op::Rewind:
            if (rasterizer != nullptr) {
                // Holds the stream until bit 31 of the body dword is set. The load is atomic
                // because the dword is expected to change in memory while the task waits;
                // atomic_ref needs a non-const reference, but nothing is written.
                while ((std::atomic_ref{const_cast<u32&>(packet[1])}.load() & (1u << 31)) == 0) {
                    co_await std::suspend_always{};
                }
            }
            break;
        case Op::SetShReg: {
            const u32 offset = packet[1] & 0xFFFF;
            const auto values = packet.subspan(2);
            // Offsets in the compute window go to this queue's own registers, relative to its
            // start: 0x20C becomes index 0x0C. Other queues do not see them.
            if (offset >= kComputeShOffset && offset <= kComputeShOffset + 0x50) {
                ASSERT(values.size() <= kNumComputeRegisters);
                queues[vqid].compute_registers.WriteRegisters(offset - kComputeShOffset, values);
                break;
            }
            // Outside that window the write lands in the register file shared with the graphics
            // ring, so register_hash has to follow it. The salt sets it apart from the same packet
            // folded in without one.
            WriteRegisters(register_file, kShRegBase + offset, values, nullptr);
            register_hash = HashRegisterPacket(register_hash ^ kRegisterHashSalt, packet.data(),
                                               static_cast<u32>(packet.size()));
            break;
        }
        case Op::SetQueueReg:
            // Only logged; no register changes.
            LOG_WARNING("Render", "Encountered compute SetQueueReg: vqid = {}, reg_offset = {:#x}",
                        (packet[1] >> 16) & 0x3FF, packet[1] & 0xFF);
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), header.Count() + 1);
        }
        acb = acb.subspan(advance);
        // The guest sees the read pointer move only after the packet has been interpreted,
        // including any wait inside it.
        consume(advance);
        // Packets of nested buffers count too, so progress inside a child shows as progress of the
        // queue.
        ++packets_done;
    }
}

// The template's body is in this source file alone, so both forms are instantiated here for use
// from other files.
template Liverpool::Task Liverpool::ProcessCompute<false>(std::span<const u32>, u32, int);
template Liverpool::Task Liverpool::ProcessCompute<true>(std::span<const u32>, u32, int);

} // namespace AmdGpu
