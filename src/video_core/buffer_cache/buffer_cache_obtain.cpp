// Obtaining buffers for draws and uploading CPU-written guest memory.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/memory.h"
#include "shim/quarn_copy.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/readback_diagnostics.h"
#include "video_core/buffer_cache/texture_cache_access.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"

namespace VideoCore {

// Hands out a buffer and offset for a guest address range and copies CPU-written guest memory into
// it. Small read-only ranges are copied into the stream buffer, or bound straight from the arena
// once UseArenaForStatic has seen them stay unchanged; the rest go through the arena, where
// SynchronizeMemory collects the changed runs, fills staging memory and records the GPU copy.
// Texel buffers then get the contents of GPU-modified images laid over the uploaded bytes. Guest
// copies may run after the obtaining call returns, through the scheduler or QuarnCopy. The flag
// here tells the current thread whether its latest ObtainBuffer call bound a static range.
thread_local bool g_obtained_static = false;

namespace {

constexpr u64 kObtainPageSize = 4096;
// Largest size in bytes, inclusive, that may take the stream or static path in ObtainBuffer.
constexpr u32 kStreamLimit = 16384;
// Uploads of 1 MiB or more go to QuarnCopy::Async; ObtainBufferForImage also cuts its work into
// pieces of this size.
constexpr u64 kAsyncUploadMinimum = 0x100000;
// With synchronous uploads, several copies totalling at least 2 MiB are spread over threads; a
// single copy is not split.
constexpr u64 kParallelUploadMinimum = 2ULL << 20;

// Host optimisation bits these paths test.
constexpr u64 kDirectRecordingBit = 1ULL << 4;
constexpr u64 kSyncUploadsBit = 1ULL << 8;
constexpr u64 kNoTexelMemoBit = 1ULL << 10;
constexpr u64 kDirectStreamCopiesBit = 1ULL << 14;
constexpr u64 kNoGuestHostCopiesBit = 1ULL << 19;

bool HostBit(u64 bit) {
    return Vulkan::HostMask::IsSet(bit);
}

// On unless the variable starts with '0', so unset or empty also means on. The static local reads
// the environment once, so later changes have no effect.
bool StaticBuffersOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_STATIC_BUFFERS");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// Defaults to 1024 when unset. Text that is not a number parses as 0, which lets every size pass
// the minimum.
u64 StaticMinBytes() {
    static const u64 bytes = [] {
        const char* value = std::getenv("QUARN_STATIC_MIN_BYTES");
        return value != nullptr ? std::strtoull(value, nullptr, 10) : 1024ULL;
    }();
    return bytes;
}

// Off unless the variable starts with '1', the opposite default to StaticBuffersOn.
bool StreamReuseOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_STREAM_REUSE");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

constexpr u64 kUploadLabelKey = 0xB0F70001;
constexpr s64 kStreamLinePeriodNs = 5'000'000'000;

// Why UseArenaForStatic sent a range to the stream copy; each value is passed to NoteStaticReason
// just before a return of 0.
enum StaticReason : u32 {
    kReasonSmall,
    kReasonSlot,
    kReasonDemoted,
    kReasonWarming,
    kReasonKept,
    kReasonBacking,
    kReasonGpuWindow,
    kReasonCpuWrite,
};

// Multiplicative hash that keeps the top 16 bits, giving 0 to 65535, so static_slots needs at
// least 65536 entries. Different keys can share a slot, which is why the slot stores the full key
// for comparison.
u64 StaticSlotOf(u64 key) {
    return (key * 0x9E3779B97F4A7C15ULL) >> 48;
}

} // namespace

// An empty range counts as unmodified without asking the tracker.
bool BufferCache::AnyPageGpuModified(u64 address, u64 size) {
    return size != 0 && memory_tracker->IsRegionGpuModified(address, size);
}

bool BufferCache::OverlapsGpuModifiedImage(u64 address, u64 size) {
    // A drawn or stored image marks no page GPU-modified: its newest bytes
    // lie in the image alone, wherever in it the range starts, and only the
    // arena path below copies them into the buffer. The stream and static
    // shortcuts would serve the guest bytes from before the GPU wrote it.
    return !texture_cache.FindGpuModifiedImages(address, size).empty();
}

// Returns the buffer that holds the range and the offset of `address` in it. The buffer may be the
// stream buffer or an arena, so callers must use the returned pair together and not assume that
// the same range comes back at the same place.
std::pair<Buffer*, u64> BufferCache::ObtainBuffer(u64 address, u32 size, bool is_written,
                                                  bool is_texel_buffer) {
    // Comes before the GPU-modified checks and the guest copies below, so that both see the state
    // it leaves behind.
    texture_cache.ResolveReadbacks(address, size, true, ReadbackSource::BufferObtain);
    // Cleared on each call; otherwise a true from an earlier obtain on this thread would be taken
    // for this one.
    g_obtained_static = false;
    const s32 stats_mode = BufferStatsMode();
    if (stats_mode != 0) {
        BufferStatsHooks::OnObtain(address, size, steady_now());
    }
    // The shortcuts read guest memory, so they are open only to ranges that the GPU has not
    // modified and will not write through this binding.
    if (size <= kStreamLimit && !is_written && !AnyPageGpuModified(address, size) &&
        !(is_texel_buffer && OverlapsGpuModifiedImage(address, size))) {
        // 0 means copy into the stream buffer, 2 means the arena already holds the bytes, and 1
        // means a first static bind, which falls through to the arena path below to be uploaded.
        const u32 use = UseArenaForStatic(address, size);
        if (use == 2) {
            // Neither EnsureResident nor SynchronizeMemory runs here: the earlier call that got 1
            // did both for this range, and UseArenaForStatic has just found no CPU write in it.
            Buffer* const arena =
                GetArena(address >> block_shift, (address + size - 1) >> block_shift);
            return {arena, address - arena->cpu_addr};
        }
        if (use == 0) {
            // The size sits above bit 44, so ranges with the same start but different sizes get
            // different keys as long as addresses stay below 2^44. For example, size 0x100 at
            // 0x10000 gives 0x10000000010000.
            const u64 key = (u64{size} << 44) ^ address;
            if (stats_mode != 0) {
                BufferStatsHooks::OnStreamCopy(address, size);
            }
            if (StreamReuseOn()) {
                const auto it = stream_copies.find(key);
                // An earlier copy is served again only while all three counters stand where they
                // stood when it was made. The wrap count matters because a wrapped stream buffer
                // may have put other data at the remembered offset.
                if (it != stream_copies.end() && it->second.tick == scheduler.CurrentTick() &&
                    it->second.host_copy_waits == scheduler.HostCopyWaitCount() &&
                    it->second.wrap_count == stream_buffer.WrapCount()) {
                    ++stream_reuse_count;
                    stream_reuse_bytes += size;
                    return {&stream_buffer, it->second.offset};
                }
                // Bounds the map by dropping everything at once. Entries are just a shortcut, so a
                // lost one costs one more copy.
                if (stream_copies.size() >= 16384) {
                    stream_copies.clear();
                }
            }
            ++stream_copy_count;
            stream_copy_bytes += size;
            if (BufferStatsHooks::StreamStatsOn()) {
                BufferStatsHooks::OnStreamCopyByBinding(size, steady_now());
            }
            if (QuarnStats::enabled) {
                PrintStreamLine();
            }
            const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
            // Reads the counters when called, which is after the allocation, so a wrap caused by
            // that very allocation is already counted in the entry.
            const auto remember = [&](u64 offset) {
                if (StreamReuseOn()) {
                    stream_copies[key] = {scheduler.CurrentTick(), scheduler.HostCopyWaitCount(),
                                          stream_buffer.WrapCount(), offset};
                }
            };
            // Reserves the space now and leaves the copying to SmallGuestCopy, which may read the
            // guest bytes later. If Reserve gives nothing, control drops to the Map path below,
            // which copies at once.
            if (stream_buffer.IsHostMapped() && !HostBit(kDirectStreamCopiesBit)) {
                if (const std::optional<u64> offset = stream_buffer.Reserve(size, alignment, true)) {
                    remember(*offset);
                    SmallGuestCopy(QuarnCopy::Item{RunGuestCopy, this, address,
                                    stream_buffer.MappedData() + *offset, size, &stream_buffer});
                    return {&stream_buffer, *offset};
                }
            }
            const auto [pointer, offset] = stream_buffer.Map(size, alignment, true);
            ASSERT_MSG(pointer != nullptr, "Stream buffer could not take {:#x} bytes", size);
            memory->CopySparseMemory(address, pointer, size);
            stream_buffer.Commit();
            remember(offset);
            return {&stream_buffer, offset};
        }
    }
    const u64 first = address >> block_shift;
    // The max keeps an empty range from reaching back into the previous block: with size 0, last
    // equals first.
    const u64 last = (address + std::max<u32>(size, 1) - 1) >> block_shift;
    Buffer* const arena = GetArena(first, last);
    // Has to precede the synchronisation, which records copies into these blocks.
    EnsureResident(arena, first, last);
    // The running total before and after the synchronisation gives the bytes uploaded for this
    // obtain.
    const u64 uploaded_before = QuarnStats::buffer_upload_bytes.load(std::memory_order_relaxed);
    SynchronizeMemory(arena, address, size, is_written, is_texel_buffer);
    if (stats_mode != 0) {
        BufferStatsHooks::OnArenaObtain(
            address, size,
            QuarnStats::buffer_upload_bytes.load(std::memory_order_relaxed) - uploaded_before);
    }
    // Ranges of up to one page are also recorded by page and tick; GpuRangesAdd takes written
    // ranges of any size.
    if (is_written) {
        if (size <= kObtainPageSize) {
            RecordPageWrites(address, size);
        }
        GpuRangesAdd(address, size);
        // Each pending readback is treated as one span from its lowest to its highest piece, gaps
        // included. With pieces at 0x1000 and 0x1800 of 0x100 bytes each, the span is 0x1000 to
        // 0x1900, and a write of 0x1400 to 0x1A00 adds 0x1400 to 0x1900.
        for (PendingReadback& readback : pending_readbacks) {
            u64 lo = ~0ULL;
            u64 hi = 0;
            for (const auto& [piece, piece_size] : readback.pieces) {
                lo = std::min(lo, piece);
                hi = std::max(hi, piece + piece_size);
            }
            readback.cpu_written.Add(std::max(address, lo), std::min(address + size, hi));
        }
    }
    return {arena, address - arena->cpu_addr};
}

// Splits the write at page borders and stores each part as offsets within its page, with the
// current tick. A write of 0x80 bytes at 0x1FC0 becomes 0xFC0 to 0x1000 in page 0x1000 and 0 to
// 0x40 in page 0x2000. The end can be 4096, which still fits in 16 bits.
void BufferCache::RecordPageWrites(u64 address, u32 size) {
    const u64 tick = scheduler.CurrentTick();
    const u64 end = address + size;
    for (u64 page = address & ~(kObtainPageSize - 1); page < end; page += kObtainPageSize) {
        auto& list = page_writes[page];
        const u16 begin = static_cast<u16>(address >= page ? address - page : 0);
        const u16 stop = static_cast<u16>(std::min(page + kObtainPageSize, end) - page);
        const auto same = std::find_if(list.begin(), list.end(), [&](const PageWrite& write) {
            return write.begin == begin && write.end == stop;
        });
        // A repeated write of the same span just moves its tick forward, so a buffer written every
        // draw does not fill the list.
        if (same != list.end()) {
            same->tick = std::max(same->tick, tick);
            continue;
        }
        // Keeps a page at 16 entries or fewer. First go the writes that are older than
        // readback_issue_tick and also completed on the GPU; both must hold for an entry to be
        // dropped.
        if (list.size() >= 16) {
            const u64 completed = scheduler.GetMasterSemaphore()->KnownTick();
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const PageWrite& write) {
                                          return write.tick < readback_issue_tick &&
                                                 write.tick <= completed;
                                      }),
                       list.end());
            // If that freed nothing, the list is sorted by tick and just the newest 8 stay,
            // whether or not the older ones have completed.
            if (list.size() >= 16) {
                std::sort(list.begin(), list.end(),
                          [](const PageWrite& x, const PageWrite& y) { return x.tick < y.tick; });
                list.erase(list.begin(), list.end() - 8);
            }
        }
        list.push_back({begin, stop, tick});
    }
}

