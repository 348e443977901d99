// Pending readbacks: GPU-written bytes brought into guest memory, either at
// once or behind the command buffer being recorded, landing in issue order.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/thread_locals.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/buffer_cache/readback_diagnostics.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

namespace {

// Queues copies of GPU-written ranges into host-visible staging memory and later writes them into
// guest memory. CollectPieces turns address ranges into pieces, which are either copied and waited
// for at once or kept in pending_readbacks with their scheduler tick. CompleteReadbacks lands that
// queue from the front only, so an older copy cannot overwrite a newer one. With the guard on, a
// snapshot of guest memory taken at queue time shows at landing which lines the CPU has changed
// since, and each landing brings later snapshots up to date. Tracker marks, read watches and
// gpu_written are settled as each readback lands.
constexpr u64 kPage = 4096;
// Address of the last 4 KiB page of the 64-bit space. Adding kPage to it wraps to 0, so loops and
// range tests treat this page apart.
constexpr u64 kLastPage = ~(kPage - 1);
// Unit in which the guard compares and keeps bytes, and the alignment of each piece's offset in
// staging and snapshot memory.
constexpr u64 kLine = 64;
constexpr u64 kReadbackTrackerRegion = MemoryTracker::kRegionSize;
constexpr u64 kReadbackLabel = 0xB0F70002;
// A piece landing again at the same place within this time stays readable.
constexpr s64 kRecurringNs = 500'000'000;
// Size above which a landing purges stale entries from recent_landings. It is no hard cap, since
// entries younger than kRecurringNs survive the purge.
constexpr std::size_t kRecentLandingsLimit = 8192;
constexpr std::size_t kPoolBuffers = 8;
// A snapshot buffer above 4 MiB is not pooled, so one huge readback does not pin its memory.
constexpr u64 kPoolBufferLimit = 4ULL << 20;
constexpr u64 kPoolLimit = 16ULL << 20;
// A landing that leaves the thread's guard scratch above this capacity frees it.
constexpr u64 kScratchLimit = 0x400000;
constexpr s64 kSweepPeriodNs = 2'000'000'000;
constexpr s64 kHoldWarmupNs = 30'000'000'000;

// Parsed form of the hold setting. `on` is set only when both numbers were read and neither is
// zero, which also keeps the period safe to use as a divisor.
struct HoldSwitch {
    u32 hold_ms = 0;
    u32 period_s = 0;
    bool on = false;
};

// QUARN_TEST_READBACK_HOLD "H:P": after 30 s, no non-waiting landing during
// the first H ms of every P s.
const HoldSwitch& ReadbackHold() {
    static const HoldSwitch hold = [] {
        HoldSwitch parsed;
        const char* value = std::getenv("QUARN_TEST_READBACK_HOLD");
        if (value != nullptr &&
            std::sscanf(value, "%u:%u", &parsed.hold_ms, &parsed.period_s) == 2 &&
            parsed.hold_ms != 0 && parsed.period_s != 0) {
            parsed.on = true;
            std::printf("Test: readbacks held %u ms every %u s\n", parsed.hold_ms, parsed.period_s);
            std::fflush(stdout);
        }
        return parsed;
    }();
    return hold;
}

// QUARN_TEST_READBACK_LAG: non-waiting landings skip readbacks younger than this.
s32 ReadbackLagMs() {
    // Read once per process. An unset variable or text that is no number gives 0, and
    // CompleteReadbacks applies the lag only when it is above 0.
    static const s32 lag = [] {
        const char* value = std::getenv("QUARN_TEST_READBACK_LAG");
        const s32 parsed = value != nullptr ? std::atoi(value) : 0;
        if (parsed > 0) {
            std::printf("Test: readbacks land %d ms after they are queued\n", parsed);
            std::fflush(stdout);
        }
        return parsed;
    }();
    return lag;
}

thread_local BufferCache::SnapshotBytes t_guard_scratch;
// Number of LandGuarded calls active on this thread. Only the outermost may use t_guard_scratch; a
// nested one would overwrite bytes the outer call still compares against.
thread_local u32 t_guard_depth = 0;
// Fault work lands readbacks.
const Common::ThreadLocalMaker make_guard_scratch{[] {
    // Using the variable at all constructs it for this thread, so the returned capacity does not
    // matter.
    static_cast<void>(t_guard_scratch.capacity());
}};

// Sets the size of a buffer whose contents the caller then overwrites. With the pool off it
// zero-fills any added bytes. With the pool on, a buffer that is too small grows to at least twice
// its capacity: one of 100 KiB asked for 120 KiB reserves 200 KiB, so slowly rising sizes do not
// reallocate each time.
void SizeScratch(BufferCache::SnapshotBytes& bytes, u64 size) {
    if (!ReadbackPoolEnabled()) {
        bytes.resize(size, u8{0});
        return;
    }
    if (bytes.size() < size && bytes.capacity() < size) {
        bytes.reserve(std::max<u64>(size, 2 * bytes.capacity()));
    }
    bytes.resize(size);
}

// Calls func(begin, end) for each gap of `keep` inside [begin, end).
template <typename Func>
void ForEachGap(const RangeSet& keep, u64 begin, u64 end, Func&& func) {
    // The cursor marks the end of what is already covered. For [0, 100) with [20, 30) kept, func
    // gets (0, 20) and then (30, 100); with nothing kept it gets the whole range once.
    u64 cursor = begin;
    keep.ForEachInRange(begin, end, [&](u64 b, u64 e) {
        b = std::max(b, begin);
        if (cursor < b) {
            func(cursor, b);
        }
        cursor = std::max(cursor, std::min(e, end));
    });
    if (cursor < end) {
        func(cursor, end);
    }
}

} // namespace

