/*
 * Records buffer and image copies, clears, fills and resolves into the scheduler's command stream
 * and places the pipeline barriers they need. A transfer ends rendering, queues layout changes
 * through Transit, asks the barrier tracker whether its buffer ranges clash with pending accesses,
 * calls FlushBarriers if so, and then records its command. Buffer accesses are noted after the
 * command through AccessBuffer, so the next flush covers them. The pending state is shared: the
 * image barrier list, one accumulating memory barrier, the range tracker and a memo in front of
 * it, which FlushBarriers empties together. Lambdas capture handles and stored arrays, not caller
 * memory.
 */
#include "video_core/renderer_vulkan/vk_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

// Id of the shader that barrier statistics are charged to, kept per thread; NoteBarrierStat uses
// it as the map key, and 0 stands for no shader.
thread_local u64 g_barrier_stats_shader = 0;

namespace {

namespace HostBit {
// Every access goes to the tracker, without the memo.
constexpr u64 kNoAccessMemo = 1ULL << 9;
// Read-only ranges are not widened to whole 4 KiB pages.
constexpr u64 kNoReadWidening = 1ULL << 11;
} // namespace HostBit

// The synchronisation-2 storage bits count as what they are: shader storage
// writes as writes, sampled and storage reads as reads.
constexpr u64 kWriteAccessMask =
    0x2011540 | static_cast<u64>(VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
// An access bit found in neither mask leaves no range in the tracker; AccessBuffer then adds just
// its stage to the memory barrier.
constexpr u64 kReadAccessMask = 0x8AAE | static_cast<u64>(VK_ACCESS_2_SHADER_SAMPLED_READ_BIT) |
                                static_cast<u64>(VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
// The two memo keys are mixed into the slot hash so that a read and a write of the same range tend
// to land in different slots instead of evicting each other.
constexpr u64 kWriteMemoKey = 0x4000000000000000ULL;
constexpr u64 kReadMemoKey = 0x2000000000000000ULL;
constexpr u64 kPageMask = 0xFFF;
// What one record chunk can carry besides the stored array's own 8 bytes and
// the scheduler's slack.
constexpr std::size_t kRecordArrayBytes = RecordChunk::kSize - 1024 - 8;

// Hashes a range and its kind into one of 512 memo slots; the final mask of 511 is the table size
// less one. Two ranges may share a slot, because NoteRange compares every field of the entry
// before trusting it, so a collision costs a tracker insertion and nothing else.
u32 MemoSlot(const AddressRange& range, u64 key) {
    u64 h = reinterpret_cast<u64>(range.buffer) ^ (range.last << 13) ^ key ^
            (range.first * 0x9E3779B97F4A7C15ULL);
    // The shifts fold high bits into low ones, since the slot comes from the low nine bits and
    // page-aligned ranges differ little there.
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDULL;
    return static_cast<u32>((h ^ (h >> 29)) & 511);
}

// Puts an array into the scheduler's record storage and returns its place there. Recorded lambdas
// capture that pointer rather than the caller's span, so they do not depend on the span outliving
// the call. One call must fit in a record chunk, which is why callers first split their arrays by
// the limits below.
template <typename T> const T* Stored(Scheduler& scheduler, std::span<const T> items) {
    return static_cast<const T*>(scheduler.StoreRecordData(items.data(), items.size_bytes()));
}

} // namespace

// The division rounds down, so a full part stays within the chunk's budget even when the element
// size does not divide it evenly.
const std::size_t Runtime::kMaxCopyRegionsPerCommand = kRecordArrayBytes / sizeof(vk::BufferCopy);
const std::size_t Runtime::kMaxImageBarriersPerCommand =
    kRecordArrayBytes / sizeof(vk::ImageMemoryBarrier2);
const std::size_t Runtime::kMaxBufferImageRegionsPerCommand =
    kRecordArrayBytes / sizeof(vk::BufferImageCopy);

// Returns the bytes from the region's first texel to the end of its last one, not the full pitch
// times height. With 4-byte texels, a 16x16 extent and a row length of 32, it gives 4 * (16 + 32 *
// 15) = 1984 rather than 2048, because the last row ends at its last texel. A second layer adds a
// full slice of 2048 bytes, giving 4032. The region needs at least one layer and a depth of one.
u32 BufferImageCopySize(const vk::BufferImageCopy& region, vk::Format format) {
    // The format tables of the Vulkan registry: block extent and bytes per
    // block, both aspects counted for depth/stencil formats; 0 bytes for
    // formats without an entry.
    const u32 block_bytes = format == vk::Format::eUndefined ? 0 : vk::blockSize(format);
    // A result of 0 means the size is unknown. Callers must test for it before forming an
    // inclusive range, since size - 1 would wrap around.
    if (block_bytes == 0) {
        return 0;
    }
    const auto extent = vk::blockExtent(format);
    const u32 bw = extent[0];
    const u32 bh = extent[1];
    const u32 w = region.imageExtent.width;
    const u32 h = region.imageExtent.height;
    const u32 d = region.imageExtent.depth;
    const u32 layers = region.imageSubresource.layerCount;
    // Zero in bufferRowLength or bufferImageHeight means tightly packed in Vulkan, so the image
    // extent takes its place.
    const u32 row = region.bufferRowLength != 0 ? region.bufferRowLength : w;
    const u32 slice = region.bufferImageHeight != 0 ? region.bufferImageHeight : h;
    // Partial blocks count as whole ones: a 10x10 extent in 4x4 blocks of 8 bytes is 3 by 3
    // blocks, and tightly packed it spans 8 * (3 + 3 * 2) = 72 bytes.
    const u32 blocks_wide = (w + bw - 1) / bw;
    const u32 blocks_high = (h + bh - 1) / bh;
    // Vulkan addresses rows and slices in whole blocks: a row length that is
    // not a multiple of the block width still spans its last partial block.
    const u32 row_blocks = (row + bw - 1) / bw;
    const u32 slice_blocks = (slice + bh - 1) / bh;
    // The last slice contributes its used rows and the last row its used blocks; earlier slices
    // and rows count at full pitch. Hence the two subtractions of one.
    return block_bytes *
           (blocks_wide + row_blocks * (blocks_high + slice_blocks * (layers * d - 1) - 1));
}

// The environment is read once, on the first call, so changing the variable later has no effect.
// Just the first character is compared, so any value that begins with 1 turns the statistics on.
bool BarrierStatsEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_BARRIER_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Adds one event to the current shader's entry and prints a ranking once five seconds have passed
// since the last one. Kind 0 is a barrier, as FlushBarriers passes it; another value is a copy,
// for which CopyBuffer passes the byte total. The clock is checked only when an event arrives, so
// a quiet spell delays the report instead of printing an empty one.
void NoteBarrierStat(int kind, u64 bytes) {
    struct Entry {
        u64 barriers = 0;
        u64 copies = 0;
        u64 bytes = 0;
    };
    using Clock = std::chrono::steady_clock;
    static std::unordered_map<u64, Entry> per_shader;
    static Clock::time_point last = Clock::now();

    Entry& entry = per_shader[g_barrier_stats_shader];
    ++(kind == 0 ? entry.barriers : entry.copies);
    entry.bytes += bytes;

    const Clock::time_point now = Clock::now();
    if (now - last < std::chrono::seconds{5}) {
        return;
    }
    last = now;
    std::vector<std::pair<u64, u64>> ranked;
    ranked.reserve(per_shader.size());
    for (const auto& [shader, counts] : per_shader) {
        // The total goes first in the pair so that the default pair comparison ranks by it;
        // shaders with equal totals are then ordered by the larger id.
        ranked.emplace_back(counts.barriers + counts.copies, shader);
    }
    std::sort(ranked.begin(), ranked.end(), std::greater<>{});
    std::string text;
    for (std::size_t i = 0; i < std::min<std::size_t>(ranked.size(), 10); ++i) {
        const Entry& counts = per_shader[ranked[i].second];
        text += fmt::format(" {:08x}: {} barriers, {} copies ({} KB);", ranked[i].second,
                            counts.barriers, counts.copies, counts.bytes / 1024);
    }
    std::printf("Barrier stats (5 s, by shader being recorded, 0 = none):%s\n", text.c_str());
    std::fflush(stdout);
    // Clearing makes the next report cover just the events since this one, and keeps shaders that
    // are no longer recorded from piling up in the map.
    per_shader.clear();
}

// The memory barrier's destination is fixed here to all commands and all memory accesses;
// afterwards only its source half changes. A flush therefore covers whatever command comes next,
// and an empty source stage can serve as the sign that no buffer access is pending.
Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging{instance_, scheduler_},
      memory_barrier{.srcStageMask = {},
                     .srcAccessMask = {},
                     .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                     .dstAccessMask =
                         vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite} {
    blit_helper = std::make_unique<VideoCore::BlitHelper>(instance, scheduler);
}

// Defined in this file, where blit_helper.h is included, so that destroying the owned BlitHelper
// sees its complete type.
Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging.TickFrame();
}

// The test for a range about to be written: a write must wait for earlier writes and for earlier
// reads too, whereas a read only has to wait for writes.
bool Runtime::HasPendingWriteOrRead(const AddressRange& range) const {
    return barrier_tracker.FindRange(range, Access::Write) ||
           barrier_tracker.FindRange(range, Access::Read);
}

// Copies regions between two buffers, flushing first if a source range has a pending write or a
// destination range has any pending access. Region sizes must not be zero, because the tracker's
// ranges have inclusive ends: offset 256 with size 256 becomes 256 to 511.
void Runtime::CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                         std::span<const vk::BufferCopy> regions) {
    // A copy of nothing records nothing: Vulkan takes no empty region list.
    if (regions.empty()) {
        return;
    }
    // Vulkan does not allow transfer commands inside a render pass, so rendering ends before
    // anything is recorded.
    scheduler.EndRendering();
    const auto source_of = [src](const vk::BufferCopy& region) {
        return AddressRange{src, region.srcOffset, region.srcOffset + region.size - 1};
    };
    const auto destination_of = [dst](const vk::BufferCopy& region) {
        return AddressRange{dst, region.dstOffset, region.dstOffset + region.size - 1};
    };
    // From five regions on, one bounding range per buffer replaces the per-region lookups and
    // notes. That makes the tracking cheaper but coarser: five 0x100-byte regions starting at 0,
    // 0x1000 and so on up to 0x4000 are treated as 0 to 0x40FF, so a pending write at 0x800 in a
    // gap causes a flush as well.
    const bool bounded = regions.size() >= 5;
    AddressRange source_bounds = source_of(regions.front());
    AddressRange destination_bounds = destination_of(regions.front());
    bool hazard = false;
    u64 bytes = 0;
    for (const vk::BufferCopy& region : regions) {
        const AddressRange source = source_of(region);
        const AddressRange destination = destination_of(region);
        bytes += region.size;
        if (bounded) {
            source_bounds.first = std::min(source_bounds.first, source.first);
            source_bounds.last = std::max(source_bounds.last, source.last);
            destination_bounds.first = std::min(destination_bounds.first, destination.first);
            destination_bounds.last = std::max(destination_bounds.last, destination.last);
            continue;
        }
        // The source is checked for writes alone, since two reads need no order between them; the
        // destination is checked for both kinds.
        hazard |=
            barrier_tracker.FindRange(source, Access::Write) || HasPendingWriteOrRead(destination);
    }
    if (bounded) {
        hazard = barrier_tracker.FindRange(source_bounds, Access::Write) ||
                 HasPendingWriteOrRead(destination_bounds);
    }
    // The flush has to come before the copy is recorded, so that the barrier stands between the
    // earlier accesses and this one.
    if (hazard) {
        FlushBarriers();
    }
    if (BarrierStatsEnabled()) {
        NoteBarrierStat(1, bytes);
    }
    RecordCopies(src->Handle(), dst->Handle(), regions);

    constexpr auto stage = vk::PipelineStageFlagBits2::eCopy;
    // The notes use the same bounds as the check above, so gaps between the regions count as
    // accessed for later commands too.
    if (bounded) {
        AccessBuffer(src, source_bounds.first, source_bounds.last - source_bounds.first + 1, stage,
                     vk::AccessFlagBits2::eTransferRead);
        AccessBuffer(dst, destination_bounds.first,
                     destination_bounds.last - destination_bounds.first + 1, stage,
                     vk::AccessFlagBits2::eTransferWrite);
        return;
    }
    for (const vk::BufferCopy& region : regions) {
        AccessBuffer(src, region.srcOffset, region.size, stage, vk::AccessFlagBits2::eTransferRead);
        AccessBuffer(dst, region.dstOffset, region.size, stage,
                     vk::AccessFlagBits2::eTransferWrite);
    }
}