// Decides whether a small read-only range may be bound from the arena; the return values are 0 for
// stream copy, 1 for first static bind and 2 for an already uploaded one. A range must be obtained
// in three different ticks before it is promoted, and any sign of a write demotes it.
u32 BufferCache::UseArenaForStatic(u64 address, u32 size) {
    const u64 tick = scheduler.CurrentTick();
    const u64 key = address ^ (u64{size} << 44);
    StaticSlot& slot = static_slots[StaticSlotOf(key)];
    if (!StaticBuffersOn() || size < StaticMinBytes()) {
        NoteStaticReason(kReasonSmall, size);
        return 0;
    }
    // Another range owns the slot. If that one is static and was used within the last 255 ticks,
    // it keeps the slot and this range is streamed; otherwise the slot is taken over and starts
    // from zero. Takeover also wipes a demotion, so an evicted range can warm up again.
    if (slot.key != key) {
        if (slot.is_static && !slot.demoted && tick - slot.tick <= 255) {
            NoteStaticReason(kReasonSlot, size);
            return 0;
        }
        slot = StaticSlot{key, 0, 0, false, false};
    }
    // Demotion lasts for as long as the range holds the slot.
    if (slot.demoted) {
        NoteStaticReason(kReasonDemoted, size);
        return 0;
    }
    // Counts distinct ticks, not calls. Obtains at ticks 10, 10, 11 and 12 give counts 1, 1, 2 and
    // 3: the first three are streamed and the fourth goes on to the checks below.
    if (slot.count < 3) {
        const bool seen_this_tick = slot.tick == tick;
        if (!seen_this_tick) {
            slot.tick = tick;
            ++slot.count;
        }
        if (seen_this_tick || slot.count < 3) {
            NoteStaticReason(kReasonWarming, size);
            return 0;
        }
        // Refused before promotion, so neither static_promoted nor static_demoted moves.
        if (memory->KeptWritable(address, size)) {
            slot.demoted = true;
            NoteStaticReason(kReasonKept, size);
            return 0;
        }
        ++static_promoted;
    } else {
        // Refreshes the last use, which is what protects the slot from takeover by another key.
        slot.tick = tick;
    }
    const u64 page_begin = address & ~(kObtainPageSize - 1);
    const u64 page_end = (address + size + kObtainPageSize - 1) & ~(kObtainPageSize - 1);
    // Looks up the range's 64 KiB granules in a bitmap of 64 per word; address 0x12345000 is
    // granule 0x1234, word 72, bit 52. Ranges ending above 2^40 count as GPU-written without a
    // lookup, which also keeps the word index below 2^18.
    bool gpu_window = page_end > (1ULL << 40);
    for (u64 g = page_begin >> 16; !gpu_window && g <= (page_end - 1) >> 16; ++g) {
        gpu_window = ((gpu_written_granules[g / 64].load(std::memory_order_relaxed) >> (g % 64)) & 1) != 0;
    }
    // Tested on every call that gets this far, so a range that is already static is demoted here
    // too.
    if (const bool backing = memory->BackingWritten(address, size); backing || gpu_window) {
        slot.demoted = true;
        ++static_demoted;
        NoteStaticReason(backing ? kReasonBacking : kReasonGpuWindow, size);
        return 0;
    }
    if (slot.is_static) {
        // The arena copy is out of date once the CPU has written the range. Returning 0 makes this
        // very obtain stream the new bytes.
        if (memory_tracker->IsRegionCpuModified(address, size)) {
            slot.demoted = true;
            ++static_demoted;
            NoteStaticReason(kReasonCpuWrite, size);
            return 0;
        }
        g_obtained_static = true;
        ++static_bind_count;
        static_bind_bytes += size;
        return 2;
    }
    // The arena may not hold the bytes yet. Returning 1 sends ObtainBuffer through its arena path,
    // which uploads them; later calls then get 2.
    slot.is_static = true;
    g_obtained_static = true;
    ++static_bind_count;
    static_bind_bytes += size;
    return 1;
}

