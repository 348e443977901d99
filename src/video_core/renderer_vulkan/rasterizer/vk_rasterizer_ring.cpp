// Constant copies of pipelined draws in the constant ring, and the guest
// writes that posted draw-pipe work has still to make.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <immintrin.h>

#include "common/quarn_stats.h"
#include "core/host_mask.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/rasterizer/vk_aim_focus.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_late_constants.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Prepared draws' stage entries are not used.
constexpr u64 kNoPreparedStagesBit = 1ULL << 12;
// Larger guest buffers are bound from guest memory.
constexpr u64 kMaxRingCopyBytes = 16384;
// Every this many overlap tests the pending-write list drops what is done.
constexpr u32 kCompactionInterval = 64;
// Turns of WaitPendingWrites on fed positions with a pause before it yields
// each turn (the draw pipe's own positions are waited for asleep).
constexpr u32 kWaitSpinTurns = 4096;
// A report comes only when CollectRingBindings runs, so the interval is a minimum; the printed "5
// s" is fixed text and must be changed along with this value.
constexpr s64 kStatsIntervalNs = 5'000'000'000;

s64 RingSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The environment is read once, on the first call; setting the variable later has no effect.
bool RingStatsWanted() {
    static const bool enabled = std::getenv("QUARN_RING_STATS") != nullptr;
    return enabled;
}

// Merges the range into the first entry it overlaps or touches, else
// appends it; returns the entry's index.
std::size_t MergeWrite(std::vector<Rasterizer::PendingWrite>& writes, u64 begin, u64 end,
                       u64 pos) {
    // Touching ranges merge too: [0x100, 0x200) and [0x200, 0x300) become [0x100, 0x300). The
    // grown entry may now overlap a later one, which stays separate; that does no harm, because
    // the overlap tests look through the whole list. Entries are neither removed nor moved here,
    // so indices handed out earlier stay valid.
    for (std::size_t i = 0; i < writes.size(); ++i) {
        Rasterizer::PendingWrite& write = writes[i];
        if (write.end >= begin && write.begin <= end) {
            write.begin = std::min(write.begin, begin);
            write.end = std::max(write.end, end);
            // The whole merged range takes the new position, so its older part counts as pending
            // until the newer write is done as well.
            write.pos = pos;
            return i;
        }
    }
    writes.push_back({begin, end, pos});
    return writes.size() - 1;
}

// Drops the entries `done` accepts, keeping the order; the bounding range
// is recomputed over what is left.
template <typename Done>
void DropDone(std::vector<Rasterizer::PendingWrite>& writes, u64& low, u64& high, Done done) {
    std::erase_if(writes, done);
    // An empty list leaves low at the maximum and high at zero, so the callers' bounding test
    // rejects every address without looking at entries.
    low = ~0ull;
    high = 0;
    for (const Rasterizer::PendingWrite& write : writes) {
        low = std::min(low, write.begin);
        high = std::max(high, write.end);
    }
}

} // namespace

// Only a value starting with '0' turns this off; an unset or empty variable leaves it on.
bool Rasterizer::PipeWriteEndWanted() {
    const char* value = std::getenv("QUARN_PIPE_WRITE_END");
    return value == nullptr || value[0] != '0';
}

bool Rasterizer::PipePositionsKnown() const {
    return fed_positions != nullptr || draw_pipe != nullptr;
}

// Call this only when PipePositionsKnown() holds: without fed positions it goes straight through
// draw_pipe, which may be null. Fed positions win when both exist, here and in PipeReadPosition,
// so that the two are always compared on the same scale.
u64 Rasterizer::PipeWritePosition() const {
    return fed_positions != nullptr ? fed_positions->write.load(std::memory_order_acquire)
                                    : draw_pipe->WritePosition();
}

u64 Rasterizer::PipeReadPosition() const {
    return fed_positions != nullptr ? fed_positions->read.load(std::memory_order_acquire)
                                    : draw_pipe->ReadPosition();
}

// Records that posted work will write this guest range. The entry counts as pending until the
// pipe's read position reaches its stamp. Without known positions nothing is recorded, since there
// would be nothing to compare a stamp with.
void Rasterizer::NotePendingGpuWrite(VAddr address, u64 size) {
    if (!PipePositionsKnown() || size == 0) {
        return;
    }
    const u64 end = address + size;
    // While collecting, the final position is not known yet, so the entry is left unstamped until
    // StampPendingWrites supplies it.
    const bool deferred = collecting != 0 && pipe_write_end;
    const u64 stamp = deferred ? kUnstamped : PipeWritePosition();
    // These writes go into a second list as well, with its own bounds. It defers the stamp
    // whenever something is being collected, whatever pipe_write_end says; copy_unstamped
    // remembers that such entries exist.
    if (pending_drain_shader != 0) {
        copy_unstamped |= collecting;
        copy_low = std::min(copy_low, address);
        copy_high = std::max(copy_high, end);
        const u64 copy_stamp = collecting != 0 ? kUnstamped : PipeWritePosition();
        MergeWrite(pending_copy_writes, address, end, copy_stamp);
    }
    const std::size_t index = MergeWrite(pending_writes, address, end, stamp);
    pending_low = std::min(pending_low, address);
    pending_high = std::max(pending_high, end);
    if (stamp == kUnstamped) {
        // The same index can be listed twice when a later write merges into the entry.
        // StampPendingWrites tolerates that, as the second visit finds the entry already stamped.
        unstamped.push_back(static_cast<u32>(index));
    }
}