// Splits the region list into commands whose arrays fit the record storage. No barrier goes
// between the parts, so the regions must not depend on one another, just as Vulkan demands of the
// regions within a single copy.
void Runtime::RecordCopies(vk::Buffer src, vk::Buffer dst,
                           std::span<const vk::BufferCopy> regions) {
    while (!regions.empty()) {
        const auto part = regions.first(std::min(regions.size(), kMaxCopyRegionsPerCommand));
        regions = regions.subspan(part.size());
        const vk::BufferCopy* const stored = Stored(scheduler, part);
        scheduler.Record(
            [src, dst, stored, count = static_cast<u32>(part.size())](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyBuffer(src, dst, count, stored);
            });
    }
}

// Fills a range with a repeated 32-bit value after waiting for pending reads and writes of it. The
// size must be a real, nonzero byte count, not VK_WHOLE_SIZE, because the tracked range ends at
// offset + size - 1.
void Runtime::FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value) {
    scheduler.EndRendering();
    if (HasPendingWriteOrRead({buffer, offset, offset + size - 1})) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, size, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(handle, offset, size, value);
    });
    // Fills are clear commands, but some implementations (this platform's
    // synchronisation validation among them) run them at the copy stage: a
    // barrier from the clear stage alone would not cover them there.
    AccessBuffer(buffer, offset, size,
                 vk::PipelineStageFlagBits2::eClear | vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferWrite);
}