// Runs for each stream copy while statistics are on, so the clock is read only at the first copy
// of a new tick or at every 4096th copy. The first reading just starts the period; once 5 seconds
// have passed, the totals are printed and reset.
void BufferCache::PrintStreamLine() {
    const u64 tick = scheduler.CurrentTick();
    if (tick == stream_line_tick && (stream_copy_count & 0xFFF) != 0) {
        return;
    }
    stream_line_tick = tick;
    const s64 now = steady_now();
    if (stream_line_time == 0) {
        stream_line_time = now;
    }
    if (now - stream_line_time < kStreamLinePeriodNs) {
        return;
    }
    stream_line_time = now;
    const size_t known = static_cast<size_t>(std::count_if(
        static_slots.begin(), static_slots.end(),
        [](const StaticSlot& slot) { return slot.is_static && !slot.demoted; }));
    std::printf("Stream copies (5 s): %llu copied (%.1f MB), %llu reused (%.1f MB); static "
                "ranges: %llu binds from the arena (%.1f MB), %llu promoted, %llu demoted, %zu "
                "known\n",
                static_cast<unsigned long long>(stream_copy_count),
                static_cast<double>(stream_copy_bytes) / 1e6,
                static_cast<unsigned long long>(stream_reuse_count),
                static_cast<double>(stream_reuse_bytes) / 1e6,
                static_cast<unsigned long long>(static_bind_count),
                static_cast<double>(static_bind_bytes) / 1e6,
                static_cast<unsigned long long>(static_promoted),
                static_cast<unsigned long long>(static_demoted), known);
    std::fflush(stdout);
    stream_copy_count = stream_copy_bytes = stream_reuse_count = stream_reuse_bytes = 0;
    static_bind_count = static_bind_bytes = static_promoted = static_demoted = 0;
}

