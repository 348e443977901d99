/*
 * Turns guest memory traffic into work for the buffer and texture caches and, in the other
 * direction, collects ranges the GPU wrote and has them copied to guest memory. Unmaps, CPU
 * writes, DMA and GDS reads drain the draw pipe before they touch the caches. DMA between guest
 * ranges bypasses the GPU when the GPU holds nothing newer, and otherwise goes through cache
 * buffers. GPU writes are noted in bounded lists in `results`; ReadBackEopResults and
 * SyncSmallGpuWrites later drop the ranges no longer mapped, start the downloads and empty the
 * lists. The free functions decide what is noted and how ranges are split or merged.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_memory.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "common/io_file.h"
#include "common/log.h"
#include "core/memory.h"
#include "video_core/amdgpu/gpu_clock.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"
#include "video_core/buffer_cache/fault_counters.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_mapped_ranges.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

// Guest memory events (maps, unmaps, CPU writes, DMA fills and copies, GDS
// reads) and the GPU results copied back into guest memory.
namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kGdsBytes = AmdGpu::NullRasterizer::kGdsBytes;
// Largest fill or copy that is tried through BufferCache::WriteThrough; anything larger goes to a
// GPU command.
constexpr u64 kWriteThroughBytes = 64 * 1024;
// Shader writes pass a SmallWritePart kind to the same NoteReadbackKind call, so this value shares
// one number space with those kinds.
constexpr u32 kReadbackKindDma = 4;
// A readback trigger holds one short line; the rest of the file is not read.
constexpr std::size_t kReadbackTriggerBytes = 128;

s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

u64 SinceNs(Clock::time_point start) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The bytes of a GDS range that lie inside the GDS; an error line when the
// range is cut or lies wholly outside.
u64 GdsSpan(u64 offset, u64 bytes, const char* what) {
    if (offset >= kGdsBytes) {
        LOG_ERROR("Render", "{}: GDS offset {:#x} lies outside the {} KiB GDS; skipped", what,
                  offset, kGdsBytes / 1024);
        return 0;
    }
    // The offset is known to be inside the GDS here, so the subtraction cannot wrap, while offset
    // + bytes could. A range of 64 bytes that starts 16 bytes before the end is cut to 16.
    if (bytes > kGdsBytes - offset) {
        LOG_ERROR("Render", "{}: GDS range {:#x} of {} bytes cut at the end of the GDS", what,
                  offset, bytes);
        return kGdsBytes - offset;
    }
    return bytes;
}

// The parts of [0, size) that are mapped on both sides, as offsets: a side
// given as null is the GDS, which counts as mapped throughout.
std::vector<GuestRange> CommonPieces(const std::vector<GuestRange>* first, u64 first_base,
                                     const std::vector<GuestRange>* second, u64 second_base,
                                     u64 size) {
    // Offsets from each side's own base make a source and a destination piece comparable, although
    // their guest addresses differ.
    const auto relative = [size](const std::vector<GuestRange>* pieces, u64 base) {
        std::vector<GuestRange> out;
        if (pieces == nullptr) {
            out.emplace_back(0, size);
            return out;
        }
        for (const auto& [address, bytes] : *pieces) {
            out.emplace_back(address - base, bytes);
        }
        return out;
    };
    const std::vector<GuestRange> a = relative(first, first_base);
    const std::vector<GuestRange> b = relative(second, second_base);
    std::vector<GuestRange> out;
    std::size_t i = 0;
    std::size_t j = 0;
    // Walks both lists at once, which needs each to be sorted and free of overlaps. With a = [0,
    // 0x100), [0x200, 0x300) and b = [0x80, 0x280) it yields (0x80, 0x80) and (0x200, 0x80). The
    // piece that ends first is left behind, as it cannot meet anything further on the other side.
    while (i < a.size() && j < b.size()) {
        const u64 begin = std::max(a[i].first, b[j].first);
        const u64 end_a = a[i].first + a[i].second;
        const u64 end_b = b[j].first + b[j].second;
        const u64 end = std::min(end_a, end_b);
        if (begin < end) {
            out.emplace_back(begin, end - begin);
        }
        (end_a < end_b ? i : j)++;
    }
    return out;
}

// Callers compare this sum with the size they asked for to detect unmapped gaps, which counts on
// the pieces not overlapping.
u64 TotalBytes(std::span<const GuestRange> pieces) {
    u64 total = 0;
    for (const auto& piece : pieces) {
        total += piece.second;
    }
    return total;
}

// QUARN_ASYNC_READBACK: on unless it begins with '0'; read once.
bool AsyncSmallReadbacks() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_ASYNC_READBACK");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// Parsed on first use, so a later change of the environment has no effect.
u64 SmallReadbackGranule() {
    static const u64 granule = ParseSmallReadbackGranule(std::getenv("QUARN_SMALL_READBACK_ALIGN"));
    return granule;
}

const std::string& ReadbackTriggerPath() {
    static const std::string path = [] {
        const char* value = std::getenv("QUARN_READBACK_TRIGGER");
        return std::string{value != nullptr ? value : ""};
    }();
    return path;
}

// The unmap statistics, reported at most every 250 ms once they add up to
// more than 20 ms.
struct UnmapStats {
    std::atomic<u64> unmaps{0};
    std::atomic<u64> drain_ns{0};
    std::atomic<u64> buffer_ns{0};
    std::atomic<u64> texture_ns{0};
    std::atomic<s64> last_report{0};

    // May run on several threads at once: the sums are atomic, and the exchange on last_report
    // lets one thread through to print.
    void Add(u64 drain, u64 buffer, u64 texture) {
        unmaps.fetch_add(1);
        drain_ns.fetch_add(drain);
        buffer_ns.fetch_add(buffer);
        texture_ns.fetch_add(texture);
        const s64 now = NowNs();
        s64 last = last_report.load();
        constexpr s64 kPeriodNs = 250'000'000;
        constexpr u64 kWorthNs = 20'000'000;
        // The exchange comes last, so the report time moves only when a report is really printed.
        // Sums of 12, 5 and 4 ms make 21 ms and pass the threshold; exactly 20 ms does not.
        if (now - last < kPeriodNs ||
            drain_ns.load() + buffer_ns.load() + texture_ns.load() <= kWorthNs ||
            !last_report.compare_exchange_strong(last, now)) {
            return;
        }
        // Reads and resets a sum in one step, so time added by another thread meanwhile is kept
        // for the next report.
        const auto ms = [](std::atomic<u64>& ns) { return static_cast<double>(ns.exchange(0)) / 1e6; };
        const unsigned long long count = unmaps.exchange(0);
        const double drain_ms = ms(drain_ns);
        const double buffer_ms = ms(buffer_ns);
        const unsigned long long downloads = VideoCore::g_invalidate_downloads.exchange(0);
        const double download_ms =
            static_cast<double>(VideoCore::g_invalidate_download_ns.exchange(0)) / 1e6;
        const double texture_ms = ms(texture_ns);
        std::printf("GPU: unmap time: %llu unmaps; draw pipe %.1f ms, buffer cache %.1f ms (%llu "
                    "downloads of GPU data, %.1f ms), texture cache %.1f ms\n",
                    count, drain_ms, buffer_ms, downloads, download_ms, texture_ms);
        std::fflush(stdout);
    }
};

UnmapStats g_unmap_stats;

} // namespace

// Only the first character counts, so "20" is mode 2. In mode 0 NoteEopReadback records nothing,
// in mode 1 the noted ranges are downloaded asynchronously, and in mode 2 they go through
// DownloadRanges.
u32 ParseEopReadbackMode(const char* value) {
    if (value == nullptr) {
        return 1;
    }
    switch (value[0]) {
    case '0':
        return 0;
    case '2':
        return 2;
    default:
        return 1;
    }
}

u32 EopReadbackMode() {
    static const u32 mode = ParseEopReadbackMode(std::getenv("QUARN_EOP_READBACK"));
    return mode;
}

// Both switches are off by default. The ray cast switch needs its own variable to begin with '1'
// and the fence variable not to begin with '0'; an unset fence variable does not hold it back.
const ResultReadbackSwitches& ResultReadbackSwitchesOfProcess() {
    static const ResultReadbackSwitches switches = [] {
        const auto begins_with = [](const char* name, char first) {
            const char* value = std::getenv(name);
            return value != nullptr && value[0] == first;
        };
        return ResultReadbackSwitches{
            .copy64 = begins_with("QUARN_COPY64_EOP_READBACK", '1'),
            .open_ray_cast = begins_with("QUARN_OPEN_RAYCAST_READBACKS", '1') &&
                             !begins_with("QUARN_DEFER_RAYCAST_FENCES", '0'),
        };
    }();
    return switches;
}

// Decides from the shader's hash how many bytes of its output are to be read back. The ray cast
// shader gives its whole mapped range, and its `second` flag follows the switch. The copy shader
// gives only the part it can have written.
ResultReadback EopResultReadback(u64 program_hash, u32 stride, u32 num_records, u64 mapped,
                                 std::span<const u32> user_data, u32 dim_x,
                                 const ResultReadbackSwitches& switches) {
    constexpr std::size_t kCountUserData = 6;
    constexpr u64 kCopy64DwordsPerGroup = 64;
    constexpr u64 kMaxCopy64Bytes = 64 * 1024;
    if (program_hash == kRayCastShader) {
        return {.size = mapped, .second = switches.open_ray_cast};
    }
    // The size check guards the read of user_data[6] below, and a stride of 4 makes num_records a
    // count of dwords, comparable with the other two limits.
    if (program_hash != kCopy64Shader || !switches.copy64 || stride != 4 ||
        user_data.size() <= kCountUserData) {
        return {};
    }
    // The smallest of three limits wins: dim_x = 2, user data 100 and 4096 records give min(128,
    // 100, 4096) = 100 dwords, or 400 bytes before the cut to the mapped size. dim_x is widened
    // first because a 32-bit product would wrap from 2^26 groups on.
    const u64 dwords = std::min({u64{dim_x} * kCopy64DwordsPerGroup, u64{user_data[kCountUserData]},
                                 u64{num_records}});
    const u64 bytes = std::min(4 * dwords, mapped);
    // A result over 64 KiB is given up altogether and not shortened.
    return {.size = bytes <= kMaxCopy64Bytes ? bytes : 0, .second = false};
}

// Base 0 lets the value be decimal, octal or hexadecimal: "0x200" gives 512. The result is a power
// of two of at least 64, which the masks in MergeSmallWrites depend on.
u64 ParseSmallReadbackGranule(const char* value) {
    constexpr u64 kDefault = 256;
    if (value == nullptr || value[0] == '\0') {
        return kDefault;
    }
    const u64 granule = std::strtoull(value, nullptr, 0);
    // A power of two shares no bit with the number below it. 384 & 383 is 256, so 384 falls back
    // to the default.
    if (granule < 64 || (granule & (granule - 1)) != 0) {
        return kDefault;
    }
    return granule;
}

// The whole text must be hexadecimal; "6a64zz" gives 0. Zero stands for "skip nothing" in
// NoteShaderGpuWrite, so a failed parse turns the skip off.
u64 ParseReadbackSkip(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const u64 hash = std::strtoull(value, &end, 16);
    return end != value && *end == '\0' ? hash : 0;
}

u64 ReadbackSkipHash() {
    static const u64 hash = ParseReadbackSkip(std::getenv("QUARN_READBACK_SKIP"));
    return hash;
}

// Chooses which parts of a shader's write are worth copying back. A small write is taken whole; a
// larger one is reduced to the 1 MiB windows that `hot` accepts, and may yield nothing.
std::vector<SmallWritePart> SmallWriteParts(u64 base, u64 mapped,
                                            const std::function<bool(u64, u64)>& hot) {
    constexpr u64 kWindowBytes = u64{1} << 20;
    constexpr u64 kAddressMask = (u64{1} << 40) - 1;
    if (mapped == 0) {
        return {};
    }
    if (mapped <= GuestResults::kSmallWriteBytes) {
        return {{.range = {base, mapped}, .kind = SmallWritePart::kSmall}};
    }
    // Asked of the whole range first to avoid walking the windows. It relies on `hot` being true
    // for a range whenever it is true for a window of it.
    if (!hot(base, mapped)) {
        return {};
    }
    std::vector<SmallWritePart> parts;
    const u64 end = base + mapped;
    // Windows are aligned to 1 MiB, so the first and last may stick out of the write and are
    // clipped below. A write from 0x180000 to 0x380000 visits windows 0x100000, 0x200000 and
    // 0x300000; if only the last is hot, the result is 0x80000 bytes at 0x300000.
    for (u64 window = base & ~(kWindowBytes - 1) & kAddressMask; window < end;
         window += kWindowBytes) {
        if (!hot(window, kWindowBytes)) {
            continue;
        }
        const u64 begin = std::max(base, window);
        const u64 stop = std::min(end, window + kWindowBytes);
        parts.push_back({.range = {begin, stop - begin}, .kind = SmallWritePart::kHotWindow});
    }
    return parts;
}

// Widens each range to whole granules and joins those that overlap or touch; the granule must be a
// power of two. With 256, (0x110, 0x20), (0x1f0, 0x20) and (0x400, 4) become (0x100, 0x200) and
// (0x400, 0x100).
std::vector<GuestRange> MergeSmallWrites(std::span<const GuestRange> ranges, u64 granule) {
    std::vector<GuestRange> sorted{ranges.begin(), ranges.end()};
    // Sorting by address lets each range be compared with the last merged one alone.
    std::sort(sorted.begin(), sorted.end());
    std::vector<GuestRange> merged; // (begin, end) while merging
    for (const auto& [address, size] : sorted) {
        const u64 begin = address & ~(granule - 1);
        const u64 end = (address + size + granule - 1) & ~(granule - 1);
        if (merged.empty() || begin > merged.back().second) {
            merged.emplace_back(begin, end);
        } else {
            merged.back().second = std::max(merged.back().second, end);
        }
    }
    // Turns the (begin, end) pairs back into the (address, size) form that callers expect.
    for (auto& range : merged) {
        range.second -= range.first;
    }
    return merged;
}

// Matches by prefix, in order: "auto", "off", "range", and anything else is taken as two
// hexadecimal addresses. When the addresses cannot be read, begin and end stay as constructed, so
// the caller must check them before use.
ReadbackTrigger ParseReadbackTrigger(std::string_view line) {
    ReadbackTrigger trigger;
    // sscanf needs a terminating zero, which a string_view does not promise.
    const std::string text{line};
    unsigned long long begin = 0;
    unsigned long long end = 0;
    if (text.starts_with("auto")) {
        trigger.kind = ReadbackTrigger::Kind::SyncOn;
        return trigger;
    }
    if (text.starts_with("off")) {
        trigger.kind = ReadbackTrigger::Kind::SyncOff;
        return trigger;
    }
    if (text.size() > 4 && text.starts_with("range")) {
        if (text.find("clear") != std::string::npos) {
            trigger.kind = ReadbackTrigger::Kind::ClearRanges;
            return trigger;
        }
        trigger.kind = ReadbackTrigger::Kind::AddRange;
        // Reads on after the five letters of "range": "range 1000 2000" gives 0x1000 to 0x2000,
        // with the end exclusive.
        if (std::sscanf(text.c_str() + 5, "%llx %llx", &begin, &end) == 2) {
            trigger.begin = begin;
            trigger.end = end;
        }
        return trigger;
    }
    trigger.kind = ReadbackTrigger::Kind::CopyOnce;
    if (std::sscanf(text.c_str(), "%llx %llx", &begin, &end) == 2) {
        trigger.begin = begin;
        trigger.end = end;
    }
    return trigger;
}

bool Rasterizer::IsMapped(u64 addr, u64 size) {
    return mapped->Contains(addr, size);
}

// Tells the page manager alone; IsMapped answers from the ranges that MapMemory records.
// UnmapMemory undoes both.
void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    pages->OnGpuMap(address, size);
}

void Rasterizer::MapMemory(VAddr address, u64 size) {
    mapped->Map(address, size);
}

// Both caches and the page manager let go of the range before it leaves the mapped ranges, so
// IsMapped does not change its answer until they are done. Each stage is timed separately for the
// unmap statistics.
void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    const Clock::time_point start = Clock::now();
    DrainDrawPipe(DrawPipe::kSiteRasterizer, __LINE__, "UnmapMemory");
    const u64 drain = SinceNs(start);
    const Clock::time_point buffers_start = Clock::now();
    caches->buffers.InvalidateMemory(address, size, false);
    const u64 buffers = SinceNs(buffers_start);
    const Clock::time_point textures_start = Clock::now();
    caches->textures.UnmapMemory(address, size);
    const u64 textures = SinceNs(textures_start);
    pages->OnGpuUnmap(address, size);
    g_unmap_stats.Add(drain, buffers, textures);
    mapped->Unmap(address, size);
}

// Returns false, with both caches untouched, when the range is not mapped for the GPU. The drain
// happens in either case, before the check.
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, bool gpu_side) {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, __LINE__, "InvalidateMemory");
    if (!IsMapped(address, size)) {
        return false;
    }
    // Runs before either cache is told of the write, so it works on the state the images had until
    // then.
    caches->textures.ResolveReadbacks(address, size, gpu_side,
                                      VideoCore::ReadbackSource::CpuWrite);
    caches->buffers.InvalidateMemory(address, size, gpu_side);
    caches->textures.InvalidateMemory(address, size);
    return true;
}

// The limit covers both lists together, and a range beyond it is dropped without a message.
// `second` picks the list whose asynchronous download leaves the pages unprotected.
void Rasterizer::NoteEopReadback(u64 address, u64 size, bool second) {
    if (EopReadbackMode() == 0 ||
        results->eop_first.size() + results->eop_second.size() >= GuestResults::kMaxEopReadbacks) {
        return;
    }
    (second ? results->eop_second : results->eop_first).emplace_back(address, size);
}

// Unlike NoteShaderGpuWrite, this does not look for hot windows: a DMA write over the small limit
// is not noted at all.
void Rasterizer::NoteSmallGpuWrite(u64 address, u64 size) {
    if (size > GuestResults::kSmallWriteBytes || results->sync_small_writes == 0 ||
        results->small_writes.size() >= GuestResults::kMaxSmallWrites) {
        return;
    }
    results->small_writes.emplace_back(address, size);
    VideoCore::NoteReadbackKind(address, size, kReadbackKindDma);
}

// The parameter `mapped` is a byte count and hides the member of the same name. The cheap checks
// come first so that a full list or a switched-off sync costs no hotness lookups.
void Rasterizer::NoteShaderGpuWrite(u64 program_hash, u64 base, u64 mapped) {
    if (results->sync_small_writes == 0 ||
        results->small_writes.size() >= GuestResults::kMaxSmallWrites ||
        (ReadbackSkipHash() != 0 && program_hash == ReadbackSkipHash())) {
        return;
    }
    VideoCore::BufferCache& buffers = caches->buffers;
    const auto hot = [&buffers](u64 address, u64 size) { return buffers.IsCpuWriteHot(address, size); };
    for (const SmallWritePart& part : SmallWriteParts(base, mapped, hot)) {
        // The list stays within its limit: while the sync is off nothing empties it.
        if (results->small_writes.size() >= GuestResults::kMaxSmallWrites) {
            break;
        }
        results->small_writes.push_back(part.range);
        VideoCore::NoteReadbackKind(part.range.first, part.range.second, part.kind);
    }
}

void Rasterizer::FillBuffer(VAddr address, u32 size, u32 value, bool is_gds) {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, __LINE__, "FillBuffer");
    if (!is_gds) {
        QuarnWatchRange::Note("fill", value, 0, address, size);
    }
    // Checked for the GDS and guest memory alike; FillGuestRange builds its pattern from size / 4
    // dwords and would lose a remainder.
    if (address % 4 != 0 || size % 4 != 0) {
        LOG_ERROR("Render", "DMA fill of {} bytes at {:#x}{} is not whole dwords; skipped", size,
                  address, is_gds ? " of the GDS" : "");
        return;
    }
    if (is_gds) {
        if (const u64 bytes = GdsSpan(address, size, "DMA fill"); bytes != 0) {
            runtime.FillBuffer(&caches->buffers.Gds(), address, bytes, value);
        }
        return;
    }
    caches->textures.MarkMetaCleared(address);
    // A drawn image the fill covers in part keeps its drawn bytes beside the
    // fill only once they are in guest memory.
    caches->textures.WriteBackBeforePartialWrite(address, size);
    // The fill is the GPU's write, whichever way it reaches memory below: an
    // image it starts at takes every mip from guest memory again. The direct
    // path's write alone only marks it CPU-dirty, and a rendered image
    // then keeps each mip whose guest bytes hash as at its last upload; a
    // fill of the same colour as that upload would be lost over the draws.
    caches->textures.InvalidateMemoryFromGPU(address, size);
    const std::vector<GuestRange> pieces = mapped->MappedPieces(address, size);
    if (TotalBytes(pieces) != size) {
        LOG_ERROR("Render", "DMA fill: parts of {} bytes at {:#x} are not mapped; they are skipped",
                  size, address);
    }
    for (const auto& [begin, bytes] : pieces) {
        // Only whole dwords of a piece are filled.
        const u64 first = (begin + 3) & ~u64{3};
        // A piece from 0x1002 to 0x100d is filled from 0x1004 to 0x100c. A piece of two bytes at
        // 0x1001 gives first = 0x1004 and last = 0x1000, and the test below drops it.
        const u64 last = (begin + bytes) & ~u64{3};
        if (first < last) {
            FillGuestRange(first, static_cast<u32>(last - first), value);
        }
    }
}

// Expects whole dwords, which FillBuffer ensures. Tries the cheapest way first: a plain write to
// guest memory if the GPU has not modified the region, then a write-through for small sizes, then
// a GPU fill.
void Rasterizer::FillGuestRange(u64 address, u32 size, u32 value) {
    VideoCore::BufferCache& buffers = caches->buffers;
    const std::vector<u32> pattern(size / 4, value);
    if (!buffers.Tracker().IsRegionGpuModified(address, size)) {
        AmdGpu::GuestAccess::Write(address, pattern.data(), size, "DMA fill");
        return;
    }
    if (size <= kWriteThroughBytes && buffers.WriteThrough(address, pattern.data(), size)) {
        return;
    }
    const auto [buffer, offset] = buffers.ObtainBuffer(address, size, true, false);
    runtime.FillBuffer(buffer, offset, size, value);
    // Only the GPU fill is noted: the command writes the cache buffer, and SyncSmallGpuWrites can
    // then bring the result to guest memory.
    NoteSmallGpuWrite(address, size);
}

// A GDS side is given as an offset and is cut at the end of the GDS; a guest side is an address
// and may have unmapped gaps. Only bytes available on both sides are copied.
void Rasterizer::CopyBuffer(VAddr dst, VAddr src, u32 size, bool dst_gds, bool src_gds) {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, __LINE__, "CopyBuffer");
    u64 bytes = size;
    if (dst_gds) {
        bytes = GdsSpan(dst, bytes, "DMA copy into the GDS");
    }
    // Works on the size already cut for the destination, so the final size fits both. A zero size
    // is not passed on, which avoids a second error line.
    if (src_gds && bytes != 0) {
        bytes = GdsSpan(src, bytes, "DMA copy from the GDS");
    }
    if (bytes == 0) {
        return;
    }
    std::vector<GuestRange> dst_pieces;
    std::vector<GuestRange> src_pieces;
    if (!dst_gds) {
        dst_pieces = mapped->MappedPieces(dst, bytes);
    }
    if (!src_gds) {
        src_pieces = mapped->MappedPieces(src, bytes);
    }
    const std::vector<GuestRange> common = CommonPieces(dst_gds ? nullptr : &dst_pieces, dst,
                                                        src_gds ? nullptr : &src_pieces, src, bytes);
    if (TotalBytes(common) != bytes) {
        LOG_ERROR("Render",
                  "DMA copy of {} bytes from {:#x} to {:#x}: parts are not mapped; they are skipped",
                  bytes, src, dst);
    }
    // One offset serves both sides, so a gap on either skips the same bytes on the other and the
    // rest keeps its place.
    for (const auto& [offset, length] : common) {
        CopyGuestRange(dst + offset, src + offset, static_cast<u32>(length), dst_gds, src_gds);
    }
}

// Copies one piece that is mapped on both sides. It takes the CPU way when neither side has GPU
// data, a write-through for small copies with an unwritten source, and a GPU copy for the rest or
// when the write-through is refused.
void Rasterizer::CopyGuestRange(u64 dst, u64 src, u32 size, bool dst_gds, bool src_gds) {
    VideoCore::BufferCache& buffers = caches->buffers;
    VideoCore::TextureCache& textures = caches->textures;
    const VideoCore::Buffer* source = nullptr;
    u64 source_offset = 0;
    if (dst_gds) {
        if (src_gds) {
            source = &buffers.Gds();
            source_offset = src;
        } else {
            std::tie(source, source_offset) = buffers.ObtainBuffer(src, size, false, true);
        }
    } else {
        // As for a DMA fill: a drawn image the copy covers in part keeps its
        // drawn bytes beside the copy only once they are in guest memory, and
        // the copy is the GPU's write whichever way below it takes.
        textures.WriteBackBeforePartialWrite(dst, size);
        textures.InvalidateMemoryFromGPU(dst, size);
        VideoCore::MemoryTracker& tracker = buffers.Tracker();
        const bool dst_modified = tracker.IsRegionGpuModified(dst, size);
        // A GDS source is an offset and not a guest address, so the tracker must not be asked
        // about it.
        const bool src_modified = !src_gds && tracker.IsRegionGpuModified(src, size);
        if (!QuarnWatchRange::Ranges().empty()) {
            QuarnWatchRange::Note(dst_modified || src_modified ? "dma copy (gpu path)" : "dma copy",
                                  src, 0, dst, size);
        }
        // A drawn image marks no page GPU-modified, and a source that starts
        // anywhere in it, or runs into it, takes the bytes the GPU wrote.
        const auto image_in_source = [&] {
            return !textures.FindGpuModifiedImages(src, size).empty();
        };
        // The image search stands last and runs only when the cheaper checks leave the question
        // open. The source is read in full before the write, so overlapping ranges copy correctly;
        // if the read fails, the destination is left alone.
        if (!src_gds && !dst_modified && !src_modified && !image_in_source()) {
            std::vector<u8> bytes(size);
            if (AmdGpu::GuestAccess::Read(src, bytes.data(), size, "DMA copy source")) {
                AmdGpu::GuestAccess::Write(dst, bytes.data(), size, "DMA copy");
            }
            return;
        }
        if (src_gds) {
            source = &buffers.Gds();
            source_offset = src;
        } else {
            // Serves mainly a destination with GPU-modified pages and a source whose own bytes the
            // GPU did not write. The image search is repeated because the test above may have
            // stopped before reaching it.
            if (size <= kWriteThroughBytes && dst % 4 == 0 && size % 4 == 0 &&
                !buffers.IsRangeGpuWritten(src, size) && !image_in_source()) {
                std::vector<u8> bytes(size);
                const bool read = Core::Memory()->TryReadBacking(src, bytes.data(), size) ||
                                  AmdGpu::GuestAccess::Read(src, bytes.data(), size,
                                                            "DMA copy source");
                // If both reads fail or the write-through is refused, control falls to the GPU
                // copy below.
                if (read && buffers.WriteThrough(dst, bytes.data(), size)) {
                    return;
                }
            }
            std::tie(source, source_offset) = buffers.ObtainBuffer(src, size, false, true);
        }
    }
    const VideoCore::Buffer* destination = &buffers.Gds();
    u64 destination_offset = dst;
    if (!dst_gds) {
        std::tie(destination, destination_offset) = buffers.ObtainBuffer(dst, size, true, true);
    }
    const vk::BufferCopy region{source_offset, destination_offset, size};
    runtime.CopyBuffer(source, destination, {&region, 1});
    // A GDS destination has no guest address to copy back to.
    if (!dst_gds) {
        NoteSmallGpuWrite(dst, size);
    }
}

u32 Rasterizer::ReadDataFromGds(u32 offset) {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, __LINE__, "ReadDataFromGds");
    const VideoCore::Buffer& gds = caches->buffers.Gds();
    // A dword that runs over the end of the GDS is cut by GdsSpan to fewer than four bytes and
    // reads as 0, as does a GDS the host has not mapped.
    if (GdsSpan(offset, sizeof(u32), "GDS read") != sizeof(u32) || !gds.IsHostMapped()) {
        return 0;
    }
    // Must come before the memcpy: on memory that is not host-coherent, the CPU could otherwise
    // see old bytes.
    gds.Invalidate(offset, sizeof(u32));
    u32 value = 0;
    std::memcpy(&value, gds.MappedData() + offset, sizeof(value));
    return value;
}

void Rasterizer::ProcessDownloadImages() {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, __LINE__, "ProcessDownloadImages");
    caches->textures.ProcessDownloadImages();
    // Ranges beyond the limit are dropped; the others wait in the list for ReadBackEopResults.
    for (const GuestRange& range : caches->textures.TakeTinyReadbacks()) {
        if (results->tiny.size() < GuestResults::kMaxTinyReadbacks) {
            results->tiny.push_back(range);
        }
    }
}

bool Rasterizer::DownloadAsync(std::span<const GuestRange> ranges, bool protect_all, bool at_eop,
                               bool unprotected) {
    // A start is recognised by the pending list growing, so DownloadRangesAsync must not take
    // finished entries off it during the call.
    VideoCore::BufferCache& buffers = caches->buffers;
    const std::size_t before = buffers.pending_readbacks.size();
    buffers.DownloadRangesAsync(ranges, protect_all, at_eop, unprotected);
    return buffers.pending_readbacks.size() > before;
}

// Returns whether an asynchronous readback was started; downloads made in mode 2 do not count. The
// tiny ranges go first and are asynchronous in every mode.
bool Rasterizer::ReadBackEopResults() {
    VideoCore::BufferCache& buffers = caches->buffers;
    const auto mapped_range = [this](u64 address, u64 size) { return IsMapped(address, size); };
    const u32 mode = EopReadbackMode();
    bool started = false;

    // A range may have been unmapped since it was noted, so each list is filtered just before use.
    FilterRanges(results->tiny, mapped_range);
    if (!results->tiny.empty()) {
        // The |= always makes the call; a short-circuiting || would skip the download once
        // `started` is true.
        started |= DownloadAsync(results->tiny, false, true, false);
        results->tiny.clear();
    }
    FilterRanges(results->eop_second, mapped_range);
    if (!results->eop_second.empty()) {
        if (mode == 2) {
            buffers.DownloadRanges(results->eop_second);
        } else {
            started |= DownloadAsync(results->eop_second, false, true, true);
        }
        results->eop_second.clear();
    }
    FilterRanges(results->eop_first, mapped_range);
    if (results->eop_first.empty()) {
        return started;
    }
    // Counts over the whole process, so only the first six ranges are ever printed.
    static std::atomic<u32> described{0};
    for (const auto& [address, size] : results->eop_first) {
        if (described.fetch_add(1) >= 6) {
            break;
        }
        std::printf("EOP readback range %#llx size %llu\n", static_cast<unsigned long long>(address),
                    static_cast<unsigned long long>(size));
    }
    if (mode == 2) {
        buffers.DownloadRanges(results->eop_first);
    } else {
        started |= DownloadAsync(results->eop_first, true, true, false);
    }
    results->eop_first.clear();

    // These are plain statics, so calls must not overlap. The count covers only calls that had
    // ranges in eop_first, as the others have returned above.
    static u32 readbacks = 0;
    static Clock::time_point last{};
    ++readbacks;
    const Clock::time_point now = Clock::now();
    // The first call merely starts the clock. A report needs a later call at least five seconds
    // on, so the period it covers can be longer.
    if (last == Clock::time_point{}) {
        last = now;
    } else if (now - last >= std::chrono::seconds{5}) {
        std::printf("EOP readbacks (5 s): %u (ray cast results and 6a6422a9 copies, read-protected "
                    "until copied); fence labels inside one: %u\n",
                    readbacks, buffers.TakeLabelsInReadbacks());
        std::fflush(stdout);
        readbacks = 0;
        last = now;
    }
    return started;
}

void Rasterizer::SyncSmallGpuWrites() {
    VideoCore::BufferCache& buffers = caches->buffers;
    if (!buffers.pending_readbacks.empty()) {
        buffers.CompleteReadbacks(false, ~u64{0});
    }
    // Polled before the lists are used, so a new persistent range is downloaded and a switched-off
    // sync is obeyed in this same call.
    PollReadbackTrigger();
    // This list is not emptied: its ranges are downloaded on each call until a "range clear"
    // trigger.
    if (!results->persistent.empty()) {
        buffers.DownloadRanges(results->persistent);
    }
    // Pages the CPU read while GPU bytes on them were in flight. While the
    // sync is off they wait in the list, which stays within its limit.
    for (const GuestRange& page : buffers.TakeGatheredPages()) {
        if (results->small_writes.size() >= GuestResults::kMaxSmallWrites) {
            break;
        }
        results->small_writes.push_back(page);
    }
    if (results->sync_small_writes == 0 || results->small_writes.empty()) {
        return;
    }
    std::vector<GuestRange> ranges = MergeSmallWrites(results->small_writes, SmallReadbackGranule());
    results->small_writes.clear();
    FilterRanges(ranges, [this](u64 address, u64 size) { return IsMapped(address, size); });
    if (ranges.empty()) {
        return;
    }
    // Whether a readback was started does not matter here, so the result is ignored.
    if (AsyncSmallReadbacks()) {
        DownloadAsync(ranges, false, false, false);
    } else {
        buffers.DownloadRanges(ranges);
    }
}

void Rasterizer::PollReadbackTrigger() {
    const std::string& path = ReadbackTriggerPath();
    if (path.empty()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    // A default time point means the file was not polled yet, so the first call reads at once.
    if (results->trigger_polled != Clock::time_point{} &&
        now - results->trigger_polled < std::chrono::milliseconds{250}) {
        return;
    }
    results->trigger_polled = now;
    // Read without waiting and within a bound: a FIFO or a device at the
    // path must not hold up the GPU thread. One short line is all it holds.
    const Common::FS::RegularFileRead file =
        Common::FS::ReadRegularFile(path, kReadbackTriggerBytes, Common::FS::OverBound::Cut);
    if (file.state == Common::FS::RegularFileRead::State::Refused) {
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) {
            std::printf("GPU readback: ignoring the trigger %s: %s\n", path.c_str(),
                        file.problem.c_str());
        }
        return;
    }
    // A file that is simply not there is the usual case and passes without a message.
    if (file.state != Common::FS::RegularFileRead::State::Read) {
        return;
    }
    // Removed before it is acted on, so that one file triggers one action and is not read again at
    // the next poll.
    std::remove(path.c_str());
    // Without a newline, find gives npos and substr takes all the bytes.
    std::string line = file.bytes.substr(0, file.bytes.find('\n'));
    line.resize(std::min<std::size_t>(line.size(), kReadbackTriggerBytes - 1));
    const ReadbackTrigger trigger = ParseReadbackTrigger(line);
    const auto ignored = [&] { std::printf("GPU readback: ignored trigger '%s'\n", line.c_str()); };
    // begin < end is tested first, which keeps the subtraction from wrapping. Only AddRange and
    // CopyOnce look at the result.
    const bool usable =
        trigger.begin < trigger.end && IsMapped(trigger.begin, trigger.end - trigger.begin);
    const auto begin = static_cast<unsigned long long>(trigger.begin);
    const auto end = static_cast<unsigned long long>(trigger.end);
    switch (trigger.kind) {
    case ReadbackTrigger::Kind::SyncOn:
        results->sync_small_writes = 1;
        std::printf("GPU constants sync: on\n");
        break;
    case ReadbackTrigger::Kind::SyncOff:
        results->sync_small_writes = 0;
        // Notes from before the switch would otherwise be downloaded when the sync is turned on
        // again.
        results->small_writes.clear();
        std::printf("GPU constants sync: off\n");
        break;
    case ReadbackTrigger::Kind::ClearRanges:
        results->persistent.clear();
        std::printf("GPU readback ranges: cleared\n");
        break;
    case ReadbackTrigger::Kind::AddRange:
        if (!usable) {
            ignored();
            break;
        }
        // The trigger holds begin and end, while the list holds address and size.
        results->persistent.emplace_back(trigger.begin, trigger.end - trigger.begin);
        std::printf("GPU readback range %#llx-%#llx: after every submission\n", begin, end);
        break;
    case ReadbackTrigger::Kind::CopyOnce: {
        if (!usable) {
            ignored();
            break;
        }
        const GuestRange range{trigger.begin, trigger.end - trigger.begin};
        caches->buffers.DownloadRanges({&range, 1});
        std::printf("GPU readback: %#llx-%#llx copied to guest memory\n", begin, end);
        break;
    }
    }
    std::fflush(stdout);
}

} // namespace Vulkan