// Writes one 32-bit value through the command stream, without a staging buffer. The four bytes
// from offset to offset + 3 are what is checked and noted.
void Runtime::InlineData(VideoCore::Buffer* buffer, u64 offset, u32 value) {
    scheduler.EndRendering();
    if (HasPendingWriteOrRead({buffer, offset, offset + 3})) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, value](vk::CommandBuffer cmdbuf) {
        // The address is that of the lambda's own copy of the value; Vulkan copies the data into
        // the command buffer during this call, so the pointer need not live longer.
        cmdbuf.updateBuffer(handle, offset, sizeof(value), &value);
    });
    AccessBuffer(buffer, offset, sizeof(value), vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferWrite);
}

// Notes an access whose command has normally been recorded already, so that a later conflicting
// access finds it and the next flush waits for it. The stage is added for reads as well, since a
// later write must wait for them, but only write bits enter the source access mask: a finished
// read has nothing to make visible.
void Runtime::AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                           vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    const u64 access_bits = static_cast<u64>(access);
    const vk::AccessFlags2 written{access_bits & kWriteAccessMask};
    // Added before the notes too: a note that finds the tracker full
    // flushes, and that barrier then covers this access, whose command may
    // already be recorded.
    memory_barrier.srcStageMask |= stage;
    memory_barrier.srcAccessMask |= written;

    AddressRange range{buffer, offset, offset + size - 1};
    // An access that both writes and reads is noted under both kinds with its exact range;
    // widening applies to accesses without a write.
    const bool writes = (access_bits & kWriteAccessMask) != 0;
    if (writes) {
        NoteRange(range, Access::Write);
    } else if (!HostMask::IsSet(HostBit::kNoReadWidening)) {
        // Widening lets neighbouring small reads produce the same range, which the memo then
        // answers: offset 0x1234 with size 0x10 becomes 0x1000 to 0x1FFF. The price is that a
        // later write elsewhere in that page flushes too. Writes stay exact, so they do not raise
        // hazards for bytes they never touched.
        range.first &= ~kPageMask;
        range.last |= kPageMask;
    }
    if ((access_bits & kReadAccessMask) != 0) {
        NoteRange(range, Access::Read);
    }
    // And after them, for the generation a flush in between started.
    memory_barrier.srcStageMask |= stage;
    // Without this second addition, a flush during the notes would leave ranges in the tracker
    // with an empty source stage, and the next FlushBarriers could return early without covering
    // them.
    memory_barrier.srcAccessMask |= written;
}

// Enters a range in the tracker unless the memo shows that the same range and kind were already
// entered since the last flush. The memo is direct-mapped, with one entry per slot and the newest
// one replacing the older.
void Runtime::NoteRange(const AddressRange& range, Access kind) {
    const bool use_memo = !HostMask::IsSet(HostBit::kNoAccessMemo);
    const u32 kind_value = static_cast<u32>(kind);
    AccessMemoEntry* entry = nullptr;
    if (use_memo) {
        entry = &access_memo[MemoSlot(range, kind == Access::Write ? kWriteMemoKey : kReadMemoKey)];
        // The generation comparison is what invalidates the memo: FlushBarriers raises the number,
        // so older entries stop matching without the table being cleared. The kind is compared as
        // well, because a read and a write can still hash to one slot.
        if (entry->generation == generation && entry->buffer == range.buffer &&
            entry->first == range.first && entry->last == range.last && entry->kind == kind_value) {
            return;
        }
    }
    if (!barrier_tracker.InsertRange(range, kind)) {
        // The tracker's links cannot address another node: issue what is
        // pending, which empties it, and note the range afresh.
        FlushBarriers();
        const bool inserted = barrier_tracker.InsertRange(range, kind);
        ASSERT(inserted);
    }
    // Written after the insertion, so the entry takes the generation that is current once a flush
    // above has happened. Storing it earlier would tie the entry to a generation that has already
    // ended.
    if (use_memo) {
        *entry = {range.buffer, range.first, range.last, generation, kind_value};
    }
}

// Tells whether a range has an access since the last flush. Without include_reads the answer
// covers writes alone, which suits a caller that is only going to read the range.
bool Runtime::IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                               bool include_reads) const {
    const AddressRange range{buffer, offset, offset + size - 1};
    const bool written = barrier_tracker.FindRange(range, Access::Write);
    if (written || !include_reads) {
        return written;
    }
    return barrier_tracker.FindRange(range, Access::Read);
}

// Reads a hexadecimal address with or without a 0x prefix. A missing variable gives 0, which
// Transit takes as tracing being off.
static u64 ParseTraceAddress(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    // Stops at the first character that is not a hex digit; nothing parsed
    // is 0, no trace.
    return std::strtoull(text, nullptr, 16);
}

// A mask as its bit names, or "None" when empty.
template <typename Bits> static std::string MaskName(vk::Flags<Bits> mask) {
    return mask ? vk::to_string(mask) : std::string{"None"};
}

// Queues the barriers that bring an image to a layout and access, and returns whether any were
// needed. Nothing is recorded here: the caller must call FlushBarriers before its own command,
// usually after queuing its other images so that they share one barrier command. Without a range,
// GetBarriers receives an empty optional. Inlining is disabled so that the return address printed
// in the trace belongs to the real caller.
[[gnu::noinline]] bool Runtime::Transit(VideoCore::Image* image, vk::ImageLayout layout,
                                        vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                                        std::optional<VideoCore::SubresourceRange> range) {
    static const u64 trace_address = ParseTraceAddress(std::getenv("QUARN_TRACE_IMAGE"));
    static std::atomic<s32> lines{0};

    if (pre_flush_hook != nullptr) {
        pre_flush_hook(pre_flush_hook_arg);
    }
    if (scene_targets != nullptr) {
        scene_targets->NativeAccess(*image, access);
    }
    // Taken after the hook and the scene target call, so that barriers they queue or flush do not
    // affect the answer for this image.
    const std::size_t before = image_barriers.size();
    const bool traced = trace_address != 0 && trace_address == image->info.guest_address;
    VideoCore::Image::State earlier{};
    if (traced && image->backing != nullptr) {
        // The state is copied before GetBarriers runs, so that the trace shows what the image was
        // in before this transition.
        earlier = image->backing->last_state;
    }
    image->GetBarriers(image_barriers, layout, access, stage, range);
    const bool appended = image_barriers.size() > before;
    // The counter advances for traced transitions only, and values 0 to 299 pass, so at most 300
    // lines are printed per run.
    if (traced && lines.fetch_add(1) <= 299) {
        std::printf("Trace image: transit %s/%s/%s -> %s/%s/%s, barrier %d, caller %p\n",
                    vk::to_string(earlier.layout).c_str(), MaskName(earlier.access).c_str(),
                    MaskName(earlier.stage).c_str(), vk::to_string(layout).c_str(),
                    MaskName(access).c_str(), MaskName(stage).c_str(),
                    appended ? 1 : 0, __builtin_return_address(0));
        std::fflush(stdout);
    }
    return appended;
}

