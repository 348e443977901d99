// The graphics ring's interpreter: register packets into the register file,
// draws, dispatches and in-order events to the rasterizer, and the waits.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "common/singleton.h"
#include "core/host_imports.h"
#include "core/platform.h"
#include "shim/quarn_write_log.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_diagnostics.h"
#include "video_core/amdgpu/liverpool_internal.h"

namespace AmdGpu {

namespace {

// Calls `draw` once for each draw packet that takes a prepared record
// (DRAW_INDEX_2, DRAW_INDEX_AUTO, DRAW_INDEX_OFFSET_2) among the whole type-3
// packets of `span`, walked as the command processor walks them.
template <typename Draw>
void ForEachDrawPacket(std::span<const u32> span, Draw&& draw) {
    // The walk stops quietly at the first packet it can't take whole. A span cut by a dword count
    // may end in the middle of a packet, and that partial packet then yields no call, even when
    // its header names a draw.
    while (!span.empty()) {
        const PM4Header header{span[0]};
        // A type-2 header is a one-dword filler without a count field, so it is stepped over
        // before the length is worked out from Count().
        if (header.Type() == 2) {
            span = span.subspan(1);
            continue;
        }
        // Count() is one less than the number of dwords after the header, so the whole packet is
        // Count() + 2 dwords: a count of 1 means a header and two more, three in all.
        const std::size_t length = header.Count() + 2;
        if (header.Type() != 3 || length > span.size()) {
            return;
        }
        const PM4ItOpcode opcode = header.Opcode();
        if (opcode == PM4ItOpcode::DrawIndex2 || opcode == PM4ItOpcode::DrawIndexAuto ||
            opcode == PM4ItOpcode::DrawIndexOffset2) {
            draw();
        }
        span = span.subspan(length);
    }
}

using Op = PM4ItOpcode;
using Clock = std::chrono::steady_clock;

constexpr u64 kHashMultiplier = 0x9E3779B97F4A7C15ULL;
// A whole header dword: type 3, opcode NOP, count field 0, which makes a packet of two dwords.
// ApplyExtentHints compares for equality, so a NOP of another length does not pass for a hint.
constexpr u32 kNopHint = 0xC0001000;
constexpr u64 kWritesNow = u64{1} << 42;

// Nesting depth handed to a graphics task for its first resume.
int g_dcb_depth = 0;

long GfxStartDelayUs() {
    // The environment is read at the first call and the result kept, so a later change has no
    // effect. Text that isn't a number gives 0 through strtol, and negative values are raised to
    // 0, which turns the delay off.
    static const long delay = [] {
        const char* value = std::getenv("QUARN_GFX_START_DELAY_US");
        return value != nullptr ? std::max(0L, std::strtol(value, nullptr, 10)) : 0L;
    }();
    return delay;
}

s64 NowNs() {
    // Steady-clock time, so the start delay is not disturbed by changes to the wall clock.
    // ProcessGraphics compares it with g_last_gfx_submit_ns, which therefore has to be stamped
    // from the same clock.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Offsets at which a SET_SH_REG writes the queue's compute block instead of the file.
bool IsComputeShOffset(u32 offset) {
    // Both ends are included. Just the packet's first offset is tested, so a write that starts in
    // the block belongs to it as a whole. ApplyRegisters skips exactly the packets that the
    // SetShReg case sends to the compute block; both must keep using this test.
    return offset >= Liverpool::kComputeShOffset && offset <= Liverpool::kComputeShOffset + 0x50;
}

// Returns a view into the command buffer itself, so it must be used before the game can refill
// that memory. The 2 * count bytes stay inside the packet, which has count dwords after its first
// two. Without a terminator, find() gives npos and the whole area is kept.
std::string_view MarkerText(std::span<const u32> packet) {
    const u32 count = PM4Header{packet[0]}.Count();
    const std::string_view text{reinterpret_cast<const char*>(packet.data() + 2), 2 * count};
    return text.substr(0, text.find('\0'));
}

// Indexed by a two-bit field of the packet, so the table needs all four entries.
constexpr std::string_view kSourceSelectNames[] = {"BufferOffset", "VgtStrmoutBufferFilledSize",
                                                   "SrcAddress", "None"};

// What is known about a type-0 packet before the stream stops on it.
void ReportInvalidPacket(Rasterizer* rasterizer, std::span<const u32> whole,
                         std::span<const u32> rest, int depth) {
    using ull = unsigned long long;
    // `rest` must be the tail of `whole`: the printed offset is the byte distance between their
    // starts. A packet 16 dwords into the buffer shows as 0x40.
    const auto packet_address = reinterpret_cast<VAddr>(rest.data());
    std::printf("Invalid packet at %#llx: offset %#llx in a command buffer at %#llx of %zu dwords "
                "left (depth %d)\n",
                ull(packet_address), ull(packet_address - reinterpret_cast<VAddr>(whole.data())),
                ull(reinterpret_cast<VAddr>(whole.data())), rest.size(), depth);
    if (rasterizer != nullptr) {
        ReadbackCache& readbacks = rasterizer->Readbacks();
        std::printf("  GPU-written: %d, readback in flight: tick %llu, current tick %llu\n",
                    readbacks.IsRangeGpuWritten(packet_address, 64) ? 1 : 0,
                    ull(readbacks.PendingReadbackTick(packet_address, 64, false)),
                    ull(rasterizer->Scheduler().CurrentTick()));
    }
    std::printf("  first dwords:");
    for (std::size_t i = 0; i < std::min<std::size_t>(8, whole.size()); ++i) {
        std::printf(" %08x", whole[i]);
    }
    std::printf("\n  at the packet:");
    for (std::size_t i = 0; i < std::min<std::size_t>(8, rest.size()); ++i) {
        std::printf(" %08x", rest[i]);
    }
    std::printf("\n");
    // The caller goes straight on to UNREACHABLE_MSG, so the text has to leave the stdio buffer
    // here or it could be lost with the process.
    std::fflush(stdout);
}

void SignalIrq(Platform::InterruptId id) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(id);
}

} // namespace

// Helpers the draw engine's coroutine keeps across its suspensions: named
// types rather than lambdas, whose types have no linkage, in the frame.
namespace DrawEngine {

// Runs a packet's work inside a debug marker named after the packet, when
// the rasterizer asks for markers.
struct Labelled {
    Rasterizer* rasterizer;