// Appends the copies for one CPU-modified run, leaving out bytes that the GPU wrote and the CPU
// did not change. Source offsets are packed one after another from 0 and destinations are still
// guest addresses: runs of 0x1000 bytes at 0x5000 and 0x800 at 0x9000 give sources 0 and 0x1000
// and a total of 0x1800. UploadCopies turns both into buffer offsets.
void BufferCache::UploadRun(u64 begin, u64 end, std::vector<vk::BufferCopy>& copies, u64& total) {
    const auto append = [&](u64 from, u64 to) {
        if (from < to) {
            copies.push_back({total, from, to - from});
            total += to - from;
        }
    };
    // Searches from the start of the page, since a run starting at 0x5300 is also covered by a
    // lazy page keyed 0x5000.
    auto lazy = lazy_pages.lower_bound(begin & ~(kObtainPageSize - 1));
    if (lazy == lazy_pages.end() || lazy->first >= end) {
        append(begin, end);
        return;
    }
    // Bytes the GPU wrote that the CPU left alone stay as the GPU wrote them.
    const bool guard = ReadbackGuardEnabled();
    IntervalList<Interval> kept;
    u8 current[kObtainPageSize];
    while (lazy != lazy_pages.end() && lazy->first < end) {
        const u64 page = lazy->first;
        LazyPage& record = *lazy->second;
        // One snapshot per page, so that every comparison below sees the same guest bytes.
        CopyGuestUnderLock(page, current, kObtainPageSize);
        // A shared page is not compared unless the guard is on, so its recorded bytes all stay
        // with the GPU. The guard also widens the decision from single bytes to 64-byte lines: one
        // changed byte then gives the CPU all recorded GPU-written bytes of that line within the
        // range.
        const bool compare = guard || !record.shared;
        const u64 line = guard ? 64 : 1;
        IntervalList<Interval> wins;
        gpu_written.ForEachInRange(std::max(begin, page), std::min(end, page + kObtainPageSize),
                                   [&](u64 lo, u64 hi) {
            // Clamping keeps x - page within 0 to 4095, where it indexes the page arrays, and
            // leaves bytes outside this run undecided.
            lo = std::max({lo, begin, page});
            hi = std::min({hi, end, page + kObtainPageSize});
            for (u64 s = lo; s < hi;) {
                // Ends the step at the next line border: with 64-byte lines, s at 0x1030 gives
                // 0x1040.
                const u64 e = std::min(hi, (s & ~(line - 1)) + line);
                bool changed = false;
                for (u64 x = s; x < e && compare; ++x) {
                    const u32 i = static_cast<u32>(x - page);
                    // A byte that differs from its recorded value was written by the CPU since.
                    // Unrecorded bytes have nothing to compare with; they enter neither list and
                    // are uploaded.
                    changed |= record.Recorded(i) && current[i] != record.bytes[i];
                }
                for (u64 x = s; x < e; ++x) {
                    const u32 i = static_cast<u32>(x - page);
                    if (!record.Recorded(i)) {
                        continue;
                    }
                    if (changed) {
                        record.SetRecorded(i, false);
                        wins.Add({x, x + 1});
                    } else {
                        kept.Add({x, x + 1});
                    }
                }
                s = e;
            }
        });
        // Applied after the walk, so that the GPU ranges do not change while ForEachInRange is
        // going over them.
        for (const Interval& win : wins.items) {
            GpuRangesSubtract(win.begin, win.end - win.begin);
            g_lazy_cpu_wins.fetch_add(static_cast<u32>(win.end - win.begin));
        }
        // A record with no bytes left is removed. Both branches give the next page, so the loop
        // advances either way.
        lazy = record.Empty() ? lazy_pages.erase(lazy) : std::next(lazy);
    }
    // Emits the gaps between kept intervals, which relies on them being sorted and disjoint. For a
    // run of 0x1000 to 0x1100 with 0x1040 to 0x1080 kept, the copies are 0x40 bytes at 0x1000 and
    // 0x80 bytes at 0x1080.
    u64 cursor = begin;
    for (const Interval& keep : kept.items) {
        append(cursor, keep.begin);
        cursor = keep.end;
    }
    append(cursor, end);
}

