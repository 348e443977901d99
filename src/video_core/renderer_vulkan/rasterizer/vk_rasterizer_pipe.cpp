// The draw pipe's two ends in the rasterizer: packing draws and in-order
// work on the GPU command thread, running them on the draw-pipe thread,
// drains and the predicates that tell the threads apart.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>
#include <sys/syscall.h>

#include "common/assert.h"
#include "common/native_clock.h"
#include "common/prefetch.h"
#include "core/host_imports.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_late_constants.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pipe.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"

namespace Vulkan {

// QUARN_SRT_PENDING_DRAIN: '0', '1' or '2'; anything else 1.
u32 SrtPendingDrainMode() {
    // Read once on the first call, so later changes to the environment have no effect. The first
    // character alone decides: "20" gives 2, while an unset or empty variable gives 1.
    static const u32 mode = [] {
        const char* value = std::getenv("QUARN_SRT_PENDING_DRAIN");
        if (value != nullptr && value[0] >= '0' && value[0] <= '2') {
            return static_cast<u32>(value[0] - '0');
        }
        return 1u;
    }();
    return mode;
}

namespace {

// Host optimisation mask bits.
constexpr u64 kNoRingCopies = u64{1} << 36;
constexpr u64 kNoDrawPipe = u64{1} << 37;

// The kind is the first word of a packet. The in-order kind has a 16-byte header followed by its
// payload, while the others share the 0x58-byte draw header. RunDrawPacket switches on these
// numbers, so a new kind needs a case there.
constexpr u32 kKindDraw = 0;
constexpr u32 kKindInOrder = 1;
constexpr u32 kKindDispatch = 2;
constexpr u32 kKindFilter = 3;
constexpr u32 kKindDrawIndirect = 4;
constexpr u32 kKindDispatchIndirect = 5;

// Register changes travel in blocks of 32 registers, 128 bytes each. The 0x34000-byte register
// file divided by 128 gives the 1664 blocks asserted below.
constexpr u32 kBlockRegs = 32;
constexpr u32 kBlockBytes = kBlockRegs * 4;
constexpr u32 kNumBlocks = AmdGpu::RegDirty::kNumBlocks;
// One extent for each color target plus one for depth, 36 bytes together. They sit at 0x28 to 0x4C
// in the draw header, just below the 8-byte ring position at 0x50.
constexpr u32 kNumHints = AmdGpu::Regs::kNumColorBuffers + 1;
// Ends right after the ring position at 0x50. The fields are written and read at literal offsets,
// so moving one means changing both PostDraw and RunDrawPacket.
constexpr u32 kDrawHeaderBytes = 0x58;
// Four 64-bit values: the Info pointer, the program base, the two word counts packed together, and
// the ring binding count.
constexpr u32 kStageHeaderBytes = 32;
constexpr u32 kMaxVerifyReports = 32;
// Packets are raw copies of these types, and some sizes appear as literals in the packing code. A
// type that grows has to stop the build here rather than shift every field behind it.
static_assert(kNumBlocks == 1664);
static_assert(sizeof(AmdGpu::Regs) == 0x34000);
static_assert(sizeof(AmdGpu::ComputeProgram) == 320);
static_assert(sizeof(Rasterizer::IndirectDraw) == 24);
static_assert(sizeof(Rasterizer::RingBinding) == 24);
static_assert(sizeof(AmdGpu::CbDbExtent) * kNumHints == 36);

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16.
constexpr u32 Align8(u32 value) {
    return (value + 7) & ~7u;
}

// The mask is a plain global that other code may change while this runs, hence the atomic view.
// Relaxed order is enough because just the bits are used, and nothing else is read on the strength
// of them.
u64 HostMaskBits() {
    return std::atomic_ref<std::uint64_t>{runtime_disabled_optimizations}.load(
        std::memory_order_relaxed);
}

// QUARN_PIPE_VERIFY: every Nth packet carries the whole register file.
u64 VerifyInterval() {
    // Unset, zero and text that is not a number all give 0, which turns verification off.
    static const u64 interval = [] {
        const char* value = std::getenv("QUARN_PIPE_VERIFY");
        return value != nullptr ? std::strtoull(value, nullptr, 10) : 0;
    }();
    return interval;
}

bool FrameStatsOn() {
    // Being set is what counts, so even the value "0" turns the statistics on.
    static const bool on = std::getenv("QUARN_FRAME_STATS") != nullptr;
    return on;
}

bool PendingDrainShader(u64 hash) {
    return hash == 0x2d215c3b || hash == 0x6a6422a9 || hash == 0xfefebf9f;
}

// A cursor over a packet's bytes, for both ends.
class PacketWriter {
public:
    // At() writes at a fixed offset and leaves the cursor alone, while Put() appends at the cursor
    // and moves it. A header written with At() therefore needs a Skip() over it before the first
    // Put(). Neither checks bounds: the caller must have reserved enough bytes.
    explicit PacketWriter(u8* base_) : base{base_} {}
    template <typename T>
    void At(u32 offset, const T& value) {
        std::memcpy(base + offset, &value, sizeof(T));
    }
    void Put(const void* data, u32 bytes) {
        std::memcpy(base + used, data, bytes);
        used += bytes;
    }
    // Moves the cursor without writing, so the padding holds whatever was in the buffer. The
    // reader must pad at the same places.
    void Pad8() {
        used = Align8(used);
    }
    void Skip(u32 bytes) {
        used += bytes;
    }
    u32 used = 0;

private:
    u8* base;
};

class PacketReader {
public:
    explicit PacketReader(const u8* base_) : base{base_} {}
    template <typename T>
    T At(u32 offset) const {
        // Copied out with memcpy so that the value may sit at any offset, whatever its type's
        // alignment.
        T value;
        std::memcpy(&value, base + offset, sizeof(T));
        return value;
    }
    // Returns a pointer into the packet itself, not a copy, so it must not be used once the
    // packet's bytes are given up.
    const u8* Take(u32 bytes) {
        const u8* here = base + used;
        used += bytes;
        return here;
    }
    void Pad8() {
        used = Align8(used);
    }
    u32 used = 0;

private:
    const u8* base;
};

std::string ReasonName(u32 reason) {
    // Indexed by the distance from kSiteConstRam, so the order must follow the site constants in
    // DrawPipe. Reasons below kSiteConstRam are PM4 opcodes and get their name from the opcode
    // table, or a form such as "op0x7f" when it has none.
    static constexpr const char* kNamed[] = {"ConstRam", "commands", "compute",
                                             "submission end", "draw", "rasterizer"};
    if (reason >= DrawPipe::kSiteConstRam) {
        return kNamed[reason - DrawPipe::kSiteConstRam];
    }
    const std::string_view name = AmdGpu::NameOf(static_cast<AmdGpu::PM4ItOpcode>(reason));
    if (name.empty()) {
        char text[16];
        std::snprintf(text, sizeof(text), "op%#x", reason);
        return text;
    }
    return std::string{name};
}

} // namespace

bool Rasterizer::OnStageA() const {
    return std::this_thread::get_id() == command_thread;
}

bool Rasterizer::IsGpuSideThread() const {
    // A capture worker translating while the command thread waits on it
    // reads guest memory on that thread's behalf.
    return OnStageA() || DrawPipe::on_stage_b || PipelineCache::capturing_for_gpu_thread;
}

// Once a draw pipe exists, its consumer thread is the one that matches, and the command thread's
// id does not. Without a pipe the command thread takes that role.
bool Rasterizer::IsGpuSideThreadId(u32 tid) const {
    if (draw_pipe != nullptr) {
        return tid == draw_pipe->ConsumerThreadId();
    }
    return tid == GetGpuCommandProcessorThreadId();
}

pthread_t Rasterizer::GetGpuCommandProcessorThread() const {
    return liverpool != nullptr ? liverpool->command_thread_handle.load() : pthread_t{};
}

u32 Rasterizer::GetGpuCommandProcessorThreadId() const {
    return liverpool != nullptr ? liverpool->command_thread_id.load() : 0;
}

// The mask is read afresh on each call, so the answer can change between two draws while the pipe
// object stays in place.
bool Rasterizer::UseDrawPipe() const {
    return draw_pipe != nullptr && !host_markers && (HostMaskBits() & kNoDrawPipe) == 0;
}

u64 Rasterizer::DrawPipeWritePosition() const {
    return draw_pipe != nullptr ? draw_pipe->WritePosition() : 0;
}

u64 Rasterizer::DrawPipeReadPosition() const {
    return draw_pipe != nullptr ? draw_pipe->ReadPosition() : 0;
}

bool Rasterizer::OnDrawPipeThread() const {
    return draw_pipe != nullptr && DrawPipe::on_stage_b;
}

// Borrowed pointer, null when there is no preparation object; the rasterizer keeps ownership.
AmdGpu::DrawPreparation* Rasterizer::Preparation() {
    return preparation.get();
}

// Returns true when the work was queued and false when it has already run on the calling thread.
// The payload is copied into the packet, so the caller may reuse its memory in both cases. Any bit
// of host_mask_bits that is set in the host mask forces the direct path.
bool Rasterizer::RunInOrder(AmdGpu::InOrderHandler handler, const void* payload,
                            u32 payload_bytes, u64 host_mask_bits) {
    const u64 host = HostMaskBits();
    // Only stage A produces packets; any other caller runs the work itself.
    if (draw_pipe == nullptr || host_markers || (host & kNoDrawPipe) != 0 ||
        (host_mask_bits & host) != 0 || DrawPipe::on_stage_b || !OnStageA()) {
        // Work queued earlier has to finish before the handler runs here, or the two would change
        // places. On a thread other than stage A, or without a pipe, this returns at once.
        DrainDrawPipe(DrawPipe::kSiteRasterizer, 2110, "RunInOrder");
        handler(*this, payload);
        return false;
    }
    // 16 bytes of header plus the padded payload: a 20-byte payload takes 24 + 16 = 40 bytes.
    const u32 bytes = Align8(payload_bytes) + 16;
    PacketWriter packet{draw_pipe->Begin(bytes)};
    packet.At<u32>(0, kKindInOrder);
    packet.At<u32>(4, payload_bytes);
    packet.At<u64>(8, reinterpret_cast<u64>(handler));
    packet.Skip(16);
    packet.Put(payload, payload_bytes);
    draw_pipe->Commit(bytes);
    return true;
}

// Does nothing away from stage A, so the consumer thread can pass through shared code that drains
// without waiting for itself. The line and site are just labels for the statistics.
void Rasterizer::DrainDrawPipe(u32 reason, u32 line, std::string_view site) {
    if (draw_pipe == nullptr || !OnStageA()) {
        return;
    }
    if (!FrameStatsOn()) {
        draw_pipe->Drain(reason);
        return;
    }
    // The pipe's counter is a running total, so the difference is what this one call waited.
    // Drains that found nothing to wait for add no entry to the site table.
    const u64 before = draw_pipe->drain_wait_cycles;
    draw_pipe->Drain(reason);
    if (const u64 waited = draw_pipe->drain_wait_cycles - before; waited != 0) {
        auto& lines = pipe_state->drain_sites[std::string{site}];
        lines[line] += waited;
    }
}

void Rasterizer::RetireSubmission() {
    if (draw_pipe == nullptr || !OnStageA()) {
        return;
    }
    // Each entry pairs a write position with the preparation current at that time, and holds it
    // until the consumer has read that far, since packets carry raw pointers. Positions only grow
    // along the queue, so checking the front is enough: with entries at 100 and 200 and a read
    // position of 150, the first goes and the second stays.
    auto& retired = pipe_state->retired_submissions;
    const u64 read = draw_pipe->ReadPosition();
    while (!retired.empty() && retired.front().first <= read) {
        retired.pop_front();
    }
    const u64 written = draw_pipe->WritePosition();
    // The consumer has caught up, so no packet is left that could need the current preparation.
    if (read == written) {
        return;
    }
    retired.emplace_back(written, preparation != nullptr ? preparation->Current() : nullptr);
}

// Packs one draw, dispatch or filter pass on stage A. It works in two passes: the first finds the
// dirty blocks, makes the ring copies and adds up the size, the second reserves that many bytes
// and writes them. The pipeline, prepared and Info pointers go over as they are, so those objects
// must live until the packet has run, while registers, user data and tables are copied.
void Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool indexed,
                          u32 index_offset, const AmdGpu::ComputeProgram* program,
                          const IndirectDraw* indirect) {
    PipeState& state = *pipe_state;
    AmdGpu::RegDirty& dirty = liverpool->register_dirty;
    const AmdGpu::Regs& live = liverpool->register_file;
    // Seeds the consumer's register copy with the whole file, then drops the dirty marks since
    // those values are already in it. From here on, changed blocks are enough to keep the copy
    // equal to the live registers.
    if (!state.regs_primed) {
        state.regs = live;
        dirty.Clear();
        state.regs_primed = true;
    }
    std::array<u16, kNumBlocks> blocks;
    u32 num_blocks = 0;
    // Walks the set bits in ascending order. _Find_first and _Find_next return the bitset's size
    // when no bit is left, which ends the loop.
    for (u32 block = static_cast<u32>(dirty.blocks._Find_first()); block < kNumBlocks;
         block = static_cast<u32>(dirty.blocks._Find_next(block))) {
        blocks[num_blocks++] = static_cast<u16>(block);
    }

    // The stages' constant copies are made now, on stage A.
    std::array<RingBindings, kMaxShaderStages> rings;
    std::array<const Shader::Info*, kMaxShaderStages> infos{};
    u32 num_stages = 0;
    // Must count exactly what the second pass writes. Three dirty blocks give 88 for the header, 8
    // for their padded numbers and 384 for their contents, 480 bytes in all.
    u32 bytes = kDrawHeaderBytes + Align8(num_blocks * 2) + num_blocks * kBlockBytes;
    const bool ring_copies = constant_ring != nullptr && (HostMaskBits() & kNoRingCopies) == 0;
    if (pipeline != nullptr) {
        for (const Shader::Info* info : pipeline->stages) {
            if (info == nullptr) {
                continue;
            }
            RingBindings& stage_rings = rings[num_stages];
            stage_rings.clear();
            if (ring_copies) {
                // These flags are in force just for the CollectRingBindings call and are reset
                // right after it, so that other code does not run with them set.
                collecting = 1;
                pending_drain_shader =
                    SrtPendingDrainMode() != 0 && PendingDrainShader(info->program_hash) ? 1 : 0;
                CollectRingBindings(*info, prepared, stage_rings);
                collecting = 0;
                pending_drain_shader = 0;
            }
            const u32 words = static_cast<u32>(info->ud_words.size() + info->flat_buf.size());
            // A stage with 5 user words, 8 flat words and one ring binding takes 32 + 24 + 56 =
            // 112 bytes, as its 52 bytes of words are padded to 56.
            bytes += kStageHeaderBytes + static_cast<u32>(stage_rings.size()) * 24 +
                     Align8(words * 4);
            infos[num_stages++] = info;
        }
    }
    bytes += program != nullptr ? sizeof(AmdGpu::ComputeProgram) : 0;
    bytes += indirect != nullptr ? sizeof(IndirectDraw) : 0;
    const u64 interval = VerifyInterval();
    const bool verify = interval != 0 && draw_pipe->packets % interval == 0;
    bytes += verify ? sizeof(AmdGpu::Regs) : 0;

    // A compute program decides first, then an indirect record; what remains is a filter pass when
    // there is no pipeline and a plain draw otherwise.
    const u32 kind = program != nullptr ? (indirect != nullptr ? kKindDispatchIndirect
                                                               : kKindDispatch)
                     : indirect != nullptr ? kKindDrawIndirect
                     : pipeline == nullptr ? kKindFilter
                                           : kKindDraw;
    PacketWriter packet{draw_pipe->Begin(bytes)};
    packet.At<u32>(0x00, kind);
    packet.At<u64>(0x08, reinterpret_cast<u64>(pipeline));
    packet.At<u64>(0x10, reinterpret_cast<u64>(prepared));
    packet.At<u32>(0x18, index_offset);
    packet.At<u8>(0x1C, indexed ? 1 : 0);
    packet.At<u8>(0x1D, dirty.clear_state_seen ? 1 : 0);
    packet.At<u16>(0x1E, static_cast<u16>(num_blocks));
    packet.At<u32>(0x20, num_stages);
    packet.At<u32>(0x24, verify ? 1 : 0);
    packet.At(0x28, liverpool->color_target_extents);
    packet.At(0x28 + 4 * AmdGpu::Regs::kNumColorBuffers, liverpool->depth_target_extent);
    // Taken after the stages' ring copies were made, so the position covers them. The consumer
    // stamps the ring with it once the packet has run.
    packet.At<u64>(0x50, constant_ring != nullptr ? constant_ring->head : 0);
    packet.Skip(kDrawHeaderBytes);
    packet.Put(blocks.data(), num_blocks * 2);
    packet.Pad8();
    for (u32 i = 0; i < num_blocks; ++i) {
        packet.Put(&live.reg_array[blocks[i] * kBlockRegs], kBlockBytes);
    }
    for (u32 i = 0; i < num_stages; ++i) {
        const Shader::Info& info = *infos[i];
        const u32 user_words = static_cast<u32>(info.ud_words.size());
        const u32 flat_words = static_cast<u32>(info.flat_buf.size());
        const u32 ring_count = static_cast<u32>(rings[i].size());
        // The user word count is the low half and the flat word count the high half. The reader
        // fetches them as two 32-bit values at +16 and +20, which relies on little-endian order.
        const u64 record[] = {reinterpret_cast<u64>(&info), info.program_base,
                              u64{user_words} | u64{flat_words} << 32, ring_count};
        packet.Put(record, sizeof(record));
        packet.Put(rings[i].data(), ring_count * sizeof(RingBinding));
        // Info is shared with later draws, so the packet carries its own copy of the words as they
        // are for this draw.
        packet.Put(info.ud_words.data(), user_words * 4);
        packet.Put(info.flat_buf.data(), flat_words * 4);
        packet.Pad8();
    }
    if (program != nullptr) {
        packet.Put(program, sizeof(*program));
    }
    if (indirect != nullptr) {
        packet.Put(indirect, sizeof(*indirect));
    }
    if (verify) {
        packet.Put(&live, sizeof(live));
    }
    // Catches a size count that has drifted from the writes above before the packet is committed.
    ASSERT(packet.used == bytes);
    // Cleared after the block contents are in the packet, so the next packet carries just what
    // changes from here on.
    dirty.Clear();
    draw_pipe->Commit(bytes);
    // The position is read after the commit so that it lies behind this packet: pending writes
    // stamped with it count as reached once the packet has been consumed.
    StampPendingWrites(draw_pipe->WritePosition());
    PrintPipeStats();
}