    template <typename Call>
    void operator()(const char* format, const void* at, Call&& call) const {
        // The setting is read once, so the begin and the end stay paired even if markers are
        // switched on or off while the call runs.
        const bool markers = rasterizer->DebugMarkersEnabled();
        if (markers) {
            rasterizer->ScopeMarkerBegin(fmt::format(fmt::runtime(format), at), false);
        }
        call();
        if (markers) {
            rasterizer->ScopeMarkerEnd(false);
        }
    }
};

// The submission's next prepared draw, when draws are prepared.
struct NextDraw {
    DrawPreparation* preparation;

    const Vulkan::PreparedDraw* operator()() const {
        // Each draw packet must make one call, in stream order, because the records are handed out
        // by position and carry no check against the packet. Without a preparation the result is
        // null and the draw goes out with no prepared record.
        return preparation != nullptr ? preparation->NextDraw() : nullptr;
    }
};

} // namespace DrawEngine

void ReportShortPacket(std::span<const u32> packet) {
    // Reads the header, so the packet must not be empty. This merely logs; the skipping is done by
    // the caller, which leaves its case and advances by the packet's length as usual.
    const PM4Header header{packet[0]};
    LOG_ERROR("Render", "PM4 packet {} at {} is too short for its fields ({} dwords): skipped",
              NameOf(header.Opcode()), static_cast<const void*>(packet.data()), packet.size());
}

bool FewerDrains() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FEWER_DRAINS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Gives the span an indirect-buffer packet points to, or an empty one when there is nothing to
// run: packet too short, nesting too deep, memory unreadable, or size zero. Both engines treat
// empty as "carry on with the next packet", so one bad call does not end the calling stream.
std::span<const u32> IndirectBufferOf(std::span<const u32> packet, int depth) {
    const auto* indirect = View<PM4CmdIndirectBuffer>(packet);
    if (indirect == nullptr) {
        ReportShortPacket(packet);
        return {};
    }
    // `depth` is the caller's level and the called buffer would run at depth + 1. The limit also
    // ends the recursion of a buffer that calls itself, directly or through others, which would
    // otherwise pile up coroutine frames without end.
    if (depth >= kMaxIndirectDepth) {
        LOG_ERROR("Render",
                  "Indirect buffer {:#x} called at nesting depth {}, deeper than the {} levels "
                  "the GPU chains: skipped",
                  indirect->Address(), depth + 1, kMaxIndirectDepth);
        return {};
    }
    const auto buffer = GuestAccess::Dwords(indirect->Address(), indirect->ib_size);
    // An empty result for a nonzero size means the range could not be read. A size of zero is a
    // valid call with nothing in it and passes without a message.
    if (buffer.empty() && indirect->ib_size != 0) {
        LOG_ERROR("Render", "Indirect buffer {:#x} of {} dwords is not readable: skipped",
                  indirect->Address(), indirect->ib_size);
    }
    return buffer;
}

long GfxWaitSubmitDoneMs() {
    static const long ms = [] {
        const char* value = std::getenv("QUARN_GFX_WAIT_SUBMIT_DONE_MS");
        return value != nullptr ? std::max(0L, std::strtol(value, nullptr, 10)) : 0L;
    }();
    return ms;
}

bool HostMaskBit(u32 bit) {
    // Read again at each call, so a change of the mask takes effect while the program runs. The
    // relaxed load gives a whole value but orders no other memory, so nothing else may be
    // published through this mask.
    return ((__atomic_load_n(&runtime_disabled_optimizations, __ATOMIC_RELAXED) >> bit) & 1) != 0;
}

// Steps over `dwords`, which may reach exactly to the end. Past the end it logs and returns an
// empty span, which ends the caller's loop. The engines also call it with an oversized packet
// length just for that message and drop the result.
std::span<const u32> NextPacket(std::span<const u32> buffer, std::size_t dwords) {
    if (dwords > buffer.size()) {
        LOG_ERROR("Lib.GnmDriver",
                  ": packet length exceeds remaining submission size. Packet dword count={}, "
                  "remaining submission dwords={}",
                  dwords, buffer.size());
        return {};
    }
    return buffer.subspan(dwords);
}

u64 Liverpool::HashRegisterPacket(u64 hash, const u32* dwords, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        // Each step depends on the previous hash, so the same dwords in another order give another
        // result. A multiplication carries changes upward only; the shift on the next line brings
        // the high bits back down, so that they affect the low ones too.
        hash = (hash ^ dwords[i]) * kHashMultiplier;
        hash ^= hash >> 29;
    }
    return hash;
}