// On unless the variable starts with '0'. The answer is fixed at the first call, so buffers are
// not handled under two policies in one run.
bool ReadbackPoolEnabled() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_READBACK_POOL");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// Off unless the variable starts with '1'. When off, DecideReadProtection watches pages only for
// readbacks queued with protect_all.
bool SafeReadbacks() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_ASYNC_READBACK");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Tries the direct read of the backing first and falls back to the sparse copy when that is
// refused, for instance for the old bytes of a guarded landing.
void BufferCache::ReadGuest(u64 addr, u8* out, u64 size) const {
    if (!memory->TryReadBacking(addr, out, size)) {
        memory->CopySparseMemory(addr, out, size);
    }
}

// Splits the ranges into pieces that are both on a GPU-modified page and inside gpu_written, and
// returns the staging bytes they need. The page bits narrow the search by region, then gpu_written
// gives the exact bytes. With `subtract` the runs found leave gpu_written here, before anything
// has been copied, so that caller must land the pieces itself. A result of 0 means there is
// nothing to read back.
u64 BufferCache::CollectPieces(std::span<const std::pair<u64, u64>> ranges, bool subtract,
                               std::vector<Piece>& pieces) {
    // A tracker region lies inside one arena page, so that the arena of its
    // pieces is found without widening or migrating arenas, whatever number
    // of arena pages the whole range crosses.
    static_assert(kReadbackTrackerRegion <= (1ULL << 30));
    u64 total = 0;
    for (const auto& [address, size] : ranges) {
        if (size == 0) {
            continue;
        }
        const u64 end = address + size;
        // Starts at the region that holds the address, so the first and last regions may be
        // covered only in part; lo and hi clip them.
        for (u64 region = address & ~(kReadbackTrackerRegion - 1); region < end; region += kReadbackTrackerRegion) {
            const u64 lo = std::max(address, region);
            const u64 hi = std::min(end, region + kReadbackTrackerRegion);
            // The GPU-modified bits change on other threads under the
            // region's lock: they are read as one copy under it.
            const auto gpu_pages = memory_tracker->GpuModifiedPages(lo, hi - lo);
            if (gpu_pages.none()) {
                continue;
            }
            // Both block numbers are inclusive, hence hi - 1: with plain hi, a range that ends on
            // a block boundary would also ask for the block after it.
            const Buffer* const buffer = GetArena(lo >> block_shift, (hi - 1) >> block_shift);
            u64 run_begin = 0;
            bool in_run = false;
            // Ends a run of modified pages and emits its pieces. The inner scope drops the shared
            // lock before GpuRangesSubtract changes the set.
            const auto close_run = [&](u64 run_end) {
                {
                    std::shared_lock lock{gpu_ranges_mutex};
                    gpu_written.ForEachInRange(run_begin, run_end, [&](u64 b, u64 e) {
                        const u64 from = std::max(b, run_begin);
                        const u64 length = std::min(e, run_end) - from;
                        pieces.push_back({buffer, from, length, total});
                        // Rounds the next offset up to a whole line. A piece of 100 bytes at
                        // offset 0 puts the next one at 128, so the returned total includes
                        // padding.
                        total += (length + kLine - 1) & ~(kLine - 1);
                    });
                }
                if (subtract) {
                    GpuRangesSubtract(run_begin, run_end - run_begin);
                }
            };
            for (u64 page = lo & ~(kPage - 1); page < hi; page += kPage) {
                const u64 from = std::max(page, lo);
                // The bit index counts from the start of the region, not from lo. With only pages
                // 3 and 4 set, the run opens at region + 0x3000 and closes at region + 0x5000.
                const bool modified = gpu_pages.test((page - region) / kPage);
                if (modified && !in_run) {
                    run_begin = from;
                    in_run = true;
                } else if (!modified && in_run) {
                    close_run(from);
                    in_run = false;
                }
            }
            // A run that reaches the end of the region has no unmodified page to close it.
            if (in_run) {
                close_run(hi);
            }
        }
    }
    return total;
}