void Rasterizer::DrawPipeCaughtUp(void*) {
    if (HostCopyPool* const pool = InstalledHostCopyPool(); pool != nullptr) {
        pool->FlushBatch();
    }
}

// Runs one packet on the consumer side. It first brings the register copy, user data snapshots and
// ring tables up to date from the packet, then records the draw or dispatch from them, and last
// clears what points into the packet.
void Rasterizer::RunDrawPacket(void* ctx, const u8* payload, u32 payload_bytes) {
    Rasterizer& self = *static_cast<Rasterizer*>(ctx);
    PipeState& state = *self.pipe_state;
    PacketReader packet{payload};
    const u32 kind = packet.At<u32>(0);
    // In-order work has its own short header and must leave before the draw fields are read. The
    // register copy and the snapshots stay untouched.
    if (kind == kKindInOrder) {
        const auto handler = reinterpret_cast<AmdGpu::InOrderHandler>(packet.At<u64>(8));
        handler(self, payload + 16);
        return;
    }
    const auto* pipeline = reinterpret_cast<const Pipeline*>(packet.At<u64>(0x08));
    const auto* prepared = reinterpret_cast<const PreparedDraw*>(packet.At<u64>(0x10));
    // A preparation worker wrote the record on another core; binding reads
    // its stages and vertex inputs long after this, so the lines come over
    // while the registers are brought up to date.
    Common::PrefetchLines(prepared, prepared != nullptr ? sizeof(PreparedDraw) : 0);
    const u32 index_offset = packet.At<u32>(0x18);
    const bool indexed = packet.At<u8>(0x1C) != 0;
    const bool defaults = packet.At<u8>(0x1D) != 0;
    const u32 num_blocks = packet.At<u16>(0x1E);
    const u32 num_stages = packet.At<u32>(0x20);
    const bool verify = packet.At<u32>(0x24) != 0;
    const u64 ring_position = packet.At<u64>(0x50);
    std::memcpy(state.target_hints.data(), payload + 0x28, sizeof(state.target_hints));

    // The defaults go in before the blocks, because registers written after the clear arrive as
    // dirty blocks and have to win.
    if (defaults) {
        state.regs.SetDefaults();
    }
    packet.Take(kDrawHeaderBytes);
    const u8* numbers = packet.Take(num_blocks * 2);
    packet.Pad8();
    for (u32 i = 0; i < num_blocks; ++i) {
        u16 block;
        std::memcpy(&block, numbers + i * 2, sizeof(block));
        // The number is used as an index into the register file, so a damaged packet stops here
        // rather than writing past its end.
        ASSERT_MSG(block < kNumBlocks, "RunDrawPacket");
        std::memcpy(&state.regs.reg_array[block * kBlockRegs], packet.Take(kBlockBytes),
                    kBlockBytes);
    }
    // The stage number indexes the ring tables and the user data snapshots below; six is the
    // highest count accepted.
    ASSERT_MSG(num_stages < 7, "RunDrawPacket");
    for (u32 i = 0; i < num_stages; ++i) {
        const auto* info = reinterpret_cast<const Shader::Info*>(packet.At<u64>(packet.used));
        const u64 base = packet.At<u64>(packet.used + 8);
        const u32 user_words = packet.At<u32>(packet.used + 16);
        const u32 flat_words = packet.At<u32>(packet.used + 20);
        const u32 ring_count = packet.At<u32>(packet.used + 24);
        packet.Take(kStageHeaderBytes);
        // Used in place without copying. The padding after the block numbers and after each stage
        // keeps these entries on 8-byte offsets within the packet.
        const auto* ring_entries =
            reinterpret_cast<const RingBinding*>(packet.Take(ring_count * sizeof(RingBinding)));
        const auto* user_data = reinterpret_cast<const u32*>(packet.Take(user_words * 4));
        const auto* flat = reinterpret_cast<const u32*>(packet.Take(flat_words * 4));
        packet.Pad8();
        // Both tables point into the packet, so they hold for this call and their counts go back
        // to zero before it ends.
        self.pipe_ring_tables[i] = {info, ring_entries, ring_count};
        Shader::Info::ud_snapshots[i] = {info, user_data, user_words, flat, flat_words, base};
    }
    Shader::Info::num_ud_snapshots = num_stages;
    self.pipe_ring_count = num_stages;

    const AmdGpu::ComputeProgram* program = nullptr;
    if (kind == kKindDispatch || kind == kKindDispatchIndirect) {
        program = reinterpret_cast<const AmdGpu::ComputeProgram*>(
            packet.Take(sizeof(AmdGpu::ComputeProgram)));
    }
    IndirectDraw indirect{};
    if (kind == kKindDrawIndirect || kind == kKindDispatchIndirect) {
        std::memcpy(&indirect, packet.Take(sizeof(indirect)), sizeof(indirect));
    }
    // Placed after the blocks and snapshots are applied and before anything is recorded, since the
    // check compares exactly that state with the full copy in the packet.
    if (verify) {
        self.VerifyPacket(packet.Take(sizeof(AmdGpu::Regs)));
    }
    // Every byte must have been taken; a mismatch means that the two ends disagree about the
    // layout.
    ASSERT_MSG(packet.used == payload_bytes, "RunDrawPacket");

    // Recording must see the registers as they were when the packet was made, not the live file
    // that stage A may already be changing.
    stage_regs = &state.regs;
    pipe_target_hints = state.target_hints.data();
    if (LateConstantsOn()) {
        // The ring copies of this packet now belong to the coming submission.
        g_late_due_end.store(ring_position, std::memory_order_release);
    }
    switch (kind) {
    case kKindFilter:
        FrameCapture::Poll();
        self.scheduler.PopPendingOperations();
        self.FilterDraw();
        break;
    case kKindDispatch:
    case kKindDispatchIndirect: {
        // Points into the packet, so it is reset to null once the dispatch has been recorded.
        stage_cs = program;
        const auto* compute = static_cast<const ComputePipeline*>(pipeline);
        if (kind == kKindDispatchIndirect) {
            self.DispatchIndirectRecord(compute, indirect.address, indirect.stride);
        } else {
            self.DispatchRecord(compute);
        }
        stage_cs = nullptr;
        break;
    }
    case kKindDrawIndirect:
        self.DrawIndirectRecord(static_cast<const GraphicsPipeline*>(pipeline), indexed, indirect);
        break;
    case kKindDraw:
        self.DrawRecord(static_cast<const GraphicsPipeline*>(pipeline), prepared, indexed,
                        index_offset);
        break;
    default:
        UNREACHABLE_MSG("Draw pipe packet of kind {}", kind);
    }
    Shader::Info::num_ud_snapshots = 0;
    self.pipe_ring_count = 0;
    // Comes after recording, when the work that uses this packet's ring copies has been issued to
    // the scheduler's current stream.
    if (self.constant_ring != nullptr) {
        self.constant_ring->Stamp(ring_position);
    }
}