namespace {

// The register effect of one type-3 packet; true when the packet counts for
// the register hash.
[[gnu::always_inline]] inline bool ApplyRegisters(Regs& regs, std::span<const u32> packet,
                                                  RegDirty* dirty) {
    if (packet.empty()) {
        return false;
    }
    const PM4Header header{packet[0]};
    // A whole type-3 packet has at least two dwords, so the cases below may read packet[1] without
    // a test. Whatever lies beyond it needs a check of `length` first.
    const u32 length = header.Count() + 2;
    if (header.Type() != 3 || packet.size() < length) {
        return false;
    }
    auto& reg = regs.reg_array;
    const auto mark = [dirty](std::initializer_list<u32> registers) {
        if (dirty != nullptr) {
            for (const u32 r : registers) {
                dirty->MarkRange(r, 1);
            }
        }
    };
    const auto set_low_byte = [&reg](u32 r, u32 value) {
        // Replaces the low 8 bits and keeps the upper 24: a register holding 0x12345600 given
        // 0xABCD becomes 0x123456CD. These registers take the high byte of an address, and their
        // other bits must survive.
        reg[r] = (reg[r] & ~0xFFu) | (value & 0xFFu);
    };
    const auto write_block = [&](u32 base, bool skip_compute) {
        const u32 offset = packet[1] & 0xFFFF;
        // The compute block belongs to a queue, not to the register file, and is written by the
        // SetShReg case of ProcessGraphics. The packet still returns true from here, so it counts
        // for the register hash although the file is unchanged.
        if (skip_compute && IsComputeShOffset(offset)) {
            return;
        }
        WriteRegisters(regs, base + offset, packet.subspan(2), dirty);
    };
    switch (header.Opcode()) {
    case Op::ClearState:
        regs.SetDefaults();
        // The defaults replace the whole file, so every block is marked rather than single
        // registers, and the reset itself is recorded as well.
        if (dirty != nullptr) {
            dirty->blocks.set();
            dirty->clear_state_seen = true;
        }
        break;
    case Op::IndexBufferSize:
        reg[Reg::VgtNumIndices] = packet[1];
        mark({Reg::VgtNumIndices});
        break;
    case Op::IndexBase:
        if (length < 3) {
            return false;
        }
        reg[Reg::VgtDmaBase] = packet[1];
        set_low_byte(Reg::VgtDmaBaseHi, packet[2]);
        mark({Reg::CbBlend0Control});
        break;
    case Op::DrawIndex2:
        // The length is tested before the first store, so a short packet changes no register,
        // marks nothing dirty and stays out of the hash, instead of leaving half of its values
        // behind.
        if (length < 6) {
            return false;
        }
        reg[Reg::VgtDmaMaxSize] = packet[1];
        reg[Reg::VgtDmaBase] = packet[2];
        set_low_byte(Reg::VgtDmaBaseHi, packet[3]);
        reg[Reg::VgtNumIndices] = packet[4];
        reg[Reg::VgtDrawInitiator] = packet[5];
        mark({Reg::CbBlend0Control, 0xA280, 0xC240});
        break;
    case Op::IndexType:
        reg[Reg::VgtDmaIndexType] = packet[1];
        mark({0xA280});
        break;
    case Op::DrawIndexAuto:
        if (length < 3) {
            return false;
        }
        reg[Reg::VgtNumIndices] = packet[1];
        reg[Reg::VgtDrawInitiator] = packet[2];
        mark({0xC240, Reg::CbBlend0Control});
        break;
    case Op::NumInstances:
        reg[Reg::VgtNumInstances] = packet[1];
        mark({0xC240});
        break;
    case Op::DrawIndexOffset2:
        if (length < 5) {
            return false;
        }
        // packet[2], the index offset, is passed over because no register takes it here;
        // ProcessGraphics reads it from the packet and hands it to Draw.
        reg[Reg::VgtDmaMaxSize] = packet[1];
        reg[Reg::VgtNumIndices] = packet[3];
        reg[Reg::VgtDrawInitiator] = packet[4];
        mark({Reg::CbBlend0Control, 0xA280, 0xC240});
        break;
    case Op::EventWrite:
        // The event type is in the low six bits. Of the events, just the streamout flush touches a
        // register: its done bit is set at once, so a later WAIT_REG_MEM that polls this register
        // through PollValue finds it set.
        if (static_cast<EventType>(packet[1] & 0x3F) != EventType::SoVgtStreamoutFlush) {
            return false;
        }
        reg[Reg::VgtStrmoutBufferUpdateDone] |= 1u;
        mark({Reg::VgtStrmoutBufferUpdateDone});
        break;
    case Op::SetConfigReg:
        write_block(kConfigRegBase, false);
        break;
    case Op::SetContextReg:
        write_block(kContextRegBase, false);
        break;
    case Op::SetShReg:
        write_block(kShRegBase, true);
        break;
    case Op::SetUconfigReg:
        write_block(kUconfigRegBase, false);
        break;
    default:
        // Packets without a register effect report false, which keeps them out of the hash: two
        // streams that differ only in such packets end with the same value.
        return false;
    }
    return true;
}

} // namespace

void Liverpool::ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet, u64& hash,
                                            RegDirty* dirty) {
    // A true result proves that the packet is present in full, which makes it valid to hash
    // Count() + 2 dwords from its start. The header is hashed with the payload, so equal values
    // sent by different opcodes give different hashes.
    if (ApplyRegisters(regs, packet, dirty)) {
        hash = HashRegisterPacket(hash, packet.data(), PM4Header{packet[0]}.Count() + 2);
    }
}

void Liverpool::ApplyGraphicsRegisterPacket(Regs& regs, std::span<const u32> packet,
                                            RegDirty* dirty) {
    // The same register effect for callers that keep no hash.
    ApplyRegisters(regs, packet, dirty);
}

ComputeProgram& Liverpool::CurrentComputeRegisters() {
    // Any serving_queue of zero or below selects queue 0, so the index can't go negative.
    return queues[serving_queue > 0 ? serving_queue : 0].compute_registers;
}

bool Liverpool::DrainsBefore(PM4ItOpcode opcode) const {
    // The opcodes listed run without emptying the draw pipe first; they touch registers alone, go
    // through the rasterizer, or see to their own ordering, as WAIT_REG_MEM does. Any other opcode
    // waits for earlier work, for example COND_EXEC and MEM_SEMAPHORE, which read guest memory
    // that this work may still write. An unlisted new opcode therefore gets the slow but ordered
    // path.
    switch (opcode) {
    case Op::Nop:
    case Op::SetBase:
    case Op::ClearState:
    case Op::IndexBufferSize:
    case Op::DispatchDirect:
    case Op::DispatchIndirect:
    case Op::SetPredication:
    case Op::DrawIndirect:
    case Op::DrawIndexIndirect:
    case Op::IndexBase:
    case Op::DrawIndex2:
    case Op::ContextControl:
    case Op::IndexType:
    case Op::DrawIndirectMulti:
    case Op::DrawIndexAuto:
    case Op::NumInstances:
    case Op::DrawIndexOffset2:
    case Op::WriteData:
    case Op::DrawIndexIndirectMulti:
    case Op::WaitRegMem:
    case Op::IndirectBuffer:
    case Op::PfpSyncMe:
    case Op::EventWrite:
    case Op::EventWriteEop:
    case Op::EventWriteEos:
    case Op::DmaData:
    case Op::AcquireMem:
    case Op::SetConfigReg:
    case Op::SetContextReg:
    case Op::SetShReg:
    case Op::SetUconfigReg:
    case Op::IncrementDeCounter:
    case Op::WaitOnCeCounter:
    case Op::DrawIndexIndirectCountMulti:
        return false;
    default:
        return true;
    }
}

// `packet` is the start of `rest`, which runs on to the end of the command buffer. The extent
// comes from a NOP that follows the register packet, so the packet alone is not enough to find it.
void Liverpool::ApplyExtentHints(std::span<const u32> packet, std::span<const u32> rest) {
    const u32 offset = packet[1] & 0xFFFF;
    const u32 count = PM4Header{packet[0]}.Count();
    // The hint NOP sits at `at` and its extent right after it; both must lie in the buffer.
    const auto hint = [&rest](std::size_t at, const char* message) {
        ASSERT_MSG(at + 1 < rest.size() && rest[at] == kNopHint, "{}", message);
        return std::bit_cast<CbDbExtent>(rest[at + 1]);
    };
    // Offsets in the packet count from the context register base, so the register numbers are
    // brought to the same origin before they are compared.
    constexpr u32 kColorBase = Reg::CbColor0Base - kContextRegBase;
    constexpr u32 kStride = sizeof(ColorBuffer) / sizeof(u32);
    for (u32 i = 0; i < Regs::kNumColorBuffers; ++i) {
        if (offset == kColorBase + kStride * i) {
            // Count() equals the number of register values in a SET packet. Just these three
            // lengths are followed by a hint; any other write starting at the target's base
            // register clears the extent, so that one from an earlier surface does not stay on the
            // new one.
            const bool hinted = count == 11 || count == 13 || count == 14;
            color_target_extents[i] =
                hinted ? hint(packet.size(), "NOP hint is missing in CB setup sequence")
                       : CbDbExtent{};
        } else if (offset == kColorBase + 7 + kStride * i && count == 4) {
            // A four-value write starting seven registers into the target. The packet is six
            // dwords long, so the hint NOP is at rest[6] and the extent at rest[7]. Other lengths
            // at this offset leave the stored extent alone.
            color_target_extents[i] = hint(packet.size(), "NOP hint is missing in CB setup sequence");
        }
    }
    if (offset == Reg::DbZInfo - kContextRegBase) {
        // The index counts from the start of the depth packet. With a count of 8 that packet ends
        // after ten dwords, so twelve more, belonging to packets in between, come before the hint
        // at 22. Any other count clears the extent.
        depth_target_extent =
            count == 8 ? hint(22, "NOP hint is missing in DB setup sequence") : CbDbExtent{};
    }
}