void BufferCache::RecordPieceCopies(std::span<const Piece> pieces,
                                    const Vulkan::StagingBufferRef& staging) {
    std::vector<vk::BufferCopy> copies;
    // Consecutive pieces from the same buffer go into one copy command. The inner loop advances i,
    // so each piece is recorded once and in order.
    for (std::size_t i = 0; i < pieces.size();) {
        const Buffer* buffer = pieces[i].buffer;
        copies.clear();
        for (; i < pieces.size() && pieces[i].buffer == buffer; ++i) {
            copies.push_back({pieces[i].address - buffer->cpu_addr,
                              staging.offset + pieces[i].offset, pieces[i].size});
        }
        runtime.CopyBuffer(buffer, AsBuffer(staging.buffer), copies);
    }
}

// The blocking path: when it returns, the bytes the host accepted are in guest memory. It first
// lands pending readbacks that touch the ranges, then copies what is still GPU-written, waits for
// the GPU and writes back.
void BufferCache::DownloadRanges(std::span<const std::pair<u64, u64>> ranges) {
    u64 landing_tick = 0;
    for (const auto& [address, size] : ranges) {
        if (size != 0) {
            // Takes the highest tick over all the ranges. Older readbacks must land before the
            // fresh copy is written, or their stale bytes would later cover it.
            landing_tick = std::max(landing_tick, PendingReadbackTick(address, size, false));
        }
    }
    if (landing_tick > 0) {
        CompleteReadbacks(true, landing_tick);
    }
    std::vector<Piece> pieces;
    const u64 total = CollectPieces(ranges, true, pieces);
    if (total == 0) {
        return;
    }
    ++quarn_downloads;
    const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostCached);
    RecordPieceCopies(pieces, staging);
    // The staging memory holds the GPU's bytes only once the recorded copies have run. The
    // invalidate after it makes those bytes visible to the CPU, so neither step can move below the
    // write-back loop.
    scheduler.Finish();
    AsBuffer(staging.buffer)->Invalidate(staging.offset, total);
    // Pages whose bytes the host refused keep their GPU-modified mark, so
    // that the next download finds them.
    RangeSet refused;
    for (const Piece& piece : pieces) {
        if (!WriteBackGpuData(piece.address, staging.mapped + piece.offset, piece.size, nullptr)) {
            // Widens the refused piece to whole pages, because the tracker's mark is per page:
            // 0x1F00 with 0x200 bytes becomes [0x1000, 0x3000).
            refused.Add(piece.address & ~(kPage - 1),
                        (piece.address + piece.size + kPage - 1) & ~(kPage - 1));
        }
    }
    for (const auto& [address, size] : ranges) {
        if (size == 0) {
            continue;
        }
        EraseLazyPages(address, size);
        ForEachGap(refused, address, address + size, [&](u64 b, u64 e) {
            memory_tracker->UnmarkRegionAsGpuModified(b, e - b);
        });
    }
}