// Returns true only when image or metadata contents were written into the buffer; a plain upload
// of guest memory returns false.
bool BufferCache::SynchronizeMemory(Buffer* buffer, u64 address, u32 size, bool is_written,
                                    bool is_texel_buffer) {
    std::vector<vk::BufferCopy> copies;
    u64 total = 0;
    const Buffer* staging = nullptr;
    if (size != 0) {
        // The first callback gathers runs and the second needs the finished list, because it
        // requests a single staging block of `total` bytes.
        memory_tracker->ForEachUploadRange(
            address, size, is_written,
            [&](u64 run, u64 length) { UploadRun(run, run + length, copies, total); },
            [&] { staging = UploadCopies(buffer, copies, total); });
    }
    // Staging stays null when there was nothing to upload. By now UploadCopies has rewritten the
    // copies to buffer offsets.
    if (staging != nullptr) {
        const ProfileCopy scope{scheduler, kUploadLabelKey,
                                "buffer upload (CPU-written guest memory)"};
        runtime.CopyBuffer(staging, buffer, copies);
    }
    // Follows the upload so that texels from GPU-modified images land over the older guest bytes.
    if (is_texel_buffer && !is_written) {
        return SynchronizeMemoryFromImage(buffer, address, size);
    }
    return false;
}

// Fills one staging block from guest memory and rewrites `copies` in place for the GPU copy. The
// host copies may still be running on return, except with synchronous uploads.
const Buffer* BufferCache::UploadCopies(Buffer* buffer, std::span<vk::BufferCopy> copies,
                                        u64 total) {
    if (copies.empty()) {
        return nullptr;
    }
    // Must come before any rewrite, while dstOffset is still a guest address.
    for (const vk::BufferCopy& copy : copies) {
        texture_cache.ResolveReadbacks(copy.dstOffset, copy.size, true,
                                       ReadbackSource::BufferUpload);
    }
    QuarnStats::buffer_upload_bytes.fetch_add(total, std::memory_order_relaxed);
    const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostUncached);
    auto* const staging_buffer = AsBuffer(staging.buffer);
    // Must run once per copy, after its guest address has been used. With staging offset 0x200 and
    // a buffer starting at 0x100000, source 0x1000 and destination 0x109000 become 0x1200 and
    // 0x9000.
    const auto rewrite = [&](vk::BufferCopy& copy) {
        copy.srcOffset += staging.offset;
        copy.dstOffset -= buffer->cpu_addr;
    };
    if (HostBit(kSyncUploadsBit)) {
        if (copies.size() == 1 || total < kParallelUploadMinimum) {
            for (const vk::BufferCopy& copy : copies) {
                memory->CopySparseMemory(copy.dstOffset, staging.mapped + copy.srcOffset, copy.size);
            }
        } else {
            QuarnCopy::ParallelFor(copies.size(), [&](u64 i) {
                memory->CopySparseMemory(copies[i].dstOffset, staging.mapped + copies[i].srcOffset,
                                         copies[i].size);
            });
        }
        // Waits until all host copies are done, since they read dstOffset as a guest address.
        std::for_each(copies.begin(), copies.end(), rewrite);
        staging.Flush();
        return staging_buffer;
    }
    // Groups copies into batches of at least 1 MiB, the last one excepted, and never splits a
    // copy. Copies of 600, 600 and 300 KiB make one batch of 1200 KiB and one of 300 KiB.
    if (total >= kAsyncUploadMinimum) {
        using HostCopy = std::tuple<u64, u8*, u64>;
        std::vector<HostCopy> batch;
        u64 batch_sum = 0;
        const auto hand_over = [&] {
            // The task owns its batch and its own staging reference, as it may outlive this call.
            // The addresses were stored before the rewrite, so changing `copies` does not affect
            // it.
            QuarnCopy::Async([batch = std::move(batch), staging, this] {
                for (const auto& [src, dst, length] : batch) {
                    memory->CopySparseMemory(src, dst, length);
                }
                staging.Flush();
            });
            // A moved-from vector has no specified contents, so it is reset before it is filled
            // again.
            batch = {};
            batch_sum = 0;
        };
        for (vk::BufferCopy& copy : copies) {
            batch.emplace_back(copy.dstOffset, staging.mapped + copy.srcOffset, copy.size);
            batch_sum += copy.size;
            rewrite(copy);
            if (batch_sum > 0xFFFFF) {
                hand_over();
            }
        }
        if (!batch.empty()) {
            hand_over();
        }
        return staging_buffer;
    }
    for (vk::BufferCopy& copy : copies) {
        // The item takes the guest address by value, so it has to be built before the rewrite on
        // the next step.
        SmallGuestCopy(QuarnCopy::Item{RunGuestCopy, this, copy.dstOffset, staging.mapped + copy.srcOffset,
                        copy.size, staging_buffer});
        rewrite(copy);
    }
    return staging_buffer;
}