namespace {

// Walks the stage's tables again over the packet's user data; false when
// the walk faulted.
bool WalkAgain(const Shader::Info& info, const Shader::Info::UdSnapshot& snapshot,
               std::vector<u32>& out) {
    // Starts from zeros with the user data in front, then lets the walker fill in the rest. With
    // 16 user words and 40 flat words, words 0 to 15 are user data and 16 to 39 begin as zero. The
    // min keeps the copy inside a table shorter than the user data.
    out.assign(snapshot.flat_count, 0);
    std::copy_n(snapshot.ud_words, std::min(snapshot.ud_count, snapshot.flat_count), out.begin());
    return GuardedSrtWalk(info.srt_state.walker_func, snapshot.ud_words, out.data());
}

} // namespace

// Makes two checks: that walking the resource tables again yields the words stage A read, and that
// the register copy built from dirty blocks equals the full file in the packet. Differences are
// printed and execution goes on.
void Rasterizer::VerifyPacket(const u8* registers) {
    PipeState& state = *pipe_state;
    std::vector<u32> fresh;
    for (u32 i = 0; i < Shader::Info::num_ud_snapshots; ++i) {
        const Shader::Info::UdSnapshot& snapshot = Shader::Info::ud_snapshots[i];
        // The walk comes last in the condition, so it is skipped once the report limit is reached
        // and never called without a walker, user data or a table. A walk that faults is passed
        // over without a report.
        if (state.table_reports >= kMaxVerifyReports || snapshot.info == nullptr ||
            snapshot.info->srt_state.walker_func == nullptr || snapshot.ud_count == 0 ||
            snapshot.flat_count == 0 || !WalkAgain(*snapshot.info, snapshot, fresh)) {
            continue;
        }
        u32 differing = 0;
        u32 first = 0;
        for (u32 word = 0; word < snapshot.flat_count; ++word) {
            // The counter is raised for each differing word, but its old value is 0 just once,
            // which is when the index is kept.
            if (fresh[word] != snapshot.flat_words[word] && differing++ == 0) {
                first = word;
            }
        }
        if (differing == 0) {
            continue;
        }
        std::printf("Draw pipe: resource tables of shader %016llx changed after the GPU thread "
                    "read them (%u of %u words, first %u: %#x -> %#x, user data %u words)\n",
                    static_cast<unsigned long long>(snapshot.info->program_hash), differing,
                    snapshot.flat_count, first, snapshot.flat_words[first], fresh[first],
                    snapshot.ud_count);
        ++state.table_reports;
    }
    for (u32 block = 0; block < kNumBlocks && state.register_reports < kMaxVerifyReports;
         ++block) {
        const u32* mine = &state.regs.reg_array[block * kBlockRegs];
        const u8* theirs = registers + block * kBlockBytes;
        if (std::memcmp(mine, theirs, kBlockBytes) == 0) {
            continue;
        }
        for (u32 reg = 0; reg < kBlockRegs; ++reg) {
            u32 value;
            std::memcpy(&value, theirs + reg * 4, sizeof(value));
            if (mine[reg] != value) {
                std::printf("Draw pipe: register copy differs at word %#x (%#x vs %#x)\n",
                            block * kBlockRegs + reg, mine[reg], value);
                // One line per block is enough: the first differing register is printed and the
                // block counts as a single report.
                break;
            }
        }
        ++state.register_reports;
    }
    std::fflush(stdout);
}