// Queues the copies and returns without waiting. Guest memory stays unchanged until
// CompleteReadbacks finds the tick reached. The snapshot, the staging copy and the piece list all
// share the offsets that CollectPieces assigned.
void BufferCache::DownloadRangesAsync(std::span<const std::pair<u64, u64>> ranges,
                                      bool protect_all, bool at_eop, bool unprotected) {
    // Set even when no piece is found below. SweepTracking keeps page writes recorded at or after
    // this tick.
    readback_issue_tick = scheduler.CurrentTick();
    PendingReadback readback;
    readback.issued_at = steady_now();
    std::vector<Piece> pieces;
    // gpu_written is left alone here: the bytes count as GPU-written until they land, and
    // LandOldestReadback lands only what is still in the set.
    const u64 total = CollectPieces(ranges, false, pieces);
    if (total == 0) {
        return;
    }
    for (const Piece& piece : pieces) {
        readback.pieces.emplace_back(piece.address, piece.size);
        readback.offsets.push_back(piece.offset);
        readback.window_begin = std::min(readback.window_begin, piece.address);
        readback.window_end = std::max(readback.window_end, piece.address + piece.size);
    }
    if (ReadbackGuardEnabled()) {
        if (ReadbackPoolEnabled() && !snapshot_pool.empty()) {
            // Picks the smallest pooled buffer that holds `total`, or else the largest one, which
            // needs the least growth. With capacities of 64, 256 and 1024 KiB, a need of 200 KiB
            // takes the 256 KiB buffer.
            std::size_t best = 0;
            bool fits = false;
            for (std::size_t i = 0; i < snapshot_pool.size(); ++i) {
                const u64 capacity = snapshot_pool[i].capacity();
                const u64 best_capacity = snapshot_pool[best].capacity();
                if (capacity >= total) {
                    if (!fits || capacity < best_capacity) {
                        best = i;
                        fits = true;
                    }
                } else if (!fits && capacity > best_capacity) {
                    best = i;
                }
            }
            readback.snapshot = std::move(snapshot_pool[best]);
            // The last entry fills the hole, so nothing is shifted; the pool's order carries no
            // meaning.
            snapshot_pool[best] = std::move(snapshot_pool.back());
            snapshot_pool.pop_back();
        }
        SizeScratch(readback.snapshot, total);
        for (const Piece& piece : pieces) {
            // Records what the guest holds when the copy is queued. At landing, a line that
            // differs from this was written in the meantime.
            ReadGuest(piece.address, readback.snapshot.data() + piece.offset, piece.size);
        }
    }
    readback.staging = staging_pool.Request(total, MemoryType::HostCached, 0, true);
    ProfileCopy profile{scheduler, kReadbackLabel, "buffer readback (async)"};
    RecordPieceCopies(pieces, readback.staging);
    readback.unprotected = unprotected;
    DecideReadProtection(readback, protect_all);
    // Read after the copies are recorded, so that waiting for this tick covers them.
    readback.tick = scheduler.CurrentTick();
    if (ReadbackLatencyEnabled()) {
        NoteReadbackQueued(scheduler, readback.tick);
    }
    readback.at_eop = at_eop;
    g_readback_bytes.fetch_add(readback.staging.size);
    if (ReadbackStatsEnabled()) {
        AccountReadbackWindows(readback.pieces, protect_all, steady_now());
    }
    pending_readbacks.push_back(std::move(readback));
    readbacks_in_flight.store(static_cast<u32>(pending_readbacks.size()));
    // No real tick has this value, so the next ScanReadWatches looks at the queue again even if it
    // already ran for the current tick.
    watch_scan_tick = ~0ULL;
    g_async_readbacks.fetch_add(1);
    SweepTracking();
}

// Chooses the pages whose reads will be watched while the readback is pending, and stores them as
// merged runs in `watched`. Nothing is applied to the page manager here; ScanReadWatches does that
// later. protect_all skips the exemptions for unprotected ranges, recurring pieces and exempt
// pages, but an unprotected readback gets no watch even then.
void BufferCache::DecideReadProtection(PendingReadback& readback, bool protect_all) {
    if (readback.unprotected) {
        // These ranges stay listed until the readback lands, so that other readbacks queued
        // meanwhile do not watch the pieces they fully cover.
        for (const auto& [address, size] : readback.pieces) {
            unprotected_ranges.Add(address, address + size);
        }
        return;
    }
    if (!protect_all && !SafeReadbacks()) {
        return;
    }
    const s64 now = steady_now();
    std::vector<u64> pages;
    for (const auto& [address, size] : readback.pieces) {
        if (!protect_all) {
            if (unprotected_ranges.Contains(address, address + size)) {
                continue;
            }
            const auto recent = recent_landings.find(address);
            // Address and size must both match a landing less than 500 ms old. A piece at the same
            // address with another size is watched like a new one.
            if (recent != recent_landings.end() && recent->second.size == size &&
                now - recent->second.at < kRecurringNs) {
                g_pieces_recurring.fetch_add(1);
                continue;
            }
            g_pieces_protected.fetch_add(1);
        }
        for (u64 page = address & ~(kPage - 1); page < address + size; page += kPage) {
            if (!protect_all) {
                const auto exempt = watch_exempt.find(page >> 12);
                if (exempt != watch_exempt.end()) {
                    if (exempt->second > now) {
                        continue;
                    }
                    // The exemption has run out, so its entry goes and the page is watched again.
                    watch_exempt.erase(exempt);
                }
            }
            pages.push_back(page);
        }
    }
    // Pieces can share pages, and merging needs ascending unique addresses. Pages 0x2000, 0x1000,
    // 0x5000 and 0x1000 become the runs (0x1000, 0x2000) and (0x5000, 0x1000), given as address
    // and size.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    for (const u64 page : pages) {
        if (!readback.watched.empty() &&
            readback.watched.back().first + readback.watched.back().second == page) {
            readback.watched.back().second += kPage;
        } else {
            readback.watched.emplace_back(page, kPage);
        }
    }
}