// Performs one queued copy. The destination must lie in the mapped memory of item.buffer, because
// the flush offset is its distance from the start of that mapping.
void BufferCache::RunGuestCopy(const QuarnCopy::Item& item) {
    const auto* cache = static_cast<const BufferCache*>(item.context);
    auto* const destination = static_cast<u8*>(item.dst);
    cache->memory->CopySparseMemory(item.src, destination, item.size);
    item.buffer->Flush(static_cast<u64>(destination - item.buffer->MappedData()), item.size);
}

// Records the copy with the scheduler when it has a recorder, is not in direct mode and neither
// host bit forbids it; otherwise QuarnCopy queues it. The item is captured by value, but the
// memory it points to must stay valid until the copy has run.
void BufferCache::SmallGuestCopy(const QuarnCopy::Item& item) {
    if (scheduler.HasRecorder() && !scheduler.IsDirectMode() && !HostBit(kDirectRecordingBit) &&
        !HostBit(kNoGuestHostCopiesBit)) {
        scheduler.RecordHostCopy([item] { item.fn(item); });
        return;
    }
    QuarnCopy::QueueCopy(item);
}

std::pair<Buffer*, u64> BufferCache::ObtainBufferForImage(u64 address, u32 size) {
    texture_cache.ResolveReadbacks(address, size, true, ReadbackSource::BufferForImage);
    // Guest memory may be out of date here, so the range is obtained through ObtainBuffer instead
    // of being copied to staging.
    if (AnyPageGpuModified(address, size)) {
        return ObtainBuffer(address, size, false, false);
    }
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    const Vulkan::StagingBufferRef staging =
        staging_pool.Request(size, MemoryType::HostUncached, alignment);
    auto* const staging_buffer = AsBuffer(staging.buffer);
    if (HostBit(kSyncUploadsBit)) {
        memory->CopySparseMemory(address, staging.mapped, size);
        staging.Flush();
    } else if (size < kAsyncUploadMinimum) {
        SmallGuestCopy(QuarnCopy::Item{RunGuestCopy, this, address, staging.mapped, size, staging_buffer});
    } else {
        // Each 1 MiB piece is its own task and flushes its own part: 0x280000 bytes make two
        // pieces of 0x100000 and one of 0x80000.
        for (u64 offset = 0; offset < size; offset += kAsyncUploadMinimum) {
            const QuarnCopy::Item piece{RunGuestCopy, this, address + offset,
                                        staging.mapped + offset,
                                        std::min<u64>(kAsyncUploadMinimum, size - offset),
                                        staging_buffer};
            QuarnCopy::Async([piece] { RunGuestCopy(piece); });
        }
    }
    return {staging_buffer, u64{staging.offset}};
}