void Liverpool::HandleNop(std::span<const u32> packet) {
    // A count of 0 leaves a single payload dword. Extent hints have this form, and their dword is
    // data for ApplyExtentHints that must not be taken for a marker code.
    if (PM4Header{packet[0]}.Count() == 0) {
        return;
    }
    Rasterizer* rasterizer = attached_rasterizer;
    const bool markers = rasterizer != nullptr && guest_markers_enabled;
    switch (packet[1]) {
    case kNopLabelBegin:
        if (markers) {
            rasterizer->ScopeMarkerBegin(MarkerText(packet), true);
        }
        break;
    case kNopLabelEnd:
        if (markers) {
            rasterizer->ScopeMarkerEnd(true);
        }
        break;
    case kNopColoredLabel:
        if (markers) {
            const std::string_view text = MarkerText(packet);
            // The colour follows the text area, 2 * count bytes rounded up to whole dwords. With a
            // count of 6 that is 12 bytes or three dwords, so the colour is at index 5. With a
            // count of 1 the index is 3, past the three-dword packet, and the colour falls back to
            // 0.
            const std::size_t color_at = 2 + (2 * (PM4Header{packet[0]}.Count()) + 3) / 4;
            const u32 color = color_at < packet.size() ? packet[color_at] : 0;
            rasterizer->ScopedMarkerInsertColor(text, color, true);
        }
        break;
    case kNopFlipRequest:
        if (rasterizer != nullptr) {
            // The flip is queued behind the work already given to the rasterizer, so the game is
            // not told of it before the draws it shows. With no rasterizer there is nothing to
            // wait behind, and the interrupt is raised at once.
            rasterizer->RunInOrder(SignalFlip, packet.data(), 4, kWritesNow);
        } else {
            SignalIrq(Platform::InterruptId::GfxFlip);
        }
        break;
    default:
        break;
    }
}

void Liverpool::HandleWriteData(std::span<const u32> packet) {
    const auto* write = reinterpret_cast<const PM4CmdWriteData*>(packet.data());
    const u32 destination_select = (packet[1] >> 8) & 0xF;
    ASSERT((destination_select == 2 || destination_select == 5) && ((packet[1] >> 16) & 1) == 0);
    // The header, the control dword and the two address dwords make four. This has to be known
    // before Address() or the payload is read.
    if (packet.size() < 4) {
        LOG_ERROR("Render", "WRITE_DATA at {} has no room for an address and payload: skipped",
                  static_cast<const void*>(packet.data()));
        return;
    }
    const u32 bytes = WriteDataBytes(*write);
    const VAddr address = write->Address();
    if (attached_rasterizer == nullptr) {
        GuestAccess::Write(address, write->Payload(), bytes, "WRITE_DATA");
        return;
    }
    QuarnWriteLog::NoteIntent(address, write->Payload(), bytes, QuarnWriteLog::Source::WriteData);
    // What the pending write notes is read before the packet is handed over:
    // once the recorder has performed it, the game may reuse the buffer.
    u64 value = 0;
    // Values of up to eight bytes are kept for the pending note, with the unused upper bytes left
    // zero. Longer writes are noted with the value 0 and their real byte count.
    if (bytes <= sizeof(value)) {
        std::memcpy(&value, write->Payload(), bytes);
    }
    // A true result means the write has been taken but may not have landed, so it is noted as
    // pending. On false no note is left behind.
    if (attached_rasterizer->RunInOrder(RunWriteData, packet.data(),
                                        static_cast<u32>(packet.size_bytes()), kWritesNow)) {
        NotePendingWrite(address, value, bytes);
        attached_rasterizer->NotePendingGpuWrite(address, bytes);
    }
}

void Liverpool::HandleEventWrite(std::span<const u32> packet) {
    const auto control = std::bit_cast<EventControl>(packet[1]);
    LOG_DEBUG("Render", "Encountered EventWrite: event_type = {}, event_index = {}",
              NameOf(control.event_type), static_cast<u32>(control.event_index));
    // All other events are finished here; the streamout flush had its register effect in
    // ApplyRegisters, before this call.
    if (control.event_type != EventType::PixelPipeStatDump ||
        control.event_index != EventIndex::ZpassDone) {
        return;
    }
    const auto* event = View<PM4CmdEventWrite>(packet);
    if (event == nullptr) {
        ReportShortPacket(packet);
        return;
    }
    const VAddr address = event->Address();
    // Each render backend has a 16-byte slot, and the count goes into its first eight bytes with
    // bit 63 set as the sign that the value is there. The bit is added to the stored copy, not to
    // the running counter.
    for (u32 i = 0; i < render_backend_count; ++i) {
        GuestAccess::Store(address + 16 * i, occlusion_counter | (u64{1} << 63), "ZPASS_DONE dump");
    }
    // The counter moves on after each dump, so the dump that begins a query and the one that ends
    // it differ by a nonzero amount in each slot. No samples are really counted: a query bracketed
    // this way reads as visible.
    occlusion_counter += 0x2FFFFFF;
}

void Liverpool::HandleDmaData(std::span<const u32> packet) {
    const auto* dma = View<PM4DmaData>(packet);
    if (dma == nullptr) {
        ReportShortPacket(packet);
        return;
    }
    // Tested after the View check because it reads the fifth dword. Packets that leave here queue
    // nothing and note no pending write.
    if (packet[4] == 0x3022C || attached_rasterizer == nullptr) {
        return;
    }
    // Read once, before the recorder may perform it and the game reuse the buffer.
    const PM4DmaData copy = *dma;
    // Just the two memory destinations leave a range of guest memory waiting for a write, so other
    // destinations are run without a note.
    if (attached_rasterizer->RunInOrder(RunDmaData, &copy, sizeof(PM4DmaData), kWritesNow) &&
        (copy.dst_sel == PM4DmaData::DstSel::Memory ||
         copy.dst_sel == PM4DmaData::DstSel::MemoryUsingL2)) {
        attached_rasterizer->NotePendingGpuWrite(copy.DstAddress(), copy.num_bytes);
    }
}