// Applies the chosen watches, at most once per scheduler tick unless a new readback resets
// watch_scan_tick.
void BufferCache::ScanReadWatches() {
    const u64 current = scheduler.CurrentTick();
    if (current == watch_scan_tick) {
        return;
    }
    watch_scan_tick = current;
    for (PendingReadback& readback : pending_readbacks) {
        // A readback whose tick is still the current one waits for a later scan: its copy belongs
        // to the command buffer being recorded.
        if (readback.watch_applied || readback.watched.empty() || readback.tick >= current) {
            continue;
        }
        for (const auto& [address, size] : readback.watched) {
            page_manager.UpdatePageWatchers<true, true>(address, size);
        }
        // The landing removes watches only when this is set, which keeps adding and removing in
        // balance.
        readback.watch_applied = true;
    }
}

// Lands finished readbacks from the oldest on. Without `wait` it stops at the first unfinished
// one. With `wait` it blocks for ticks up to up_to_tick and takes later ones only if they have
// already completed.
void BufferCache::CompleteReadbacks(bool wait, u64 up_to_tick) {
    ScanReadWatches();
    const HoldSwitch& hold = ReadbackHold();
    if (!wait && hold.on && !pending_readbacks.empty()) {
        // The clock starts at the first non-waiting call that finds something pending, not at
        // program start. With "2000:10", landings are held from 30 s to 32 s on that clock, then
        // from 40 s to 42 s.
        static s64 first_call = steady_now();
        const s64 elapsed = steady_now() - first_call;
        if (elapsed >= kHoldWarmupNs &&
            (elapsed / 1'000'000) % (s64{hold.period_s} * 1000) < s64{hold.hold_ms}) {
            return;
        }
    }
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    while (!pending_readbacks.empty()) {
        PendingReadback& oldest = pending_readbacks.front();
        if (!wait) {
            const s32 lag_ms = ReadbackLagMs();
            if (lag_ms > 0 && steady_now() - oldest.issued_at < s64{lag_ms} * 1'000'000) {
                break;
            }
            if (timeline.KnownTick() < oldest.tick) {
                // Asking the semaphore for its value is done on every 16th unsuccessful poll only;
                // the others rely on the tick already known. A landing may therefore come a few
                // calls late, which a non-waiting caller accepts.
                if (++poll_count % 16 != 0) {
                    break;
                }
                timeline.Refresh();
                if (timeline.KnownTick() < oldest.tick) {
                    break;
                }
            }
        } else if (timeline.KnownTick() < oldest.tick) {
            // Nobody asked to wait for this one, so it lands only if one refresh shows it
            // finished. Breaking off keeps the queue in order.
            if (oldest.tick > up_to_tick) {
                timeline.Refresh();
                if (timeline.KnownTick() < oldest.tick) {
                    break;
                }
            } else {
                scheduler.Wait(oldest.tick);
            }
        }
        if (ReadbackLatencyEnabled()) {
            NoteReadbackLanded(oldest.tick);
        }
        LandOldestReadback();
    }
}