// Checks the buffer side of an image copy. Pass include_reads when the copy writes the buffer, as
// in a download; an upload merely reads it, so pending writes are enough. Regions of unknown size
// are skipped, because size - 1 would otherwise wrap to a huge range.
bool Runtime::FindBufferHazard(const VideoCore::Buffer* buffer,
                               std::span<const vk::BufferImageCopy> regions, vk::Format format,
                               bool include_reads) const {
    bool hazard = false;
    for (const vk::BufferImageCopy& region : regions) {
        const u64 size = BufferImageCopySize(region, format);
        if (size == 0) {
            continue;
        }
        const AddressRange range{buffer, region.bufferOffset, region.bufferOffset + size - 1};
        hazard |= include_reads ? HasPendingWriteOrRead(range)
                                : barrier_tracker.FindRange(range, Access::Write);
    }
    return hazard;
}

// Copies buffer regions into an image. The backing is switched to the image's own sample count
// even when no regions follow, and the previous backing's contents are not carried over. Image and
// buffer hazards are gathered first so that a single flush serves both.
void Runtime::UploadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                          std::span<const vk::BufferImageCopy> regions) {
    SetBackingSamples(image, image->info.num_samples, false);
    // Vulkan takes no copy without regions: nothing to record.
    if (regions.empty()) {
        return;
    }
    scheduler.EndRendering();
    // The mark lives until the function returns, so its timestamps enclose both the flush and the
    // copies.
    const TransferMark mark{*this, "image upload", *image};
    bool needs_flush = Transit(image, vk::ImageLayout::eTransferDstOptimal,
                               vk::PipelineStageFlagBits2::eCopy,
                               vk::AccessFlagBits2::eTransferWrite);
    const vk::Format format = image->info.pixel_format;
    needs_flush |= FindBufferHazard(buffer, regions, format, false);
    if (needs_flush) {
        FlushBarriers();
    }
    // Handles are fetched after SetBackingSamples, which may have replaced the backing, and are
    // captured by value in the lambdas.
    const vk::Buffer src = buffer->Handle();
    const vk::Image dst = image->backing->image.Handle();
    for (auto rest = regions; !rest.empty();) {
        const auto part = rest.first(std::min(rest.size(), kMaxBufferImageRegionsPerCommand));
        rest = rest.subspan(part.size());
        const vk::BufferImageCopy* const stored = Stored(scheduler, part);
        scheduler.Record(
            [src, dst, stored, count = static_cast<u32>(part.size())](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyBufferToImage(src, dst, vk::ImageLayout::eTransferDstOptimal, count,
                                         stored);
            });
    }
    // The buffer reads are noted once all parts are recorded, so that a flush forced by a full
    // tracker comes after the copies it has to cover.
    for (const vk::BufferImageCopy& region : regions) {
        if (const u32 size = BufferImageCopySize(region, format); size != 0) {
            AccessBuffer(buffer, region.bufferOffset, size, vk::PipelineStageFlagBits2::eCopy,
                         vk::AccessFlagBits2::eTransferRead);
        }
    }
    // The upload has brought the image up to date, so it no longer counts as dirty.
    image->flags &= ~VideoCore::kImageDirtyFlags;
}

// The reverse of UploadImage, with two differences in its rules: contents are carried along when
// the backing changes, since they are what gets read, and the buffer is checked for pending reads
// too, since it is written. The image's flags stay as they are because its contents do not change.
void Runtime::DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                            std::span<const vk::BufferImageCopy> regions) {
    SetBackingSamples(image, image->info.num_samples, true);
    if (regions.empty()) {
        return;
    }
    scheduler.EndRendering();
    const TransferMark mark{*this, "image download", *image};
    bool needs_flush = Transit(image, vk::ImageLayout::eTransferSrcOptimal,
                               vk::PipelineStageFlagBits2::eCopy,
                               vk::AccessFlagBits2::eTransferRead);
    const vk::Format format = image->info.pixel_format;
    needs_flush |= FindBufferHazard(buffer, regions, format, true);
    if (needs_flush) {
        FlushBarriers();
    }
    const vk::Image src = image->backing->image.Handle();
    const vk::Buffer dst = buffer->Handle();
    for (auto rest = regions; !rest.empty();) {
        const auto part = rest.first(std::min(rest.size(), kMaxBufferImageRegionsPerCommand));
        rest = rest.subspan(part.size());
        const vk::BufferImageCopy* const stored = Stored(scheduler, part);
        scheduler.Record(
            [src, dst, stored, count = static_cast<u32>(part.size())](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, dst, count,
                                         stored);
            });
    }
    for (const vk::BufferImageCopy& region : regions) {
        if (const u32 size = BufferImageCopySize(region, format); size != 0) {
            AccessBuffer(buffer, region.bufferOffset, size, vk::PipelineStageFlagBits2::eCopy,
                         vk::AccessFlagBits2::eTransferWrite);
        }
    }
}

// Opens a profiler section for a transfer, if a profiler is installed and it watches this
// runtime's scheduler. The name should be a string literal: its address, not its text, goes into
// the key, so the same literal, format and size give the same label again.
Runtime::TransferMark::TransferMark(Runtime& runtime, const char* name,
                                    const VideoCore::Image& image) {
    TimestampProfiler* const installed = InstalledTimestampProfiler();
    if (installed == nullptr || installed->ProfiledScheduler() != &runtime.scheduler) {
        return;
    }
    profiler = installed;
    // Must be read before the timestamp below is written, which would replace it with this mark's
    // own key.
    resume_key = profiler->LastWrittenKey();
    const VideoCore::ImageInfo& info = image.info;
    const u64 format = static_cast<u32>(info.pixel_format);
    const u64 key = ((reinterpret_cast<u64>(name) << 20) | 0x7A5F) ^ (format << 40) ^
                    (u64{info.width} << 16) ^ u64{info.height};
    // The label text is formatted just once per key, so repeated transfers of the same kind skip
    // the string work.
    if (!profiler->HasLabel(key)) {
        const std::string text = fmt::format("{} {} {}x{}", name, vk::to_string(info.pixel_format),
                                             info.width, info.height);
        profiler->AddLabel(key, text.c_str());
    }
    profiler->WriteTimestamp(key);
}

// Writes the key that was active before the mark, so that the time after the transfer is counted
// towards the interrupted work again. A resume key of 0 means that nothing had been marked yet.
Runtime::TransferMark::~TransferMark() {
    if (profiler != nullptr && resume_key != 0) {
        profiler->WriteTimestamp(resume_key);
    }
}