// Brings a texel buffer range up to date from metadata or GPU-modified images that overlap it, and
// returns whether anything was written to the buffer.
bool BufferCache::SynchronizeMemoryFromImage(Buffer* buffer, u64 address, u32 size) {
    if (const std::optional<MetaType> meta = texture_cache.FindMetadata(address)) {
        // HTile metadata is answered with a constant fill of the whole range and no image lookup.
        // Other kinds are logged and then handled like any other range.
        if (*meta == MetaType::HTile) {
            runtime.FillBuffer(buffer, address - buffer->cpu_addr, size, 15);
            return true;
        }
        LOG_WARNING("Render.Vulkan", "Unhandled metadata type {}", MetaTypeName(*meta));
    }
    // One of 256 entries that remember ranges found to have no GPU-modified image. Size 64 at
    // 0x10040 lands in entry 0x41; a colliding range simply overwrites it. An entry holds only
    // while address, size and registration epoch all match.
    TexelMemo& memo = texel_image_memo[((address >> 6) ^ (u64{size} * 177)) & 0xFF];
    const u64 image_epoch = texture_cache.RegistrationEpoch();
    if (memo.address == address && memo.size == size && memo.image_epoch == image_epoch &&
        !HostBit(kNoTexelMemoBit)) {
        return false;
    }
    const std::vector<u32> images = texture_cache.FindGpuModifiedImages(address, size);
    if (images.empty()) {
        memo = {address, size, image_epoch};
        return false;
    }
    // Called once, before the first image copy is recorded, and skipped when nothing needs
    // copying.
    if (runtime.pre_flush_hook != nullptr) {
        runtime.pre_flush_hook(runtime.pre_flush_hook_arg);
    }
    bool filled = false;
    for (const u32 image : images) {
        // The compound assignment does not short-circuit, so each image is copied even after one
        // has succeeded.
        filled |= CopyImagePart(buffer, address, size, image);
    }
    // The image the range starts at goes last and whole, as a texel buffer
    // aliasing it reads it.
    if (const u32 image = texture_cache.FindImageFromRange(address, size, true);
        image != TextureCacheAccess::kNoImage) {
        filled |= TileWholeImage(buffer, address, image);
    }
    return filled;
}

namespace {

// The copies of an image's mip levels into its guest layout, for the levels
// that lie in the `room` bytes from the image's first byte on.
std::vector<vk::BufferImageCopy> GuestLayoutCopies(const TextureCacheAccess::ImageLayout& layout,
                                                   u64 room) {
    std::vector<vk::BufferImageCopy> regions;
    for (u32 j = 0; j < layout.mips.size(); ++j) {
        const auto& mip = layout.mips[j];
        // Stops at the first level that does not fit and drops all later ones too. An image whose
        // first level does not fit gives an empty list, which callers treat as nothing to do.
        if (mip.offset + mip.size > room) {
            break;
        }
        // Extents halve per level but stay at least 1: a 256x64 image is 2x1 at level 7.
        regions.push_back({
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource = {.aspectMask = vk::ImageAspectFlags{layout.aspect_mask},
                                 .mipLevel = j,
                                 .baseArrayLayer = 0,
                                 .layerCount = layout.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::max(layout.width >> j, 1u), std::max(layout.height >> j, 1u),
                            std::max(layout.depth >> j, 1u)},
        });
    }
    return regions;
}

} // namespace