// Makes one attempt and returns true when the stream may go on. False means that nothing was
// changed and the caller should suspend and try again. A short packet returns true, since retrying
// it would hold the stream forever.
bool Liverpool::TryMemSemaphore(std::span<const u32> packet) {
    const auto* semaphore = View<PM4CmdMemSemaphore>(packet);
    if (semaphore == nullptr) {
        ReportShortPacket(packet);
        return true;
    }
    const VAddr address = semaphore->Address();
    constexpr const char* kPurpose = "MEM_SEMAPHORE";
    if (semaphore->IsSignal()) {
        // A nonzero signal_type stores 1 whatever the count was; otherwise the count goes up by
        // one, from 2 to 3 for instance.
        const u64 value =
            semaphore->signal_type != 0 ? 1 : GuestAccess::Load<u64>(address, kPurpose) + 1;
        GuestAccess::Store(address, value, kPurpose);
        return true;
    }
    const u64 value = GuestAccess::Load<u64>(address, kPurpose);
    // Zero means that no signal is left to take. Otherwise the wait uses up one: a count of 3
    // becomes 2 and the stream goes on.
    if (value == 0) {
        return false;
    }
    GuestAccess::Store(address, value - 1, kPurpose);
    return true;
}

u32 Liverpool::PollValue(const PM4CmdWaitRegMem& wait) const {
    if (wait.PollsMemory()) {
        return GuestAccess::Load<u32>(wait.Address(), "WAIT_REG_MEM poll");
    }
    const u32 reg = wait.Register();
    // The index comes from the packet, so it is checked before it reaches the array. The 0
    // returned for a bad index is then tested like a real value and may or may not satisfy the
    // wait.
    if (reg >= kNumRegs) {
        LOG_ERROR("Render", "WAIT_REG_MEM polls register {:#x} outside the register file: reads 0",
                  reg);
        return 0;
    }
    return register_file.reg_array[reg];
}

bool Liverpool::PendingWriteSatisfies(const PM4CmdWaitRegMem& wait) const {
    if (!wait.PollsMemory() || HostMaskBit(kNoPendingFenceCheck)) {
        return false;
    }
    u32 value = 0;
    // PendingFenceValue looks for a noted write to the polled address, and the test runs on the
    // value that write will store. The wait can thus end before the memory changes. When no such
    // write is known, `value` is not tested and the answer is false.
    return PendingFenceValue(wait.Address(), value) && wait.TestValue(value);
}

bool Liverpool::WaitLabelOnVideoOut(const PM4CmdWaitRegMem& wait) {
    if (video_out_port == nullptr || !wait.PollsMemory()) {
        return false;
    }
    const VAddr address = wait.Address();
    // Both label addresses are included in the range. Any other address is left to the polling
    // loop in ProcessGraphics.
    if (address < video_out_port->FirstLabelAddress() ||
        address > video_out_port->LastLabelAddress()) {
        return false;
    }
    {
        std::scoped_lock lock{queues[0].queue_mutex};
        // WaitLabels below blocks the thread instead of suspending the coroutine. That is
        // acceptable just when all pending tasks are queue 0's own; with work on another queue,
        // false sends the caller to the polling wait, which gives the others their turns. The lock
        // covers the comparison and is gone before the wait.
        if (pending_task_count.load() != queues[0].tasks.size()) {
            return false;
        }
    }
    if (attached_rasterizer != nullptr) {
        // This thread is about to block and could not push queued draws along from inside the
        // wait, so they are drained first; the label may depend on them.
        attached_rasterizer->DrainDrawPipe(0x3C, 2079, "ProcessGraphics");
    }
    video_out_port->WaitLabels([&] { return wait.TestValue(PollValue(wait)); });
    return true;
}

// Runs the constant engine's stream as a coroutine inside ProcessGraphics, which owns it and
// resumes it. It writes constants into the shared heap, copies them out to guest memory, and steps
// constant_engine_counter, on which the draw stream waits.
Liverpool::Task Liverpool::ProcessCeUpdate(std::span<const u32> ccb, int depth) {
    auto& heap = ConstantEngine::constants_heap;
    while (!ccb.empty()) {
        ProcessCommands();
        const PM4Header header{ccb[0]};
        // A zero dword also decodes as a type-0 header, so this test has to come before the type
        // check: unfilled memory just ends this stream, whereas other non-type-3 headers stop the
        // program.
        if (ccb[0] == 0) {
            LOG_ERROR("Render", "Zero PM4 header at {}: the {} dwords left of the constant "
                      "command buffer (depth {}) are skipped", fmt::ptr(ccb.data()), ccb.size(),
                      depth);
            break;
        }
        if (header.Type() != 3) {
            UNREACHABLE_MSG("Invalid PM4 type {}", header.Type());
        }
        const u32 length = header.Count() + 2;
        if (length > ccb.size()) {
            NextPacket(ccb, length);
            break;
        }
        const auto packet = ccb.first(length);
        switch (header.Opcode()) {
        case Op::Nop:
            break;
        case Op::IndirectBufferConst: {
            const auto buffer = IndirectBufferOf(packet, depth);
            if (buffer.empty()) {
                break;
            }
            // The child runs until it waits or ends. Whenever it waits, this frame suspends too
            // and resumes it at its next turn, so a wait deep in nested buffers gives up the
            // thread through every level. A child that does not wait finishes without a
            // suspension.
            OwnedTask child{ProcessCeUpdate(buffer, depth + 1)};
            child.Resume();
            while (!child.Done()) {
                co_await std::suspend_always{};
                child.Resume();
            }
            break;
        }
        case Op::WriteConstRam: {
            // The offset is limited to the heap size first, so the subtraction below can't wrap.
            // An offset at or past the end leaves 0 bytes to copy, and a block that crosses the
            // end is cut there.
            const u32 offset = std::min<u32>(packet[1] & 0xFFFF, kConstantRamBytes);
            const std::size_t bytes =
                std::min<std::size_t>(std::size_t{header.Count()} * 4, kConstantRamBytes - offset);
            std::memcpy(heap.data() + offset, packet.data() + 2, bytes);
            break;
        }
        case Op::DumpConstRam: {
            const auto* dump = View<PM4CmdConstRamDump>(packet);
            if (dump == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (attached_rasterizer != nullptr) {
                // Draws issued earlier may still have to read the memory this dump overwrites, so
                // the pipe is emptied before the copy.
                attached_rasterizer->DrainDrawPipe(0x100, 1162, "ProcessCeUpdate");
            }
            const u32 offset = std::min<u32>(dump->offset, kConstantRamBytes);
            const u32 bytes = std::min<u32>(dump->num_dw * 4, kConstantRamBytes - offset);
            QuarnWriteLog::Note(dump->Address(), heap.data() + offset, bytes,
                                QuarnWriteLog::Source::DumpConstRam);
            GuestAccess::Write(dump->Address(), heap.data() + offset, bytes, "DUMP_CONST_RAM");
            break;
        }
        case Op::IncrementCeCounter:
            // Releases a WAIT_ON_CE_COUNTER in the draw stream, so it has to stay behind the dumps
            // that come before it in the stream.
            ++constant_engine_counter;
            break;
        case Op::WaitOnDeCounterDiff: {
            const u32 diff = packet[1];
            while (draw_engine_counter < constant_engine_counter &&
                   draw_engine_counter - constant_engine_counter >= diff) {
                co_await std::suspend_always{};
            }
            break;
        }
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(header.Opcode()), header.Count() + 1);
        }
        ccb = NextPacket(ccb, length);
        ++packets_done;
    }
}