// Makes the backing with the requested sample count current, creating it on first use and keeping
// the others for later. With copy set, the old backing's contents are carried over; otherwise the
// new one holds whatever it held before, which is undefined if it is fresh. The hook runs even
// when no switch turns out to be needed.
void Runtime::SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy) {
    if (pre_flush_hook != nullptr) {
        pre_flush_hook(pre_flush_hook_arg);
    }
    if (image->backing == nullptr || image->backing->num_samples == num_samples) {
        return;
    }
    // Carrying contents renders into the target as a colour attachment, which a depth image cannot
    // be.
    ASSERT_MSG(!image->info.props.is_depth, "Swapping samples is only valid for color images");
    VideoCore::Image::BackingImage* target = nullptr;
    for (VideoCore::Image::BackingImage& candidate : image->backings) {
        if (candidate.num_samples == num_samples) {
            target = &candidate;
            break;
        }
    }
    if (target == nullptr) {
        // Starting from the current backing's creation info keeps format, extent and usage the
        // same. NumSamples picks a count from those supported, so it may differ from the one
        // requested.
        vk::ImageCreateInfo image_ci = image->backing->image.image_ci;
        image_ci.samples = LiverpoolToVK::NumSamples(num_samples, image->supported_samples);
        // A multisampled Vulkan image has one mip level.
        if (image_ci.samples != vk::SampleCountFlagBits::e1) {
            image_ci.mipLevels = 1;
        }
        // The current backing can itself be an element of this container and is still used below,
        // so the container must keep its elements in place when it grows.
        target = &image->backings.emplace_back(instance.GetDevice(), instance.GetAllocator());
        // The requested count is stored, not the one the device provided. If 8 were asked for and
        // the image got 4, a later request for 8 would still find this backing instead of creating
        // another.
        target->num_samples = num_samples;
        target->image.Create(image_ci);
        const VideoCore::ImageInfo& info = image->info;
        SetObjectName(instance.GetDevice(), target->image.Handle(),
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)", info.width,
                      info.height, info.depth, AmdGpu::NameOf(info.tile_mode),
                      vk::to_string(info.pixel_format), info.guest_address, info.guest_size,
                      info.layers, info.mips, num_samples);
    }
    // This has to happen before the pointer is switched, because CarryBackingContents takes
    // image->backing as its source.
    if (copy) {
        CarryBackingContents(image, *target);
    }
    image->backing = target;
}

namespace {

// Works out how many layers an image copy may name on each side, returned as source then
// destination. A 3D image has one layer, so between 2D and 3D the 2D side's layers stand for depth
// slices: a 2D source of 6 layers copied to a 3D image of depth 4 gives {4, 1}. Images of the same
// type get the smaller count on both sides.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src,
                                       const VideoCore::ImageInfo& dst, u32 depth) {
    u32 sl = src.layers;
    u32 dl = dst.layers;
    const vk::ImageType ts = VideoCore::ConvertImageType(src.type);
    const vk::ImageType td = VideoCore::ConvertImageType(dst.type);
    if (ts == vk::ImageType::e3D && sl != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D source layers {} to 1.", sl);
        sl = 1;
    }
    if (td == vk::ImageType::e3D && dl != 1) {
        LOG_WARNING("Render.Vulkan", "Coercing copy 3D destination layers {} to 1.", dl);
        dl = 1;
    }
    if (ts == td) {
        if (sl != dl) {
            LOG_WARNING("Render.Vulkan",
                        "Coercing copy source layers {} and destination layers {} to minimum.", sl,
                        dl);
            sl = dl = std::min(sl, dl);
        }
        return {sl, dl};
    }
    // The depth passed in decides the count here, whatever the 2D source has; a mismatch is
    // logged.
    if (ts == vk::ImageType::e2D && td == vk::ImageType::e3D) {
        if (sl != depth) {
            LOG_WARNING("Render.Vulkan", "Coercing copy 2D source layers {} to 3D destination depth {}",
                        sl, depth);
        }
        return {depth, dl};
    }
    if (ts == vk::ImageType::e3D && td == vk::ImageType::e2D) {
        if (dl != depth) {
            LOG_WARNING("Render.Vulkan", "Coercing copy 2D destination layers {} to 3D source depth {}",
                        dl, depth);
            return {sl, depth};
        }
        return {sl, dl};
    }
    // Type pairs that are neither equal nor 2D with 3D keep their counts, so a caller that needs
    // them to match must reduce them itself.
    return {sl, dl};
}

// Copies between images and buffers may name just one aspect per region, so depth/stencil images
// are reduced to their depth plane.
vk::ImageAspectFlags WithoutStencil(vk::ImageAspectFlags mask) {
    return mask & ~vk::ImageAspectFlags{vk::ImageAspectFlagBits::eStencil};
}

// Bytes per texel block of the aspect an image copy moves (the depth aspect
// of depth/stencil formats), and the block extent.
u32 CopyBlockBytes(vk::Format format) {
    switch (format) {
    case vk::Format::eD16UnormS8Uint:
        return 2;
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eD32SfloatS8Uint:
        return 4;
    default:
        return vk::blockSize(format);
    }
}

// Compares the bytes an image copy really moves, so a 32-bit depth format with stencil matches a
// 4-byte colour format even though the format table counts its stencil byte as well. The block
// extents must also agree, which keeps block-compressed formats apart from plain ones of equal
// block size.
bool SizeCompatible(vk::Format a, vk::Format b) {
    return CopyBlockBytes(a) == CopyBlockBytes(b) && vk::blockExtent(a) == vk::blockExtent(b);
}

// The destination now holds the source's contents.
void TakeCopy(const VideoCore::Image* src, VideoCore::Image* dst) {
    dst->flags &= ~VideoCore::kImageDirtyFlags;
    dst->flags |= src->flags & VideoCore::GpuModified;
}

// Rounds up to whole 4x4 blocks, so 10 texels become 3 blocks; sizes of other formats pass through
// unchanged.
u32 InBlocks(u32 texels, bool block) {
    return block ? (texels + 3) / 4 : texels;
}

} // namespace

// Queues both transitions and then flushes once, so they share a barrier command. The results are
// held in separate variables because a short-circuiting test on the calls themselves would skip
// the destination whenever the source needed a barrier. flush_anyway is for callers with a pending
// buffer hazard.
void Runtime::CopyTransitions(VideoCore::Image* src, VideoCore::Image* dst, bool flush_anyway) {
    const bool src_queued = Transit(src, vk::ImageLayout::eTransferSrcOptimal,
                                    vk::PipelineStageFlagBits2::eCopy,
                                    vk::AccessFlagBits2::eTransferRead);
    const bool dst_queued = Transit(dst, vk::ImageLayout::eTransferDstOptimal,
                                    vk::PipelineStageFlagBits2::eCopy,
                                    vk::AccessFlagBits2::eTransferWrite);
    if (src_queued || dst_queued || flush_anyway) {
        FlushBarriers();
    }
}