bool Rasterizer::PendingWriteOverlaps(u64 address, u64 size) {
    const u64 end = address + size;
    // The bounds span all entries, gaps included, so they can only rule an overlap out; a range
    // inside them still needs the search below.
    if (pending_writes.empty() || address >= pending_high || end <= pending_low) {
        return false;
    }
    const u64 read = PipeReadPosition();
    // Dropping entries shifts the indices held in `unstamped`, so compaction is put off while that
    // list has any. Tests rejected by the bounds above do not advance the counter.
    if (++pending_checks % kCompactionInterval == 0 && unstamped.empty()) {
        DropDone(pending_writes, pending_low, pending_high,
                 [read](const PendingWrite& write) { return write.pos <= read; });
    }
    // Finished entries may still be in the list between compactions, so the position is checked
    // here as well as the range.
    return std::any_of(pending_writes.begin(), pending_writes.end(), [&](const PendingWrite& w) {
        return w.begin < end && address < w.end && w.pos > read;
    });
}

bool Rasterizer::PendingCopyWriteOverlaps(u64 address, u64 size) {
    const u64 end = address + size;
    if (pending_copy_writes.empty() || address >= copy_high || end <= copy_low) {
        return false;
    }
    const u64 read = PipeReadPosition();
    // Unlike pending_writes, this list is compacted on each test that passes the bounds, even with
    // unstamped entries, because no indices into it are kept. What remains is all pending, so the
    // search below compares ranges only.
    DropDone(pending_copy_writes, copy_low, copy_high, [read](const PendingWrite& write) {
        return write.pos != kUnstamped && write.pos <= read;
    });
    return std::any_of(pending_copy_writes.begin(), pending_copy_writes.end(),
                       [&](const PendingWrite& w) { return w.begin < end && address < w.end; });
}

// Waits until the overlapping writes in the given list have been carried out and returns the read
// position then reached. With overlapping entries stamped 10 and 14 it waits for 14, which covers
// both.
u64 Rasterizer::WaitPendingWrites(std::span<const PendingWrite> writes, u64 address,
                                  u64 size) const {
    if (!PipePositionsKnown()) {
        return 0;
    }
    const u64 end = address + size;
    u64 target = 0;
    for (const PendingWrite& write : writes) {
        // An unstamped entry has no position to wait for and is passed over, so a caller that
        // needs it waited for must have it stamped first.
        if (write.pos != kUnstamped && write.begin < end && address < write.end) {
            target = std::max(target, write.pos);
        }
    }
    if (fed_positions == nullptr) {
        draw_pipe->WaitForRead(target);
        return PipeReadPosition();
    }
    u64 read = PipeReadPosition();
    for (u32 turn = 0; read < target; ++turn) {
        if (turn < kWaitSpinTurns) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
        read = PipeReadPosition();
    }
    return read;
}

// Gives the entries noted while collecting their real position. Until then neither list's
// compaction may drop them.
void Rasterizer::StampPendingWrites(u64 position) {
    for (const u32 index : unstamped) {
        // The entry may have been merged with a stamped write since it was listed; its newer
        // position is then kept.
        if (index < pending_writes.size() && pending_writes[index].pos == kUnstamped) {
            pending_writes[index].pos = position;
        }
    }
    unstamped.clear();
    if (copy_unstamped != 0) {
        // No index list exists for the copies, so the whole list is walked, but only when
        // copy_unstamped says there is something to stamp.
        for (PendingWrite& write : pending_copy_writes) {
            if (write.pos == kUnstamped) {
                write.pos = position;
            }
        }
        copy_unstamped = 0;
    }
}

void Rasterizer::CountRingCopy(VAddr address, u32 size) {
    RingCopyStats& stats = ring_stats;
    ++stats.copies;
    stats.bytes += size;
    // The limits are inclusive: 256 bytes falls in the first bucket, 257 in the second.
    ++stats.by_size[size <= 256 ? 0 : size <= 1024 ? 1 : size <= 4096 ? 2 : 3];
    // A repeat means the same address and size within one flush, so the keys are forgotten as soon
    // as the flush count moves.
    const u64 flush = flush_count.load(std::memory_order_relaxed);
    if (flush != stats.keys_flush) {
        stats.keys.clear();
        stats.keys_flush = flush;
    }
    // Guest copies are at most 16384 bytes, so the size fits in the 16 bits freed by the shift:
    // 0x100 bytes at 0x2000 give 0x20000100.
    if (!stats.keys.insert((address << 16) ^ size).second) {
        ++stats.repeated;
        stats.repeated_bytes += size;
    }
}