void Rasterizer::PrintPipeStats() {
    // Checked on every packet, so the clocks are read just once in 1024 packets.
    if (!FrameStatsOn() || draw_pipe->packets % 1024 != 0) {
        return;
    }
    PipeState& state = *pipe_state;
    DrawPipe& pipe = *draw_pipe;
    const auto now = std::chrono::steady_clock::now();
    const u64 ticks_now = Common::FencedRDTSC();
    // The first time through there is no earlier sample to subtract, so it stores the baselines
    // and prints nothing.
    if (!state.stats_started) {
        state.stats_started = true;
        state.stats_time = now;
        state.stats_ticks = ticks_now;
        state.stats_packets = pipe.packets;
        state.stats_drains = pipe.drains;
        state.stats_drain_cycles = pipe.drain_wait_cycles;
        state.stats_busy = pipe.busy_cycles.load(std::memory_order_relaxed);
        return;
    }
    const double seconds = std::chrono::duration<double>(now - state.stats_time).count();
    // The baselines are left alone here, so the window keeps growing until it spans at least five
    // seconds.
    if (seconds < 5.0) {
        return;
    }
    // At least 1, as the percentages below divide by it.
    const double ticks = static_cast<double>(std::max<u64>(ticks_now - state.stats_ticks, 1));
    const u64 busy = pipe.busy_cycles.load(std::memory_order_relaxed);
    std::string text;
    char line[256];
    std::snprintf(line, sizeof(line),
                  "Draw pipe: %.0f draws/s pipelined, %.0f drains/s that waited, stage A waited "
                  "%.1f%%, stage B busy %.1f%%\n  drains by reason/s:",
                  static_cast<double>(pipe.packets - state.stats_packets) / seconds,
                  static_cast<double>(pipe.drains - state.stats_drains) / seconds,
                  static_cast<double>(pipe.drain_wait_cycles - state.stats_drain_cycles) * 100.0 /
                      ticks,
                  static_cast<double>(busy - state.stats_busy) * 100.0 / ticks);
    text += line;
    for (u32 reason = 0; reason < DrawPipe::kNumDrainSites; ++reason) {
        if (pipe.drain_counts[reason] == 0) {
            continue;
        }
        std::snprintf(line, sizeof(line), " %s=%.0f (%.1f%%)", ReasonName(reason).c_str(),
                      static_cast<double>(pipe.drain_counts[reason]) / seconds,
                      static_cast<double>(pipe.drain_cycles[reason]) * 100.0 / ticks);
        text += line;
        // These per-reason totals are reset for each window, unlike the pipe's overall counters,
        // which keep running and are compared with a stored baseline.
        pipe.drain_cycles[reason] = 0;
    }
    text += "\n  stage A waits over 0.5%:";
    for (const auto& [name, lines] : state.drain_sites) {
        for (const auto& [number, waited] : lines) {
            // Same as waited / ticks > 0.005: out of 1,000,000 ticks, a site has to have waited
            // more than 5,000 to be listed.
            if (static_cast<double>(waited) * 200.0 > ticks) {
                std::snprintf(line, sizeof(line), " %s:%u %.1f%%", name.c_str(), number,
                              static_cast<double>(waited) * 100.0 / ticks);
                text += line;
            }
        }
    }
    text += "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    state.drain_sites.clear();
    std::fill(std::begin(pipe.drain_counts), std::end(pipe.drain_counts), 0);
    state.stats_time = now;
    state.stats_ticks = ticks_now;
    state.stats_packets = pipe.packets;
    state.stats_drains = pipe.drains;
    state.stats_drain_cycles = pipe.drain_wait_cycles;
    // Stores the value that was printed rather than loading it again, so cycles the consumer adds
    // in the meantime count towards the next window.
    state.stats_busy = busy;
}

} // namespace Vulkan