// Expects both images to be in their transfer layouts already. The current backings' handles are
// taken at this moment, so any SetBackingSamples call has to come earlier.
void Runtime::RecordImageCopy(VideoCore::Image* src, VideoCore::Image* dst,
                              const vk::ImageCopy& region) {
    scheduler.Record([src_image = src->backing->image.Handle(),
                      dst_image = dst->backing->image.Handle(),
                      region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
}

// Copies the mip levels both images have, one region per level, without stencil. When the texel
// sizes differ it logs and returns before changing anything, so the destination keeps its flags as
// well.
void Runtime::CopyImage(VideoCore::Image* src, VideoCore::Image* dst) {
    const VideoCore::ImageInfo& si = src->info;
    const VideoCore::ImageInfo& di = dst->info;
    if (!SizeCompatible(si.pixel_format, di.pixel_format)) {
        LOG_WARNING("Render.Vulkan", "Copy between formats of different texel sizes: src={}, "
                    "dst={}. Not copied.",
                    vk::to_string(si.pixel_format), vk::to_string(di.pixel_format));
        return;
    }
    const u32 levels = std::min(si.mips, di.mips);
    if (si.pixel_format != di.pixel_format) {
        LOG_DEBUG("Render.Vulkan",
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(si.pixel_format), vk::to_string(di.pixel_format));
    }
    // A 3D destination decides the depth; otherwise the source's depth is used, which covers a 3D
    // source going to 2D layers.
    const u32 depth = di.type == AmdGpu::ImageType::Color3D ? di.depth : si.depth;
    // The destination's old contents are dropped on a backing switch, while the source's must come
    // along because they are about to be copied.
    SetBackingSamples(dst, di.num_samples, false);
    SetBackingSamples(src, si.num_samples, true);

    const vk::ImageType ts = VideoCore::ConvertImageType(si.type);
    const vk::ImageType td = VideoCore::ConvertImageType(di.type);
    // The recorder gets the regions by handing over the vector's storage.
    std::vector<vk::ImageCopy> regions;
    regions.reserve(levels);
    for (u32 m = 0; m < levels; ++m) {
        // Depth halves with each level but stays at least 1: a depth of 16 gives 4 at level 2 and
        // 1 from level 4 on.
        const u32 d = std::max(1u, depth >> m);
        const auto [sl, dl] = SanitizeCopyLayers(si, di, d);
        u32 src_layers;
        u32 dst_layers;
        u32 extent_depth;
        // Vulkan requires the 2D side's layer count to equal the extent's depth in a copy between
        // 2D and 3D. At a level of depth 4, four layers on the 2D side therefore pair with one
        // layer and an extent depth of 4 on the 3D side.
        if (ts == vk::ImageType::e2D && td == vk::ImageType::e3D) {
            src_layers = sl, dst_layers = 1, extent_depth = sl;
        } else if (ts == vk::ImageType::e3D && td == vk::ImageType::e2D) {
            src_layers = 1, dst_layers = dl, extent_depth = dl;
        } else if (ts == vk::ImageType::e3D) {
            src_layers = 1, dst_layers = 1, extent_depth = d;
        } else {
            src_layers = dst_layers = std::min(sl, dl), extent_depth = 1;
        }
        regions.push_back({
            .srcSubresource = {WithoutStencil(src->aspect_mask), m, 0, src_layers},
            .dstSubresource = {WithoutStencil(dst->aspect_mask), m, 0, dst_layers},
            .extent = {std::max(1u, si.width >> m), std::max(1u, si.height >> m), extent_depth},
        });
    }
    scheduler.EndRendering();
    CopyTransitions(src, dst, false);
    // The vector moves into the lambda, so this list needs no record storage and no splitting by
    // the per-command limits.
    scheduler.Record([src_image = src->backing->image.Handle(),
                      dst_image = dst->backing->image.Handle(),
                      regions = std::move(regions)](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, static_cast<u32>(regions.size()),
                         regions.data());
    });
    TakeCopy(src, dst);
}

// Copies the source's mip 0 into one mip of the destination, beginning at the layer given by
// slice. The asserts require the sizes to agree in blocks: a compressed destination 256 wide has
// 64 texels at mip 2, which is 16 blocks, and matches an uncompressed source 16 wide.
void Runtime::CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 mip, u32 slice) {
    const VideoCore::ImageInfo& si = src->info;
    const VideoCore::ImageInfo& di = dst->info;
    // Block-compressed sizes compare in whole blocks, partial ones counted.
    const bool src_block = si.props.is_block != 0;
    const bool dst_block = di.props.is_block != 0;
    ASSERT(InBlocks(std::max(1u, di.width >> mip), dst_block) == InBlocks(si.width, src_block));
    ASSERT(InBlocks(std::max(1u, di.height >> mip), dst_block) == InBlocks(si.height, src_block));
    const u32 q = std::max(1u, InBlocks(di.mips_layout[mip].pitch, dst_block));
    const u32 p = InBlocks(si.pitch, src_block);
    // Row pitches must be equal too, counted in blocks where the format is compressed; a smaller
    // destination pitch is accepted only while mip targets are enabled.
    ASSERT(q == p || (VideoCore::ImageInfo::MipTargetsEnabled() && q < p));

    const auto [sl, dl] = SanitizeCopyLayers(si, di, si.depth);
    // Unlike in CopyImage, the destination's contents are carried along too, because its other
    // mips and layers have to survive this copy.
    SetBackingSamples(dst, di.num_samples, true);
    SetBackingSamples(src, si.num_samples, true);
    scheduler.EndRendering();
    CopyTransitions(src, dst, false);
    RecordImageCopy(src, dst,
                    {
                        .srcSubresource = {src->aspect_mask, 0, 0, sl},
                        .dstSubresource = {src->aspect_mask, mip, slice, dl},
                        .extent = {si.width, si.height, si.depth},
                    });
    TakeCopy(src, dst);
}

// Copies the given extent of mip 0 over the layers both images have, colour aspect only. Both
// contents are carried along on a backing switch, since the extent may cover just part of the
// destination, and the flags of both images are left unchanged.
void Runtime::CopyAliasImage(VideoCore::Image* src, VideoCore::Image* dst,
                             const vk::Extent3D& extent) {
    SetBackingSamples(src, src->info.num_samples, true);
    SetBackingSamples(dst, dst->info.num_samples, true);
    scheduler.EndRendering();
    const TransferMark mark{*this, "image alias copy", *dst};
    CopyTransitions(src, dst, false);
    const u32 layers = std::min(src->info.layers, dst->info.layers);
    RecordImageCopy(src, dst,
                    {
                        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
                        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
                        .extent = extent,
                    });
}