// Lands the front entry, whose tick the caller must know to be complete. Bytes are written first;
// then gpu_written, page marks, watches and ranges are settled, the buffers are given back, and
// the entry leaves the queue before its deferred work runs.
void BufferCache::LandOldestReadback() {
    PendingReadback& readback = pending_readbacks.front();
    AsBuffer(readback.staging.buffer)->Invalidate(readback.staging.offset, readback.staging.size);
    // Bytes the host refused to take stay GPU-written for the next download.
    RangeSet refused;
    std::vector<std::pair<u64, u64>> parts;
    for (std::size_t k = 0; k < readback.pieces.size(); ++k) {
        const auto [address, size] = readback.pieces[k];
        const u8* gpu = readback.staging.mapped + readback.offsets[k];
        parts.clear();
        // Only what is still in gpu_written is landed, clipped to the piece. Parts removed since
        // the copy was queued are skipped, so old GPU bytes do not return there.
        gpu_written.ForEachInRange(address, address + size, [&](u64 b, u64 e) {
            parts.emplace_back(std::max(b, address), std::min(e, address + size));
        });
        for (const auto& [b, e] : parts) {
            if (!readback.snapshot.empty()) {
                LandGuarded(readback, k, b, e, refused);
            } else if (!WriteBackGpuData(b, gpu + (b - address), e - b, &readback.cpu_written)) {
                refused.Add(b, e);
            }
        }
    }
    RangeSet kept_storage;
    // Points at cpu_written directly and copies the set only when something was refused. Ranges in
    // `kept` are not subtracted from gpu_written below.
    const RangeSet* kept = &readback.cpu_written;
    if (!refused.Empty()) {
        kept_storage = readback.cpu_written;
        refused.ForEach([&](u64 b, u64 e) { kept_storage.Add(b, e); });
        kept = &kept_storage;
    }
    for (const auto& [address, size] : readback.pieces) {
        ForEachGap(*kept, address, address + size,
                   [&](u64 b, u64 e) { GpuRangesSubtract(b, e - b); });
    }
    const s64 now = steady_now();
    // Entries this old no longer count as recurring, so dropping them does not change what
    // DecideReadProtection decides.
    if (recent_landings.size() > kRecentLandingsLimit) {
        std::erase_if(recent_landings,
                      [&](const auto& entry) { return now - entry.second.at >= kRecurringNs; });
    }
    for (const auto& [address, size] : readback.pieces) {
        recent_landings[address] = {size, now};
    }
    u64 previous = ~0ULL;
    for (const auto& [address, size] : readback.pieces) {
        for (u64 page = address & ~(kPage - 1); page < address + size; page += kPage) {
            // Neighbouring pieces often share a page; remembering the last one avoids settling it
            // twice in a row.
            if (page == previous) {
                continue;
            }
            previous = page;
            // A page loses its mark only when no GPU-written byte is left in it, since another
            // piece or a refused part may still need it. The last page skips the overlap test
            // because its end wraps to 0.
            if (page == kLastPage || !gpu_written.Overlaps(page, kPage)) {
                lazy_pages.erase(page);
                memory_tracker->UnmarkRegionAsGpuModified(page, kPage);
            }
            if (page == kLastPage) {
                break;
            }
        }
    }
    if (readback.watch_applied) {
        for (const auto& [address, size] : readback.watched) {
            page_manager.UpdatePageWatchers<false, true>(address, size);
        }
    }
    if (readback.unprotected) {
        for (const auto& [address, size] : readback.pieces) {
            unprotected_ranges.Subtract(address, address + size);
        }
    }
    staging_pool.FreeDeferred(readback.staging);
    // Moved out because pop_front destroys the readback. The work runs last, when the queue no
    // longer holds this entry, so it may look at or change the queue.
    std::vector<Common::UniqueFunction<void>> deferred = std::move(readback.deferred);
    RecycleSnapshot(readback.snapshot);
    pending_readbacks.pop_front();
    readbacks_in_flight.store(static_cast<u32>(pending_readbacks.size()));
    for (Common::UniqueFunction<void>& work : deferred) {
        work();
    }
}