// Copies `size` bytes into the ring, from `host` if given, otherwise from guest memory at
// `address`, and appends the binding to `out`. On false nothing was appended and the ring head has
// not moved.
bool Rasterizer::CopyToRing(u32 binding, const void* host, VAddr address, u32 size, u64 alignment,
                            RingBindings& out) {
    // A stage holds at most 40 ring bindings; the rest bind from guest memory.
    if (out.size() >= out.capacity()) {
        return false;
    }
    if (host == nullptr && RingStatsWanted()) {
        CountRingCopy(address, size);
    }
    ConstantRing& ring = *constant_ring;
    // The head counts bytes over all laps and is masked only to get an offset. Rounding up takes
    // 1000 to 1024 at an alignment of 256; the alignment must not be zero.
    u64 position = (ring.head + alignment - 1) / alignment * alignment;
    if ((position & ConstantRing::kRingMask) + size > ConstantRing::kRingBytes) {
        // A copy never straddles the end of the ring: it starts the next lap.
        position = (position & ~ConstantRing::kRingMask) + ConstantRing::kRingBytes;
    }
    QuarnStats::ring_allocations.fetch_add(1, std::memory_order_relaxed);
    const u64 end = position + size;
    const auto full = [&] {
        // The copy overwrites what lay one lap earlier, so that part must be retired. In a ring of
        // 65536 bytes, a copy ending at 70000 needs the first 4464 bytes retired. The first
        // comparison keeps the subtraction from wrapping during the first lap.
        return end > ConstantRing::kRingBytes && end - ConstantRing::kRingBytes > ring.retired;
    };
    if (full()) {
        ring.Retire();
        if (full()) {
            QuarnStats::ring_failed.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    // The head moves only once room is certain, and it takes in any padding skipped for alignment
    // or for the lap change.
    ring.head = end;
    const u64 offset = position & ConstantRing::kRingMask;
    u8* const destination = ring.GetBuffer().MappedData() + offset;
    if (host != nullptr) {
        std::memcpy(destination, host, size);
    } else {
        Core::Memory()->CopySparseMemory(address, destination, size);
    }
    ring.GetBuffer().Flush(offset, size);
    out.push_back({binding, size, offset, host != nullptr ? 0 : address});
    return true;
}

void Rasterizer::CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared,
                                     RingBindings& out) {
    const PreparedStage* stage = nullptr;
    if (prepared != nullptr && !Core::HostMaskSet(kNoPreparedStagesBit)) {
        const u32 count = std::min<u32>(prepared->stage_count, PreparedDraw::kMaxStages);
        for (u32 i = 0; i < count; ++i) {
            const PreparedStage& candidate = prepared->stages[i];
            // The stage is matched by the identity of its info, not by content. The buffer counts
            // must agree because the loop below indexes stage->buffers with the same b.
            if (candidate.program != nullptr && &candidate.program->info == &info &&
                candidate.buffers != nullptr && candidate.buffer_count == info.buffers.size()) {
                stage = &candidate;
                break;
            }
        }
    }
    const vk::PhysicalDeviceLimits& limits = scheduler.GetInstance().GetProperties().limits;
    // One alignment satisfies both uniform and storage bindings; Vulkan requires these limits to
    // be powers of two, so the larger is a multiple of the smaller. The 1 keeps CopyToRing from
    // dividing by zero.
    const u64 alignment = std::max<u64>(
        {limits.minUniformBufferOffsetAlignment, limits.minStorageBufferOffsetAlignment, 1});

    if (RingStatsWanted()) {
        RingCopyStats& stats = ring_stats;
        const s64 now = RingSteadyNs();
        // The first call only starts the clock.
        if (stats.last_report == 0) {
            stats.last_report = now;
        } else if (now - stats.last_report >= kStatsIntervalNs) {
            std::printf("Ring copies (5 s): %llu copies, %.1f MB; repeated within a flush: %llu, "
                        "%.1f MB; sizes <=256 %llu, <=1K %llu, <=4K %llu, <=16K %llu\n",
                        static_cast<unsigned long long>(stats.copies), stats.bytes / 1e6,
                        static_cast<unsigned long long>(stats.repeated),
                        stats.repeated_bytes / 1e6,
                        static_cast<unsigned long long>(stats.by_size[0]),
                        static_cast<unsigned long long>(stats.by_size[1]),
                        static_cast<unsigned long long>(stats.by_size[2]),
                        static_cast<unsigned long long>(stats.by_size[3]));
            std::fflush(stdout);
            stats.copies = stats.bytes = stats.repeated = stats.repeated_bytes = 0;
            stats.by_size = {};
            stats.last_report = now;
        }
    }

    VideoCore::MemoryTracker& tracker = GetBufferCache().Tracker();
    for (u32 b = 0; b < info.buffers.size(); ++b) {
        const Shader::BufferResource& resource = info.buffers[b];
        if (resource.binding_kind == Shader::BufferType::Flatbuf) {
            const std::span<const u32> words = info.CurrentFlatWords();
            const u32 bytes = static_cast<u32>(words.size_bytes());
            // The order matters: out.back() is this copy only when CopyToRing succeeded.
            if (!words.empty() && CopyToRing(b, words.data(), 0, bytes, alignment, out) &&
                LateConstantsOn()) {
                NoteLateFlatCopy(constant_ring->GetBuffer(), out.back().offset, info, bytes,
                                 constant_ring->head);
            }
            continue;
        }
        if (resource.binding_kind != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer sharp = stage != nullptr ? stage->buffers[b] : resource.GetSharp(info);
        const VAddr base = sharp.base_address;
        // A stride of 0 counts as 1, so the record count is then the size in bytes: 256 records
        // give 256 bytes, or 4096 with a stride of 16. The 64-bit product cannot overflow.
        const u64 bytes = u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
        if (base == 0 || bytes == 0) {
            continue;
        }
        const u64 mapped = Core::Memory()->ClampRangeSize(base, bytes);
        // Written buffers are not copied. Their range is noted, so that read-only buffers further
        // on in this loop, and in later calls, see the overlap and are not copied too early.
        if (resource.written != 0) {
            NotePendingGpuWrite(base, mapped);
            continue;
        }
        // A range not wholly mapped is left to the binder, which refuses or
        // clamps it exactly as it does for a draw recorded directly.
        if (mapped != bytes || mapped > kMaxRingCopyBytes ||
            tracker.IsRegionGpuModified(base, mapped) ||
            PendingWriteOverlaps(base, mapped)) {
            // Guest memory may not hold the final contents yet when the GPU has modified the range
            // or a posted write is still due, so a copy taken now could be stale.
            continue;
        }
        if (!CopyToRing(b, nullptr, base, static_cast<u32>(mapped), alignment, out)) {
            continue;
        }
        if (LateConstantsOn()) {
            // The ring head right behind the copy orders it among the packets.
            NoteLateGuestCopy(constant_ring->GetBuffer(), out.back().offset, constant_ring->head,
                              base, static_cast<u32>(mapped));
        }
        // Noted first: the late check compares the guest source with what
        // was copied from it, not with the corrected copy.
        if (info.program_hash == kAimFocusShader && mapped >= kAimFocusBlockBytes) {
            CorrectAimFocusCopy(out.back());
        }
    }
}

// Changes the ring copy only; guest memory stays as it was. The caller must have checked that the
// copy holds at least kAimFocusBlockBytes, since that much is read here.
void Rasterizer::CorrectAimFocusCopy(const RingBinding& copy) {
    AimFocusCount();
    AimFocusState& state = AimFocus();
    if (!AimFocusEnabled()) {
        state.Add(AimFocusState::kSkippedUnmapped);
        return;
    }
    VideoCore::Buffer& buffer = constant_ring->GetBuffer();
    u8* const bytes = buffer.MappedData() + copy.offset;
    std::array<float, kAimFocusBlockBytes / 4> block{};
    std::memcpy(block.data(), bytes, sizeof(block));
    std::array<float, 2> centre{};
    {
        std::scoped_lock lock{state.mutex};
        // On false the copy is left unchanged. On success only its first two floats are replaced.
        if (!AimFocusCorrection(block.data(), copy.address, centre.data())) {
            return;
        }
    }
    std::memcpy(bytes, centre.data(), sizeof(centre));
    buffer.Flush(copy.offset, sizeof(centre));
    state.Add(AimFocusState::kInConstantRing);
}

// Returns the ring copy for this binding, or null when there is none. The info is compared by
// address, so it must be the same object the table was filled for.
const Rasterizer::RingBinding* Rasterizer::FindRingBinding(const Shader::Info& info,
                                                           u32 binding) const {
    for (u32 i = 0; i < pipe_ring_count; ++i) {
        const RingTable& table = pipe_ring_tables[i];
        if (table.info != &info) {
            continue;
        }
        for (u32 j = 0; j < table.count; ++j) {
            if (table.entries[j].binding == binding) {
                return &table.entries[j];
            }
        }
        // The first table for this info decides; later ones are not searched.
        return nullptr;
    }
    return nullptr;
}

} // namespace Vulkan