// Moves an image into another by way of a buffer, for pairs that cannot be copied directly, such
// as depth to colour. Both must have equal layer counts and just one mip in common. The buffer
// needs room from offset on for the source's mip 0 over all layers, tightly packed.
void Runtime::CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                                  const VideoCore::Buffer* buffer, u64 offset) {
    const VideoCore::ImageInfo& si = src->info;
    ASSERT(si.layers == dst->info.layers && std::min(si.mips, dst->info.mips) == 1);
    SetBackingSamples(dst, dst->info.num_samples, false);
    SetBackingSamples(src, si.num_samples, true);
    const vk::BufferImageCopy r1{
        .bufferOffset = offset,
        .imageSubresource = {WithoutStencil(src->aspect_mask), 0, 0, si.layers},
        .imageExtent = {si.width, si.height, si.depth},
    };
    const u64 size = BufferImageCopySize(r1, si.pixel_format);
    scheduler.EndRendering();
    // A pending write to the staging range forces the flush even when neither image needs a
    // transition.
    const bool written =
        size != 0 && barrier_tracker.FindRange({buffer, offset, offset + size - 1}, Access::Write);
    CopyTransitions(src, dst, written);
    // The second region reuses the offset and tight layout of the first, so the texels are read
    // back just as they were written; only the aspect follows the destination.
    vk::BufferImageCopy r2 = r1;
    r2.imageSubresource.aspectMask = WithoutStencil(dst->aspect_mask);
    scheduler.Record([src_image = src->backing->image.Handle(),
                      dst_image = dst->backing->image.Handle(), handle = buffer->Handle(), r1,
                      r2](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(src_image, vk::ImageLayout::eTransferSrcOptimal, handle, r1);
        // The second copy reads what the first has just written. This barrier is written out by
        // hand because both commands sit in one lambda, where the tracker and FlushBarriers cannot
        // step in between.
        const vk::MemoryBarrier2 between{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmdbuf.pipelineBarrier2({.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                                 .memoryBarrierCount = 1,
                                 .pMemoryBarriers = &between});
        cmdbuf.copyBufferToImage(handle, dst_image, vk::ImageLayout::eTransferDstOptimal, r2);
    });
    TakeCopy(src, dst);
}

// Moves contents between overlapping colour and depth images and returns false if no route fits.
// Single-sampled pairs use a direct copy where Vulkan permits it and a staging buffer otherwise; a
// single-sampled source going to multisampled depth is drawn by the blit helper.
bool Runtime::CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst) {
    const VideoCore::ImageInfo& si = src->info;
    const VideoCore::ImageInfo& di = dst->info;
    if (si.num_samples == 1 && di.num_samples == 1) {
        // Two depth formats copy image to image only when equal; otherwise
        // the depth plane goes through a buffer like a depth-colour copy.
        const bool depth_formats_differ =
            si.props.is_depth && di.props.is_depth && si.pixel_format != di.pixel_format;
        // Copying directly between a depth and a colour format needs maintenance8; without it,
        // only pairs on the same side of that divide go straight to CopyImage.
        if (!depth_formats_differ &&
            (instance.IsMaintenance8Supported() || si.props.is_depth == di.props.is_depth)) {
            CopyImage(src, dst);
            return true;
        }
        // As much staging as the source's mip 0 spans, all layers.
        const vk::BufferImageCopy whole{
            .imageSubresource = {WithoutStencil(src->aspect_mask), 0, 0, si.layers},
            .imageExtent = {si.width, si.height, si.depth},
        };
        // The minimum of 4 bytes avoids an empty staging request when the format's size is
        // unknown.
        const u64 size = std::max<u64>(BufferImageCopySize(whole, si.pixel_format), 4);
        const StagingBufferRef staged = staging.Request(size, VideoCore::MemoryType::DeviceLocal);
        const auto* buffer = dynamic_cast<const VideoCore::Buffer*>(staged.buffer);
        ASSERT(buffer != nullptr);
        CopyImageWithBuffer(src, dst, buffer, staged.offset);
        return true;
    }
    if (si.num_samples == 1 && di.num_samples > 1 && di.props.is_depth) {
        // This route draws, so the source becomes a sampled image and the destination a depth
        // attachment instead of the two transfer layouts.
        const bool src_queued =
            Transit(src, vk::ImageLayout::eShaderReadOnlyOptimal,
                    vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
        const bool dst_queued = Transit(dst, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                        vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                            vk::PipelineStageFlagBits2::eLateFragmentTests,
                                        vk::AccessFlagBits2::eDepthStencilAttachmentWrite);
        if (src_queued || dst_queued) {
            FlushBarriers();
        }
        // The Vulkan image's count: the device may offer fewer than asked.
        const u32 samples = static_cast<u32>(dst->backing->image.image_ci.samples);
        return blit_helper->ReinterpretColorAsMsDepth(
            di.width, di.height, samples, si.pixel_format, di.pixel_format,
            src->backing->image.Handle(), dst->backing->image.Handle());
    }
    LOG_WARNING("Render.Vulkan", "Unimplemented depth overlap copy");
    return false;
}

// Copies mip 0 for the layers in range, the same layers on both sides, in the aspects both images
// have. Stencil therefore travels along when both have it, unlike in CopyImage. The destination is
// marked GpuModified whatever the source's flags say.
void Runtime::CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                               const VideoCore::SubresourceRange& range) {
    scheduler.EndRendering();
    CopyTransitions(src, dst, false);
    const vk::ImageAspectFlags aspect = src->aspect_mask & dst->aspect_mask;
    RecordImageCopy(src, dst,
                    {
                        .srcSubresource = {aspect, 0, range.base_layer, range.layers},
                        .dstSubresource = {aspect, 0, range.base_layer, range.layers},
                        .extent = {dst->info.width, dst->info.height, 1},
                    });
    dst->flags &= ~VideoCore::kImageDirtyFlags;
    dst->flags |= VideoCore::GpuModified;
}

// Writes the source's mip 0 into a single-sampled destination, with a resolve if the source is
// really multisampled and a plain copy if not. The destination's backing is switched to one sample
// without carrying its old contents.
void Runtime::ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                           const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    // The Vulkan image's count: a backing asked for more samples than the
    // device offers may hold one.
    const bool resolve = src->backing->image.image_ci.samples != vk::SampleCountFlagBits::e1;
    // The barriers must name the stage of the command that will run, and resolves and copies are
    // separate stages in synchronisation 2.
    const vk::PipelineStageFlags2 stage =
        resolve ? vk::PipelineStageFlagBits2::eResolve : vk::PipelineStageFlagBits2::eCopy;
    const bool src_queued = Transit(src, vk::ImageLayout::eTransferSrcOptimal, stage,
                                    vk::AccessFlagBits2::eTransferRead);
    const bool dst_queued = Transit(dst, vk::ImageLayout::eTransferDstOptimal, stage,
                                    vk::AccessFlagBits2::eTransferWrite);
    if (src_queued || dst_queued) {
        FlushBarriers();
    }
    // The counts are first made compatible by type, then cut to the layers left after each base.
    // With 6 layers on both sides, source base 0 and destination base 4, they become 6 and 2, and
    // since the types match both end up as 2.
    auto [sl, dl] = SanitizeCopyLayers(src->info, dst->info, 1);
    // Only the layers from each base on exist.
    const u32 src_base = std::min(src_range.base_layer, src->info.layers - 1);
    const u32 dst_base = std::min(dst_range.base_layer, dst->info.layers - 1);
    sl = std::min(sl, src->info.layers - src_base);
    dl = std::min(dl, dst->info.layers - dst_base);
    if (VideoCore::ConvertImageType(src->info.type) == VideoCore::ConvertImageType(dst->info.type)) {
        sl = dl = std::min(sl, dl);
    }
    const vk::ImageCopy region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, src_base, sl},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, dst_base, dl},
        .extent = {src->info.width, src->info.height, 1},
    };
    // Vulkan's resolve command needs a multisampled source, so a one-sample image takes the copy
    // path with the same region.
    if (!resolve) {
        RecordImageCopy(src, dst, region);
    } else {
        const vk::ImageResolve resolve_region{
            .srcSubresource = region.srcSubresource,
            .dstSubresource = region.dstSubresource,
            .extent = region.extent,
        };
        scheduler.Record([src_image = src->backing->image.Handle(),
                          dst_image = dst->backing->image.Handle(),
                          resolve_region](vk::CommandBuffer cmdbuf) {
            cmdbuf.resolveImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                                vk::ImageLayout::eTransferDstOptimal, resolve_region);
        });
    }
    dst->flags &= ~VideoCore::kImageDirtyFlags;
    dst->flags |= VideoCore::GpuModified;
}