// Lands [begin, end) of one piece line by line, leaving out lines the CPU wrote after the
// snapshot. Lines to be written are gathered into runs, so an untouched range takes a single
// write.
void BufferCache::LandGuarded(PendingReadback& readback, std::size_t piece, u64 begin, u64 end,
                              RangeSet& refused) {
    const bool outermost = t_guard_depth == 0;
    ++t_guard_depth;
    SnapshotBytes local;
    SnapshotBytes& scratch = outermost && ReadbackPoolEnabled() ? t_guard_scratch : local;
    SizeScratch(scratch, end - begin);
    ReadGuest(begin, scratch.data(), end - begin);
    const auto [piece_address, piece_size] = readback.pieces[piece];
    // Staging and snapshot share this layout, so one offset serves both. For a piece at 0x1000
    // with offset 128, begin 0x1040 gives 192.
    const u64 at = readback.offsets[piece] + (begin - piece_address);
    const u8* old_bytes = scratch.data();
    const u8* snap = readback.snapshot.data() + at;
    const u8* gpu = readback.staging.mapped + at;
    const auto write = [&](u64 from, u64 to) {
        if (!WriteBackGpuData(from, gpu + (from - begin), to - from, &readback.cpu_written)) {
            refused.Add(from, to);
        }
    };
    u64 done = begin;
    for (u64 s = begin; s < end;) {
        // Steps to the next line boundary or to the end. Starting at 0x1010, the first step covers
        // 48 bytes up to 0x1040 and later ones 64.
        const u64 t = std::min(end, (s & ~(kLine - 1)) + kLine);
        const u64 i = s - begin;
        const u64 length = t - s;
        // A line is kept only if the guest bytes differ from both the snapshot and the GPU's. If
        // the snapshot held 1, the guest now holds 2 and the GPU wrote 3, then 2 stays; if the
        // guest still holds 1, 3 is written. The whole line is kept, even if one byte changed.
        if (std::memcmp(old_bytes + i, snap + i, length) != 0 &&
            std::memcmp(old_bytes + i, gpu + i, length) != 0) {
            if (done < s) {
                write(done, s);
            }
            done = t;
            g_guard_lines.fetch_add(1);
            g_guard_bytes.fetch_add(length);
            const u32 logged = g_guard_logged.fetch_add(1);
            // Prints the first 16 cases and after that only the 32nd, 64th, 128th and so on, so a
            // busy range does not flood the log.
            if (logged < 16 || std::has_single_bit(logged + 1)) {
                std::printf("Readback guard: kept %llu bytes at %#llx that the game wrote after "
                            "the GPU (readback of %#llx+%llu, tick %llu, page %s)\n",
                            static_cast<unsigned long long>(length),
                            static_cast<unsigned long long>(s),
                            static_cast<unsigned long long>(piece_address),
                            static_cast<unsigned long long>(piece_size),
                            static_cast<unsigned long long>(readback.tick),
                            memory_tracker->IsRegionCpuModified(s, length) ? "CPU-writable"
                                                                           : "protected");
                std::fflush(stdout);
            }
        }
        s = t;
    }
    if (done < end) {
        write(done, end);
    }
    // Runs after the last write, because it compares the bytes read before the landing with those
    // in guest memory now.
    UpdateLaterSnapshots(begin, end, old_bytes);
    --t_guard_depth;
    if (outermost && t_guard_scratch.capacity() > kScratchLimit) {
        SnapshotBytes{}.swap(t_guard_scratch);
    }
}

// Carries this landing into the snapshots of the readbacks still queued. Without it, their
// landings would take the bytes just written for CPU writes and keep them instead of the newer GPU
// data.
void BufferCache::UpdateLaterSnapshots(u64 begin, u64 end, const u8* old_bytes) {
    SnapshotBytes new_bytes;
    bool read = false;
    // Entry 0 is the readback being landed, so the later ones start at 1.
    for (std::size_t r = 1; r < pending_readbacks.size(); ++r) {
        PendingReadback& later = pending_readbacks[r];
        if (later.snapshot.empty()) {
            continue;
        }
        for (std::size_t k = 0; k < later.pieces.size(); ++k) {
            const auto [address, size] = later.pieces[k];
            const u64 x = std::max(address, begin);
            const u64 y = std::min(address + size, end);
            if (x >= y) {
                continue;
            }
            // Guest memory is read back only once, and only if a later piece overlaps the range.
            if (!read) {
                new_bytes.resize(end - begin);
                ReadGuest(begin, new_bytes.data(), end - begin);
                read = true;
            }
            u8* snap = later.snapshot.data() + later.offsets[k] + (x - address);
            for (u64 s = x; s < y;) {
                const u64 t = std::min(y, (s & ~(kLine - 1)) + kLine);
                u8* line = snap + (s - x);
                const u8* old_line = old_bytes + (s - begin);
                const u8* new_line = new_bytes.data() + (s - begin);
                if (std::memcmp(line, old_line, t - s) == 0) {
                    std::memcpy(line, new_line, t - s);
                } else {
                    // The line differs in places from the old guest bytes, so only matching bytes
                    // are updated. A byte that differs had already changed between that snapshot
                    // and this landing, and must go on showing as changed.
                    for (u64 j = 0; j < t - s; ++j) {
                        if (line[j] == old_line[j]) {
                            line[j] = new_line[j];
                        }
                    }
                }
                s = t;
            }
        }
    }
}