// Writes an image into the buffer from `address` on; the image must start exactly there, which the
// assert checks.
bool BufferCache::TileWholeImage(Buffer* buffer, u64 address, u32 image) {
    texture_cache.TouchImage(image);
    const TextureCacheAccess::ImageLayout layout = texture_cache.DescribeImage(image);
    ASSERT_MSG(layout.guest_address == address, "Texel buffer aliases image subresources {:x} : {:x}",
               layout.guest_address, address);
    const u64 buffer_offset = address - buffer->cpu_addr;
    // The room is what remains of the buffer, not the size of the requested range, so levels
    // beyond that range are written as well.
    const std::vector<vk::BufferImageCopy> regions =
        GuestLayoutCopies(layout, buffer->size_bytes - buffer_offset);
    if (regions.empty()) {
        return false;
    }
    texture_cache.TileImage(image, regions, buffer, buffer_offset);
    return true;
}

// Copies just the bytes that the range shares with an image starting elsewhere.
bool BufferCache::CopyImagePart(Buffer* buffer, u64 address, u32 size, u32 image) {
    const TextureCacheAccess::ImageLayout layout = texture_cache.DescribeImage(image);
    const u64 begin = std::max(address, layout.guest_address);
    const u64 end = std::min(address + size, layout.guest_address + layout.guest_size);
    // An image starting exactly at the range is left to TileWholeImage, and one without overlap
    // has nothing to give.
    if (layout.guest_address == address || begin >= end) {
        return false;
    }
    const std::vector<vk::BufferImageCopy> regions = GuestLayoutCopies(layout, layout.guest_size);
    if (regions.empty()) {
        return false;
    }
    texture_cache.TouchImage(image);
    // The image is laid out whole in scratch memory, which a tiled image
    // needs; only the part the range shares with it reaches the buffer.
    // The scratch starts as the buffer's bytes there, so that the bytes the
    // layout leaves out (row padding of a linear image) stay as they were.
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    const Vulkan::StagingBufferRef scratch =
        staging_pool.Request(layout.guest_size, MemoryType::DeviceLocal, alignment);
    const Buffer* const scratch_buffer = AsBuffer(scratch.buffer);
    // For a range at 0x20000 of 0x1000 bytes and an image at 0x1F000 of 0x8000 bytes, the shared
    // part is 0x20000 to 0x21000, which lies 0x1000 into the scratch.
    const u64 in_scratch = scratch.offset + (begin - layout.guest_address);
    const u64 in_buffer = begin - buffer->cpu_addr;
    const vk::BufferCopy keep{in_buffer, in_scratch, end - begin};
    runtime.CopyBuffer(buffer, scratch_buffer, {&keep, 1});
    texture_cache.TileImage(image, regions, scratch_buffer, scratch.offset);
    // The same span as `keep` with source and destination swapped. The order matters: save the
    // buffer's bytes, tile over them, then copy back.
    const vk::BufferCopy part{in_scratch, in_buffer, end - begin};
    runtime.CopyBuffer(scratch_buffer, buffer, {&part, 1});
    return true;
}

// Uploads pending CPU writes for all resident backings, without the written or texel buffer
// handling.
void BufferCache::SynchronizeDmaBuffers() {
    // A backing may cross arena pages (neighbouring runs of contiguous memory
    // merge) and outgrow a 32-bit size: each piece goes to its own arena,
    // at most 2 GiB at a time.
    constexpr u64 kMaxPiece = 1ULL << 31;
    // Walks a copy of the list, so a change to backings during the uploads cannot upset the loop.
    const std::vector<Backing> resident = backings.items;
    for (const Backing& backing : resident) {
        u64 address = backing.begin << block_shift;
        const u64 end = backing.end << block_shift;
        while (address < end) {
            const u64 page_end = ((address >> arena_shift) + 1) << arena_shift;
            // The piece ends at the backing's end, the arena page's end or 2 GiB, whichever is
            // nearest. Within one large arena page, 5 GiB goes as 2, 2 and 1 GiB, each of which
            // fits the 32-bit size.
            const u64 piece = std::min({end, page_end, address + kMaxPiece}) - address;
            Buffer* const arena = arena_by_page[address >> arena_shift];
            SynchronizeMemory(arena, address, static_cast<u32>(piece), false, false);
            address += piece;
        }
    }
}

} // namespace VideoCore