// Clears a range of a colour image. Only that range is passed to Transit, so the remaining
// subresources are not asked to change layout.
void Runtime::ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& value) {
    scheduler.EndRendering();
    if (Transit(image, vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits2::eClear,
                vk::AccessFlagBits2::eTransferWrite, range)) {
        FlushBarriers();
    }
    const vk::ImageSubresourceRange subresources{vk::ImageAspectFlagBits::eColor,
                                                 range.base_level, range.levels,
                                                 range.base_layer, range.layers};
    const VideoCore::UniqueImage& backing = image->backing->image;
    // The clear colour is converted for the format the backing was created with, which is the one
    // the clear command writes in.
    scheduler.Record([handle = backing.Handle(),
                      color = LiverpoolToVK::StoredClearColor(value.color, backing.image_ci.format),
                      subresources](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearColorImage(handle, vk::ImageLayout::eTransferDstOptimal, color, subresources);
    });
    image->flags &= ~VideoCore::kImageDirtyFlags;
    image->flags |= VideoCore::GpuModified;
}

// Redraws the current backing's contents into another with a different sample count, sampling the
// one and rendering to the other. On return image->backing is the source again; SetBackingSamples
// makes the switch.
void Runtime::CarryBackingContents(VideoCore::Image* image,
                                   VideoCore::Image::BackingImage& target) {
    scheduler.EndRendering();
    VideoCore::Image::BackingImage& source = *image->backing;
    Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal,
            vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
    // Every mip both backings have (a multisampled one has only mip 0) and
    // every layer; the target's other mips keep what they held.
    const u32 mips = std::min(source.image.image_ci.mipLevels, target.image.image_ci.mipLevels);
    const u32 layers = image->info.layers;
    // Left empty, it stands for the whole target. It is filled in when the target has more mips
    // than are copied: going from a multisampled source with 1 mip to a target with 10, only mip 0
    // changes to the attachment layout.
    std::optional<VideoCore::SubresourceRange> written;
    if (mips != target.image.image_ci.mipLevels) {
        written = VideoCore::SubresourceRange{.levels = mips, .layers = layers};
    }
    // GetBarriers works on the image's current backing, so the target is put in that place for the
    // one call and the source restored straight after. It is called directly instead of through
    // Transit, so no hook runs while the pointer is swapped.
    image->backing = &target;
    image->GetBarriers(image_barriers, vk::ImageLayout::eColorAttachmentOptimal,
                       vk::AccessFlagBits2::eColorAttachmentRead |
                           vk::AccessFlagBits2::eColorAttachmentWrite,
                       vk::PipelineStageFlagBits2::eColorAttachmentOutput, written);
    image->backing = &source;
    // Flushes unconditionally, so both transitions are issued before the first draw and the result
    // of Transit need not be checked.
    FlushBarriers();

    const VideoCore::ImageInfo& info = image->info;
    const u32 src_samples = static_cast<u32>(source.image.image_ci.samples);
    const u32 dst_samples = static_cast<u32>(target.image.image_ci.samples);
    for (u32 mip = 0; mip < mips; ++mip) {
        for (u32 layer = 0; layer < layers; ++layer) {
            // One draw per mip and layer. If the helper declines one, the loop ends and the
            // remaining subresources are left uncopied.
            if (!blit_helper->CopyBetweenMsImages(
                    std::max(1u, info.width >> mip), std::max(1u, info.height >> mip), dst_samples,
                    info.pixel_format, src_samples, source.image.Handle(), target.image.Handle(),
                    mip, layer)) {
                return;
            }
        }
    }
}

// Issues everything pending as barrier commands and starts a new generation. The hook runs first,
// so that accesses it adds are part of this flush. With nothing pending it returns early and the
// generation stays the same, which keeps the memo's entries valid.
void Runtime::FlushBarriers() {
    if (pre_flush_hook != nullptr) {
        pre_flush_hook(pre_flush_hook_arg);
    }
    const bool with_memory_barrier = static_cast<bool>(memory_barrier.srcStageMask);
    if (!with_memory_barrier && image_barriers.empty()) {
        return;
    }
    if (BarrierStatsEnabled()) {
        NoteBarrierStat(0, 0);
    }
    // Ends rendering before the barriers are recorded, because Vulkan tightly restricts pipeline
    // barriers inside a render pass.
    scheduler.EndRendering();
    std::span<const vk::ImageMemoryBarrier2> images{image_barriers.data(), image_barriers.size()};
    // The body runs at least once, so a memory barrier without any image barriers is still
    // recorded. One image more than the limit gives two commands, the second carrying a single
    // image barrier.
    do {
        const auto part = images.first(std::min(images.size(), kMaxImageBarriersPerCommand));
        images = images.subspan(part.size());
        // The memory barrier travels with the first command only.
        RecordBarrier(with_memory_barrier && part.data() == image_barriers.data(), part);
    } while (!images.empty());

    // These resets belong together. If the tracker were cleared without raising the generation,
    // the memo would still report old ranges as noted, NoteRange would skip them, and later
    // hazards on them would be missed.
    image_barriers.clear();
    memory_barrier.srcStageMask = {};
    memory_barrier.srcAccessMask = {};
    barrier_tracker.Clear();
    ++generation;
}

// Records one barrier command. The memory barrier is captured by value, so the pointer in the
// dependency info refers to the lambda's own copy and the reset in FlushBarriers cannot alter it.
// The image array must fit one record chunk, which the caller ensures by splitting.
void Runtime::RecordBarrier(bool with_memory_barrier,
                            std::span<const vk::ImageMemoryBarrier2> images) {
    const vk::ImageMemoryBarrier2* const stored = Stored(scheduler, images);
    scheduler.Record([barrier = memory_barrier, with_memory_barrier, stored,
                      count = static_cast<u32>(images.size())](vk::CommandBuffer cmdbuf) {
        const vk::DependencyInfo dependency{
            .memoryBarrierCount = with_memory_barrier ? 1u : 0u,
            .pMemoryBarriers = &barrier,
            .imageMemoryBarrierCount = count,
            .pImageMemoryBarriers = stored,
        };
        cmdbuf.pipelineBarrier2(dependency);
    });
    ++barrier_commands;
}

} // namespace Vulkan