// Offers a used snapshot buffer to the pool. It is taken while the pool stays within 8 buffers and
// 16 MiB; otherwise it may replace the smallest one if it is larger and the total still fits. A
// buffer not taken stays with the caller and is freed with its readback.
void BufferCache::RecycleSnapshot(SnapshotBytes& bytes) {
    const u64 capacity = bytes.capacity();
    if (!ReadbackPoolEnabled() || capacity == 0 || capacity > kPoolBufferLimit) {
        return;
    }
    u64 pooled = capacity;
    std::size_t smallest = 0;
    for (std::size_t i = 0; i < snapshot_pool.size(); ++i) {
        pooled += snapshot_pool[i].capacity();
        if (snapshot_pool[i].capacity() < snapshot_pool[smallest].capacity()) {
            smallest = i;
        }
    }
    if (snapshot_pool.size() < kPoolBuffers && pooled <= kPoolLimit) {
        bytes.clear();
        snapshot_pool.push_back(std::move(bytes));
        return;
    }
    if (!snapshot_pool.empty() && snapshot_pool[smallest].capacity() < capacity &&
        pooled - snapshot_pool[smallest].capacity() <= kPoolLimit) {
        bytes.clear();
        snapshot_pool[smallest] = std::move(bytes);
    }
}

// Returns the highest tick among pending readbacks that overlap the range, or 0 if there is none.
// With live_only, an overlap counts only if it is still partly in gpu_written and not wholly
// covered by cpu_written.
u64 BufferCache::PendingReadbackTick(u64 address, u64 size, bool live_only) const {
    u64 tick = 0;
    const u64 end = address + size;
    for (const PendingReadback& readback : pending_readbacks) {
        for (const auto& [piece, piece_size] : readback.pieces) {
            const u64 x = std::max(piece, address);
            const u64 y = std::min(piece + piece_size, end);
            if (x >= y) {
                continue;
            }
            if (live_only &&
                (!gpu_written.Overlaps(x, y - x) || readback.cpu_written.Contains(x, y))) {
                continue;
            }
            tick = std::max(tick, readback.tick);
            // One overlapping piece is enough, since all pieces of a readback share its tick.
            break;
        }
    }
    return tick;
}

u32 BufferCache::TakeLabelsInReadbacks() {
    // Reading and clearing are one atomic step, so a label counted at the same moment is not lost.
    return g_labels_in_readbacks.exchange(0);
}

std::vector<std::pair<u64, u64>> BufferCache::TakeGatheredPages() {
    return std::exchange(gathered_pages, {});
}

// Trims the write-tracking maps at most once every 2 s. It is called whenever an async readback
// has been queued.
void BufferCache::SweepTracking() {
    const s64 now = steady_now();
    if (now - last_sweep < kSweepPeriodNs) {
        return;
    }
    last_sweep = now;
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    timeline.Refresh();
    const u64 known = timeline.KnownTick();
    {
        std::unique_lock lock{gpu_ranges_mutex};
        std::erase_if(gpu_write_page_ticks, [&](const auto& entry) {
            const u64 page = entry.first;
            // The page number is shifted back to an address for the test. An entry goes only when
            // its write has completed and no GPU-written bytes remain in the page.
            return entry.second <= known &&
                   (page == (kLastPage >> 12) || !gpu_written.Overlaps(page << 12, kPage));
        });
    }
    const std::size_t swept = std::erase_if(page_writes, [&](const auto& entry) {
        // An entry is dropped only if all its writes are older than the latest readback issue and
        // have completed; one recent or unfinished write keeps the whole entry.
        return std::none_of(entry.second.begin(), entry.second.end(), [&](const PageWrite& write) {
            return write.tick >= readback_issue_tick || write.tick > known;
        });
    });
    g_swept_pages.fetch_add(static_cast<u32>(swept));
    CoolHotWindows();
}

} // namespace VideoCore