// Interprets one command buffer as a coroutine. Each suspension gives the command thread back, and
// the owner resumes it at the same packet. Buffers called from the stream run through this
// function as well, with an empty `ccb` and kNoSubmission, which keeps them out of draw
// preparation, retirement and the submission count.
Liverpool::Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb,
                                           u64 submission_id) {
    // Copied into the frame at the first resume, because the calling stream restores the global
    // right after it. A later read would give some other task's level.
    const int depth = g_dcb_depth;
    const std::span<const u32> whole_dcb = dcb;
    if (const long wait_ms = GfxWaitSubmitDoneMs(); wait_ms > 0) {
        std::pair<u64, Clock::time_point> record{};
        {
            std::scoped_lock lock{submit_done_records_mutex};
            if (!submit_done_records.empty()) {
                record = submit_done_records.front();
                submit_done_records.pop_front();
            }
        }
        // Ends when submit_done_gen passes the recorded generation, for example at 6 for a record
        // of 5, or wait_ms after the recorded time. The limit runs from the record, not from the
        // start of this loop, so a record already that old costs no sleep.
        while (submit_done_gen.load() <= record.first &&
               Clock::now() - record.second < std::chrono::milliseconds{wait_ms}) {
            std::this_thread::sleep_for(std::chrono::microseconds{100});
        }
    }
    if (const long delay_us = GfxStartDelayUs(); delay_us > 0) {
        // The deadline is fixed once from the latest submit time, with microseconds turned into
        // nanoseconds, so later submissions don't push it back. Sleeping at most 200 microseconds
        // at a time, the loop checks the clock again after each slice.
        const s64 until = g_last_gfx_submit_ns.load() + delay_us * 1000;
        for (s64 now = NowNs(); now < until; now = NowNs()) {
            std::this_thread::sleep_for(std::chrono::nanoseconds{std::min<s64>(until - now, 200'000)});
        }
    }
    DrawPreparation* preparation = nullptr;
    if (submission_id != kNoSubmission && attached_rasterizer != nullptr) {
        preparation = attached_rasterizer->Preparation();
        if (preparation != nullptr) {
            // The preparation gets the register file and the hash as they stand before any packet
            // of this submission is applied; calling it later would start it from the wrong state.
            preparation->BeginSubmission(submission_id, register_file, register_hash);
        }
    }
    if (DcbStatsEnabled()) {
        NoteDcbStats(dcb, depth);
    }
    constant_engine_counter = 0;
    draw_engine_counter = 0;
    OwnedTask constant_engine;
    if (!ccb.empty()) {
        constant_engine.Reset(ProcessCeUpdate(ccb));
        // The constant engine goes first, up to its first wait, so constants it can write without
        // waiting are in memory before the first draw packet is read.
        constant_engine.Resume();
    }

    Rasterizer* const rasterizer = attached_rasterizer;
    // Built even when there is no rasterizer. The call operator dereferences the pointer, so each
    // use below sits behind a null check.
    const DrawEngine::Labelled labelled{rasterizer};
    const DrawEngine::NextDraw next_draw{preparation};

    while (!dcb.empty()) {
        ProcessCommands();
        const PM4Header header{dcb[0]};
        if (header.Type() == 2) {
            dcb = NextPacket(dcb, 1);
            continue;
        }
        if (dcb[0] == 0) {
            // Memory the game never filled (or filled late): nothing after it
            // can be trusted to be packets.
            LOG_ERROR("Render", "Zero PM4 header at {}: the {} dwords left of the command buffer "
                      "(depth {}) are skipped", fmt::ptr(dcb.data()), dcb.size(), depth);
            break;
        }
        if (header.Type() == 0) {
            ReportInvalidPacket(attached_rasterizer, whole_dcb, dcb, depth);
            UNREACHABLE_MSG("Unimplemented PM4 type 0, base reg: {}, size: {}",
                            header.BaseIndex(), header.Count() + 1);
        }
        if (header.Type() == 1) {
            UNREACHABLE_MSG("Wrong PM4 type {}", header.Type());
        }
        const u32 length = header.Count() + 2;
        if (length > dcb.size()) {
            NextPacket(dcb, length);
            break;
        }
        const auto packet = dcb.first(length);
        const void* const at = packet.data();
        // Registers are updated before the switch, so a draw sees the values carried by its own
        // packet, and packets that do nothing but set registers need no work in their case.
        ApplyGraphicsRegisterPacket(register_file, packet, register_hash, &register_dirty);
        const PM4ItOpcode opcode = header.Opcode();
        if (rasterizer != nullptr && DrainsBefore(opcode)) {
            rasterizer->DrainDrawPipe(static_cast<u32>(opcode), 1571, "ProcessGraphics");
            // After the drain, the signals put off by the scheduler are waited for as well, so
            // that the packet's own reads of guest memory come after them.
            rasterizer->Scheduler().WaitDeferredSignals();
        }
        // COND_EXEC is the one case that raises this, to step over the packets it skips along with
        // itself.
        std::size_t advance = length;

        switch (opcode) {
        case Op::Nop:
            HandleNop(packet);
            break;
        case Op::SetBase: {
            const auto* base = View<PM4CmdSetBase>(packet);
            if (base == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            ASSERT(base->base_index == PM4CmdSetBase::kDrawIndexIndirPatchTable);
            // Kept as a member, so it holds for the indirect draws and dispatches that follow, in
            // called buffers too, until the next SET_BASE. Their packets carry offsets from this
            // address.
            indirect_base_address = base->Address();
            break;
        }
        case Op::ClearState:
        case Op::IndexBufferSize:
        case Op::IndexBase:
        case Op::ContextControl:
        case Op::IndexType:
        case Op::NumInstances:
        case Op::PfpSyncMe:
        case Op::AcquireMem:
        case Op::SetConfigReg:
        case Op::SetUconfigReg:
            break;
        case Op::DispatchDirect: {
            if (length < 5) {
                ReportShortPacket(packet);
                break;
            }
            // DispatchDirect() takes no arguments, so the sizes and the initiator have to be in
            // the compute registers before the call. They are stored even when the dispatch itself
            // is not made.
            ComputeProgram& compute = CurrentComputeRegisters();
            compute.dispatch_initiator = packet[4];
            compute.dim_x = packet[1];
            compute.dim_y = packet[2];
            compute.dim_z = packet[3];
            if (compute.IsEnabled() && rasterizer != nullptr) {
                labelled("gfx:{}:DispatchDirect", at, [&] { rasterizer->DispatchDirect(); });
            }
            break;
        }
        case Op::DispatchIndirect:
            if (CurrentComputeRegisters().IsEnabled() && rasterizer != nullptr) {
                labelled("gfx:{}:DispatchIndirect", at, [&] {
                    // The arguments are 12 bytes at the base plus the packet's offset: three
                    // dwords, one group count for each dimension.
                    rasterizer->DispatchIndirect(indirect_base_address, packet[1], 12);
                });
            }
            break;
        case Op::SetPredication: {
            static std::once_flag logged;
            std::call_once(logged, [] { LOG_WARNING("Render", "Unimplemented IT_SET_PREDICATION"); });
            break;
        }
        case Op::CondExec: {
            const auto* condition = View<PM4CmdCondExec>(packet);
            if (condition == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (packet[2] >= 0x10000000) {
                LOG_WARNING("Render", "IT_COND_EXEC used a reserved command");
            }
            if (GuestAccess::Load<u8>(condition->Address(), "COND_EXEC") == 0) {
                // exec_count is in dwords and counts from the end of this packet: a 4-dword packet
                // with a count of 10 advances by 14. The skipped packets don't reach the register
                // file either. A count past the end makes NextPacket log and end this stream.
                advance += condition->exec_count;
                // The skipped draws were prepared like any other: their records
                // are passed over, so that the draws after them get their own.
                const std::size_t skipped =
                    std::min<std::size_t>(condition->exec_count, dcb.size() - length);
                ForEachDrawPacket(dcb.subspan(length, skipped), [&] { next_draw(); });
            }
            break;
        }
        case Op::DrawIndirect:
        case Op::DrawIndexIndirect: {
            const auto* draw = View<PM4CmdDrawIndirect>(packet);
            if (draw == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (rasterizer != nullptr) {
                const bool indexed = opcode == Op::DrawIndexIndirect;
                labelled(indexed ? "gfx:{}:DrawIndexIndirect" : "gfx:{}:DrawIndirect", at, [&] {
                    // A single draw is a multi-draw with a count of 1 and no count address. The
                    // argument record is five dwords, 20 bytes, for an indexed draw and four
                    // dwords, 16 bytes, for a plain one.
                    rasterizer->DrawIndirect(indexed, indirect_base_address, draw->data_offset,
                                             indexed ? 20 : 16, 1, 0, draw->base_vtx_loc,
                                             draw->start_inst_loc);
                });
            }
            break;
        }
        case Op::DrawIndex2:
        case Op::DrawIndexAuto:
        case Op::DrawIndexOffset2: {
            if (rasterizer == nullptr) {
                break;
            }
            // Every draw packet takes its record, a short one too, so that
            // later draws keep theirs.
            const Vulkan::PreparedDraw* prepared = next_draw();
            if (opcode == Op::DrawIndexOffset2 && length < 3) {
                ReportShortPacket(packet);
                break;
            }
            const bool indexed = opcode != Op::DrawIndexAuto;
            const u32 index_offset = opcode == Op::DrawIndexOffset2 ? packet[2] : 0;
            const char* label = opcode == Op::DrawIndex2      ? "gfx:{}:DrawIndex2"
                                : opcode == Op::DrawIndexAuto ? "gfx:{}:DrawIndexAuto"
                                                              : "gfx:{}:DrawIndexOffset2";
            labelled(label, at, [&] { rasterizer->Draw(indexed, index_offset, prepared); });
            break;
        }
        case Op::DrawIndirectMulti:
        case Op::DrawIndexIndirectMulti: {
            const auto* draw = View<PM4CmdDrawIndirectMulti>(packet);
            if (draw == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (rasterizer != nullptr) {
                const bool indexed = opcode == Op::DrawIndexIndirectMulti;
                labelled(indexed ? "gfx:{}:DrawIndexIndirectMulti" : "gfx:{}:DrawIndirectMulti",
                         at, [&] {
                             rasterizer->DrawIndirect(indexed, indirect_base_address,
                                                      draw->data_offset, draw->stride, draw->count,
                                                      0, draw->base_vtx_loc, draw->start_inst_loc);
                         });
            }
            break;
        }
        case Op::DrawIndexIndirectCountMulti: {
            const auto* draw = View<PM4CmdDrawIndexIndirectCountMulti>(packet);
            if (draw == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (rasterizer != nullptr) {
                labelled("gfx:{}:DrawIndexIndirectCountMulti", at, [&] {
                    // The address of the draw count is passed only when the packet enables it.
                    // Otherwise it is 0, as in the other indirect draws, and the packet's own
                    // count stands.
                    rasterizer->DrawIndirect(
                        true, indirect_base_address, draw->data_offset, draw->stride, draw->count,
                        draw->count_indirect_enable ? draw->CountAddress() : 0,
                        draw->base_vtx_loc, draw->start_inst_loc);
                });
            }
            break;
        }
        case Op::StrmoutBufferUpdate:
            LOG_WARNING("Render.Vulkan",
                        "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, "
                        "source_select = {}, buffer_select = {}",
                        packet[1] & 1, kSourceSelectNames[(packet[1] >> 1) & 3],
                        (packet[1] >> 8) & 3);
            break;
        case Op::WriteData:
            HandleWriteData(packet);
            break;
        case Op::MemSemaphore:
            // A failed attempt changes nothing, so it can be repeated at each resume. Suspending
            // in between lets the queue that will signal the semaphore run on this same thread.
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
            // The tests run in order and stop at the first that settles the wait. With
            // QUARN_FEWER_DRAINS on, a noted pending write is tried before LandDeferredFenceFor;
            // without it, only when that call has not settled the wait.
            if (WaitLabelOnVideoOut(*wait) || (FewerDrains() && PendingWriteSatisfies(*wait)) ||
                LandDeferredFenceFor(*wait, register_file) || PendingWriteSatisfies(*wait)) {
                break;
            }
            GfxWaitTrace trace{*wait};
            while (true) {
                const u32 value = PollValue(*wait);
                const bool met = wait->TestValue(value);
                trace.OnTest(value, met);
                if (met) {
                    break;
                }
                // Draws still in the pipe may lead to the very write this wait needs. They are
                // drained and the value tested again before the coroutine suspends.
                if (HasUnconsumedDrawPipeWork()) {
                    rasterizer->DrainDrawPipe(0x3C, 2126, "ProcessGraphics");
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
            OwnedTask child{ProcessGraphics(buffer, {}, kNoSubmission)};
            // The level is in the global just for the child's first resume, which is when the
            // child copies it. From depth 0 the child reads 1, and a buffer it calls reads 2.
            // Restoring it at once keeps other streams from picking it up.
            const int saved_depth = std::exchange(g_dcb_depth, depth + 1);
            child.Resume();
            g_dcb_depth = saved_depth;
            while (!child.Done()) {
                co_await std::suspend_always{};
                child.Resume();
            }
            break;
        }
        case Op::CopyData:
            LOG_WARNING("Render",
                        "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, "
                        "wr_confirm = {}, engine_sel = {}",
                        packet[1] & 0xF, (packet[1] >> 8) & 0xF, (packet[1] >> 16) & 1,
                        (packet[1] >> 20) & 1, packet[1] >> 30);
            break;
        case Op::EventWrite:
            HandleEventWrite(packet);
            break;
        case Op::EventWriteEop: {
            const auto* eop = View<PM4CmdEventWriteEop>(packet);
            if (eop == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (rasterizer == nullptr) {
                // Without a rasterizer there is no earlier GPU work for the event to follow, so it
                // is signalled straight away.
                SignalEop(*eop);
                break;
            }
            // Read once: the pending fences are noted from the copy handed
            // over, not from the buffer the game may reuse once it lands.
            const PM4CmdEventWriteEop copy = *eop;
            if (rasterizer->RunInOrder(RunEventWriteEop, &copy, sizeof(copy), kInOrderNow)) {
                NotePendingFences(copy);
            }
            break;
        }
        case Op::EventWriteEos: {
            const auto* eos = View<PM4CmdEventWriteEos>(packet);
            if (eos == nullptr) {
                ReportShortPacket(packet);
                break;
            }
            if (rasterizer == nullptr) {
                break;
            }
            const PM4CmdEventWriteEos copy = *eos;
            if (rasterizer->RunInOrder(RunEventWriteEos, &copy, sizeof(copy), kInOrderNow)) {
                NotePendingFences(copy);
            }
            break;
        }
        case Op::DmaData:
            HandleDmaData(packet);
            break;
        case Op::Rewind:
            if (rasterizer != nullptr) {
                // The stream stops until something else sets bit 31 of this packet's second dword
                // in the command buffer. The atomic load makes each pass read the memory again
                // instead of reusing an earlier value.
                while ((__atomic_load_n(&packet[1], __ATOMIC_RELAXED) >> 31) == 0) {
                    co_await std::suspend_always{};
                }
            }
            break;
        case Op::SetContextReg:
            // Passes all that is left of the buffer, since the hint NOP lies beyond the register
            // packet.
            ApplyExtentHints(packet, dcb);
            break;
        case Op::SetShReg: {
            const u32 offset = packet[1] & 0xFFFF;
            if (!IsComputeShOffset(offset)) {
                break;
            }
            ASSERT(header.Count() <= kNumComputeRegisters);
            // The offset is rebased to the block, so kComputeShOffset + 3 writes compute register
            // 3. The assertion before it limits the number of values to the size of the block.
            queues[0].compute_registers.WriteRegisters(offset - kComputeShOffset, packet.subspan(2));
            break;
        }
        case Op::IncrementDeCounter:
            ++draw_engine_counter;
            break;
        case Op::WaitOnCeCounter:
            // The constant engine may itself wait for this stream's counter:
            // between its turns the other queues (and a stop) get theirs.
            while (constant_engine && constant_engine_counter <= draw_engine_counter &&
                   !constant_engine.Done()) {
                // Nothing else resumes the constant engine, so this stream has to drive it while
                // it waits. The wait ends once the constant count is above the draw count: with
                // both at 0, one increment is enough. It also ends when the constant engine has
                // finished or was not started, since no increment could come any more.
                constant_engine.Resume();
                // The same test is repeated after the resume, so the stream suspends only if the
                // constant engine stopped short of the count, and goes on at once when it got
                // there.
                if (constant_engine_counter <= draw_engine_counter && !constant_engine.Done()) {
                    co_await std::suspend_always{};
                }
            }
            break;
        case Op::GetLodStats:
            LOG_WARNING("Render.Vulkan", "Unimplemented IT_GET_LOD_STATS");
            break;
        default:
            UNREACHABLE_MSG("Unknown PM4 type 3 opcode {:#x} with count {}",
                            static_cast<u32>(opcode), header.Count() + 1);
        }
        // If COND_EXEC pushed `advance` past the end, the empty span returned here ends the loop,
        // and the closing steps below still run.
        dcb = NextPacket(dcb, advance);
        ++packets_done;
    }

    // The rest of the constant stream is run even when the draw stream ended early on a bad
    // packet, so its dumps are done before the submission is retired.
    if (constant_engine) {
        // A constant engine waiting for a draw-engine count this stream never
        // reached waits on, without holding the command thread.
        while (!constant_engine.Done()) {
            constant_engine.Resume();
            if (!constant_engine.Done()) {
                co_await std::suspend_always{};
            }
        }
        constant_engine.Reset();
    }
    // Called buffers are part of the submission that called them, so only the top-level stream
    // retires it, after its constant engine has finished.
    if (submission_id != kNoSubmission && rasterizer != nullptr) {
        rasterizer->RetireSubmission();
    }
    if (preparation != nullptr) {
        // Pairs with BeginSubmission: `preparation` is non-null just in a stream that made that
        // call, so the two stay matched.
        preparation->EndSubmission();
    }
    if (submission_id != kNoSubmission && QuarnStats::enabled) {
        QuarnStats::submissions.fetch_add(1);
    }
}

} // namespace AmdGpu
