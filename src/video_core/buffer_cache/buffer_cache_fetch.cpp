// CPU accesses of guest memory whose GPU data guest memory does not hold yet:
// the fetch decision tree, page fetches and the read watches of readbacks.

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_counters.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VideoCore {

// Brings GPU-written bytes back to guest memory when the CPU touches them. ReadMemory packs an
// access into a request and runs it through RunFetch, on the GPU command thread unless the caller
// is already there. A read lands the readback holding its bytes, passes beside it, or downloads. A
// write first settles overlapping readbacks, then tries a batch copy, a mapped read, a side-queue
// copy and a shared or lazy write before it falls back to FullDownload. These paths share
// pending_readbacks, gpu_written, lazy_pages and the memory tracker, which must stay in agreement.
struct BufferCache::FetchRequest {
    u64 addr;
    u64 size;
    bool is_write;
    // Set by FetchForWrite to the tick the faulting thread should wait for before it sends the
    // request again. Zero means the request is done.
    u64* defer_tick;
    // While true, a write whose GPU data is unfinished may be handed back through defer_tick, and
    // a side-queue copy is refused until that data is finished.
    bool* no_block;
};

namespace {

constexpr u64 kFetchPageSize = 4096;
constexpr u64 kDownloadWindow = 512 << 10;
constexpr u64 kLargePiece = 0x10000;
constexpr s64 kWatchExemptNs = 10'000'000'000LL;

u64 FetchSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// These switches are on by default, and a value that starts with 0 turns them off.
bool FetchSwitchOn(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || value[0] != '0';
}

// Unlike the other switches this one is off unless the value starts with 1. The static keeps both
// the choice and the log line to one evaluation.
bool FetchNoBlock() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FETCH_NO_BLOCK");
        const bool set = value != nullptr && value[0] == '1';
        if (set) {
            std::printf("GPU: write faults wait for unfinished GPU writes on the faulting thread, "
                        "not the GPU command thread (QUARN_FETCH_NO_BLOCK=1)\n");
            std::fflush(stdout);
        }
        return set;
    }();
    return on;
}

bool FetchBatchMapped() {
    static const bool on = [] {
        const bool set = FetchSwitchOn("QUARN_FETCH_BATCH_MAPPED");
        std::printf("GPU: write faults into GPU data in CPU-mappable arenas fetch their window's "
                    "finished pages in one copy%s\n",
                    set ? " (QUARN_FETCH_BATCH_MAPPED=0: one page)" : ": off");
        std::fflush(stdout);
        return set;
    }();
    return on;
}

u64 WriteBatchWindow() {
    static const u64 window = FetchBatchWindowBytes();
    return window;
}

// Same size as WriteBatchWindow, but the first call also logs the setting.
u64 CopyBatchWindow() {
    static const u64 window = [] {
        const u64 bytes = FetchBatchWindowBytes();
        if (bytes == 0) {
            std::printf("GPU: write faults fetch one page per fault (QUARN_FETCH_BATCH_KB=0)\n");
        } else {
            std::printf("GPU: write faults fetch the finished GPU pages of their %llu KiB window "
                        "in one copy (QUARN_FETCH_BATCH_KB=0: one page)\n",
                        static_cast<unsigned long long>(bytes >> 10));
        }
        std::fflush(stdout);
        return bytes;
    }();
    return window;
}

bool UrgentCopies() {
    static const bool on = FetchSwitchOn("QUARN_URGENT_COPIES");
    return on;
}

bool SharedWrites() {
    static const bool on = FetchSwitchOn("QUARN_SHARED_WRITES");
    return on;
}

bool WaitPageRead() {
    static const bool on = FetchSwitchOn("QUARN_WAIT_PAGE_READ");
    return on;
}

// The two ranges are given differently: the first as start and size, the second as start and end.
// Both are half-open, so 0x1000 with size 0x1000 does not overlap a range that starts at 0x2000.
bool Overlaps(u64 a, u64 a_size, u64 b, u64 b_end) {
    return a < b_end && b < a + a_size;
}

bool PieceOverlaps(const BufferCache::PendingReadback& readback, u64 begin, u64 end) {
    return std::any_of(readback.pieces.begin(), readback.pieces.end(), [&](const auto& piece) {
        return Overlaps(piece.first, piece.second, begin, end);
    });
}

} // namespace

// Always yields 0 or a power of two, which the callers need to align a page down to its window.
// Below 8 KiB a window could not hold a second page, so batching is off. A value of 300 gives 512
// KiB, and larger values stop at 1 MiB.
u64 FetchBatchWindowBytes() {
    const char* value = std::getenv("QUARN_FETCH_BATCH_KB");
    const u64 kib = value == nullptr ? 256 : std::strtoull(value, nullptr, 10);
    if (kib < 8) {
        return 0;
    }
    return std::bit_ceil(std::min<u64>(kib, 1024)) << 10;
}

u64 BufferCache::RangeTick() const {
    return scheduler.CurrentTick();
}

// Takes the later of the tick of the page's 1 MiB window and the tick of the page itself, or 0 if
// neither is recorded. The window tick may come from a write to another page, so the result can be
// later than this page's own last write. That costs some waiting but does not lose data.
u64 BufferCache::GpuWriteTick(u64 page) const {
    std::shared_lock lock{gpu_ranges_mutex};
    u64 tick = 0;
    if (const auto it = gpu_write_window_ticks.find(page >> 20);
        it != gpu_write_window_ticks.end()) {
        tick = it->second;
    }
    if (const auto it = gpu_write_page_ticks.find(page >> 12); it != gpu_write_page_ticks.end()) {
        tick = std::max(tick, it->second);
    }
    return tick;
}

// Works in blocks, not addresses, and needs the items sorted by begin without overlaps. The search
// finds the first backing that starts after the block, and the condition steps back to the one
// before it. With backings 0-4 and 8-10 (ends excluded), block 9 finds the second, while block 5
// steps back to the first, which ends too early, and gives null.
const BufferCache::Backing* BufferCache::BackingOf(u64 block) const {
    const auto& items = backings.items;
    auto it = std::upper_bound(items.begin(), items.end(), block,
                               [](u64 b, const Backing& x) { return b < x.begin; });
    if (it == items.begin() || (--it)->end <= block) {
        return nullptr;
    }
    return &*it;
}

bool BufferCache::PageHasGpuBytes(u64 page) const {
    return gpu_written.Overlaps(page, kFetchPageSize);
}

// Ranges can reach past the page, so each is clipped first. A range 0x0F00-0x1100 adds 0x100 bytes
// to page 0x1000.
u64 BufferCache::PageGpuBytes(u64 page) const {
    u64 bytes = 0;
    gpu_written.ForEachInRange(page, page + kFetchPageSize, [&](u64 lo, u64 hi) {
        bytes += std::min(hi, page + kFetchPageSize) - std::max(lo, page);
    });
    return bytes;
}

void BufferCache::CountReadMemory(u64 addr, bool is_write, bool inline_fetch) {
    static ReadMemoryStats stats;
    // The tracking belongs to the GPU command thread: a faulting thread asks
    // that thread for it.
    const auto tracking = [this, inline_fetch] {
        if (inline_fetch) {
            return DownloadTracking();
        }
        TrackingSizes sizes{};
        // sizes is filled by reference on the other thread, so this relies on the call returning
        // only after the command has run.
        liverpool->SendFaultCommand([this, &sizes] { sizes = DownloadTracking(); });
        return sizes;
    };
    if (const auto report = stats.Count(addr, is_write, steady_now(), tracking)) {
        PrintDiagnostics(*report);
    }
}

// The request points at defer_tick and no_block on this stack, so each send has to finish before
// the next step reads them. An inline fetch clears no_block and is therefore never deferred: it
// runs once and returns.
void BufferCache::ReadMemory(u64 addr, u64 size, bool is_write, bool gpu_side) {
    u64 defer_tick = 0;
    const bool inline_fetch = gpu_side || liverpool == nullptr;
    if (FaultStatsSwitch()) {
        CountReadMemory(addr, is_write, inline_fetch);
    }
    bool no_block = FetchNoBlock() && !inline_fetch && is_write;
    FetchRequest request{addr, size, is_write, &defer_tick, &no_block};
    if (inline_fetch) {
        RunFetch(request);
        return;
    }
    const u64 start = FetchSteadyNs();
    const auto send = [&] { liverpool->SendFaultCommand([this, &request] { RunFetch(request); }); };
    send();
    // Each round waits for the GPU here on the faulting thread, which leaves the GPU command
    // thread free for other work, and then sends the request again. Newer GPU writes can move the
    // tick on, so the first two retries may be deferred again, but the third has no_block off and
    // must finish.
    for (u32 attempt = 1; defer_tick != 0; ++attempt) {
        const u64 tick = defer_tick;
        // Cleared before the resend because the fetch only ever sets it. A stale value would keep
        // the loop going after a successful fetch.
        defer_tick = 0;
        scheduler.GetMasterSemaphore()->Wait(tick);
        no_block = attempt < 3;
        g_fetch_deferrals.fetch_add(1, std::memory_order_relaxed);
        send();
    }
    if (!is_write) {
        g_read_queue_us.fetch_add((FetchSteadyNs() - start) / 1000, std::memory_order_relaxed);
    }
}

void BufferCache::RunFetch(FetchRequest& request) {
    if (request.is_write) {
        FetchForWrite(request);
    } else {
        FetchForRead(request.addr, request.size);
    }
}

// Looks first for submitted readbacks on the pages of the read. If one holds the very bytes, it
// lands. If they only share a page, the read goes on without waiting. With no such readback, or
// one whose commands are not submitted yet, the data comes through FullDownload.
void BufferCache::FetchForRead(u64 addr, u64 size) {
    const u64 pages_begin = addr & ~(kFetchPageSize - 1);
    // Widens the read to whole pages, since protection works per page. A read of 8 bytes at 0x1FFC
    // covers 0x1000 to 0x3000.
    const u64 pages_end = (addr + size + kFetchPageSize - 1) & ~(kFetchPageSize - 1);
    if (FaultStatsEnabled() && gpu_written.Overlaps(addr, size)) {
        NoteGpuByteRead(addr);
    }
    u64 tick = 0;
    for (const PendingReadback& readback : pending_readbacks) {
        if (PieceOverlaps(readback, pages_begin, pages_end)) {
            tick = std::max(tick, readback.tick);
        }
    }
    // Only submitted work can be waited for, so a tick at or past the current one is left to the
    // download below.
    if (tick != 0 && tick < scheduler.CurrentTick()) {
        g_readback_read_waits.fetch_add(1, std::memory_order_relaxed);
        // The read's piece: the last one overlapping its bytes.
        const std::pair<u64, u64>* read_piece = nullptr;
        for (const PendingReadback& readback : pending_readbacks) {
            for (const auto& piece : readback.pieces) {
                if (Overlaps(piece.first, piece.second, addr, addr + size)) {
                    read_piece = &piece;
                }
            }
        }
        if (read_piece != nullptr) {
            g_read_on_gpu_bytes.fetch_add(1, std::memory_order_relaxed);
            // Noted before the landing, because read_piece points into a pending readback that
            // CompleteReadbacks may remove.
            NoteReadPiece(read_piece->first, read_piece->second);
            const u64 start = FetchSteadyNs();
            CompleteReadbacks(true, tick);
            g_read_wait_us.fetch_add((FetchSteadyNs() - start) / 1000, std::memory_order_relaxed);
            // In mode 1 the landed readback is enough for the read. Other modes go on to the full
            // download.
            if (EmulatorSettingsImpl::GetReadbacksMode() == 1) {
                return;
            }
        } else {
            // The read lies beside the readback's bytes: it goes on while the
            // readback is in flight, and new readbacks leave the pages readable.
            g_read_same_page.fetch_add(1, std::memory_order_relaxed);
            const s64 until = steady_now() + kWatchExemptNs;
            for (u64 page = pages_begin; page < pages_end; page += kFetchPageSize) {
                watch_exempt[page >> 12] = until;
                // Lifts the protection that readbacks in flight already hold on this page. The
                // exemption set above is for later ones.
                UnwatchPage(page);
                if (gathered_pages.size() < kMaxGatheredPages) {
                    gathered_pages.emplace_back(page, kFetchPageSize);
                }
            }
            return;
        }
    }
    FullDownload(addr, size, false);
}

// Before a CPU write into GPU data: large readback pieces under the write
// yield its pages to the CPU, readbacks still holding written GPU bytes land,
// and so does every finished one.
void BufferCache::SettleReadbacksForWrite(u64 addr, u64 size) {
    // The overlap tests use the exact bytes written, but a yield gives up whole pages, because the
    // CPU can write anywhere on a page once it is unprotected.
    const u64 end = addr + size;
    const u64 page = addr & ~(kFetchPageSize - 1);
    const u64 pages_end = (end + kFetchPageSize - 1) & ~(kFetchPageSize - 1);
    for (PendingReadback& readback : pending_readbacks) {
        for (const auto& [piece, piece_size] : readback.pieces) {
            if (!Overlaps(piece, piece_size, addr, end)) {
                continue;
            }
            if (readback.at_eop) {
                g_readback_yields.fetch_add(1, std::memory_order_relaxed);
            }
            // A large piece yields the written pages to the CPU: its landing
            // leaves them alone, so the write need not wait for it.
            if (piece_size > kLargePiece) {
                // Clips the pages to the piece. For a piece at 0x10000 of size 0x20000 and a
                // 4-byte write at 0x12010, the range 0x12000-0x13000 is yielded and the rest of
                // the piece still lands.
                const u64 lo = std::max(piece, page);
                const u64 hi = std::min(piece + piece_size, pages_end);
                readback.cpu_written.Add(lo, hi);
                // The yielded range stops counting as GPU-written, so the check in FetchForWrite
                // no longer finds these bytes on the page.
                GpuRangesSubtract(lo, hi - lo);
                g_readback_yields.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    // Runs after the yields, so that what was just given up to the CPU is already out of the
    // GPU-written set.
    if (const u64 tick = PendingReadbackTick(addr, size, true); tick != 0) {
        static std::atomic<u32> logged{0};
        g_readback_waits.fetch_add(1, std::memory_order_relaxed);
        // Limits the log to the first 24 waits, though one wait can print several pieces.
        if (logged.fetch_add(1) < 24) {
            for (const PendingReadback& readback : pending_readbacks) {
                for (const auto& [piece, piece_size] : readback.pieces) {
                    if (Overlaps(piece, piece_size, addr, end)) {
                        std::printf("Readback wait: CPU write %#llx+%llu into piece %#llx+%llu "
                                    "(tick %llu, now %llu)\n",
                                    static_cast<unsigned long long>(addr),
                                    static_cast<unsigned long long>(size),
                                    static_cast<unsigned long long>(piece),
                                    static_cast<unsigned long long>(piece_size),
                                    static_cast<unsigned long long>(readback.tick),
                                    static_cast<unsigned long long>(scheduler.CurrentTick()));
                    }
                }
            }
            std::fflush(stdout);
        }
        CompleteReadbacks(true, tick);
    }
    CompleteReadbacks(false, ~0ULL);
}

// Tries the ways to make a write possible from cheap to expensive and stops at the first that
// works. The range must end up marked as CPU-modified on success, but only after the GPU bytes of
// the page are in guest memory or are kept track of for a later landing.
void BufferCache::FetchForWrite(FetchRequest& request) {
    const u64 addr = request.addr;
    const u64 size = request.size;
    const u64 end = addr + size;
    const u64 page = addr & ~(kFetchPageSize - 1);
    // Stamped on every attempt, whatever its outcome, so IsCpuWriteHot sees the window from the
    // first write fetch on.
    StampHotWindow(addr);
    if (FaultStatsSwitch()) {
        NoteWriteFault(gpu_written.Overlaps(addr, size), PageGpuBytes(page));
    }
    // Must come before the tests below: it can land or yield the GPU bytes of this page, and often
    // nothing is left to fetch.
    SettleReadbacksForWrite(addr, size);
    // With no GPU bytes left, the whole page drops its GPU mark, while only the written range
    // becomes CPU-modified.
    if (!PageHasGpuBytes(page)) {
        lazy_pages.erase(page);
        memory_tracker->UnmarkRegionAsGpuModified(page, kFetchPageSize);
        memory_tracker->MarkRegionAsCpuModified(addr, size);
        return;
    }
    if (BatchFetch(page, addr, size)) {
        return;
    }
    const bool side_queue = static_cast<bool>(instance.GetSideQueue());
    // Hands the wait back to ReadMemory if the GPU has not reached the page's tick even after a
    // refresh. Nothing has been marked for the write at this point, so the request can run again
    // from the top.
    if (*request.no_block && side_queue && UrgentCopies()) {
        const u64 tick = FetchableWindowTick(page, false);
        Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
        if (tick != 0 && timeline.KnownTick() < tick) {
            timeline.Refresh();
        }
        if (tick != 0 && timeline.KnownTick() < tick) {
            *request.defer_tick = tick;
            return;
        }
    }
    // The mapped read goes first because it needs no GPU submission. Under no_block the copy also
    // refuses unfinished data.
    if (ReadFinishedGpuPage(page) || CopyFinishedGpuPage(page, *request.no_block)) {
        memory_tracker->MarkRegionAsCpuModified(addr, size);
        return;
    }
    // Both let the write go ahead while GPU bytes of the page are still outstanding.
    if (ShareWrite(page, addr, size) || TryLazyWrite(addr, size)) {
        return;
    }
    // For devices without a side queue but with mapped arenas: wait for this page alone and read
    // it, which is less than a download of the whole window. The write must lie inside the page,
    // since the read covers no other.
    if (WaitPageRead() && arenas_host_visible && !side_queue && end <= page + kFetchPageSize) {
        if (const u64 tick = FetchableWindowTick(page, false); tick != 0) {
            scheduler.GetMasterSemaphore()->Wait(tick);
            if (ReadFinishedGpuPage(page)) {
                g_waited_page_reads.fetch_add(1, std::memory_order_relaxed);
                memory_tracker->MarkRegionAsCpuModified(addr, size);
                return;
            }
        }
    }
    FullDownload(addr, size, true);
}

// Fetches the page with its neighbours only if the GPU has finished all of them. Returns false
// without waiting when there is no neighbour or the newest one is unfinished, so that the
// single-page ways get their turn.
bool BufferCache::BatchFetch(u64 page, u64 addr, u64 size) {
    const u64 window = WriteBatchWindow();
    if (!FetchBatchMapped() || window == 0 || !arenas_host_visible || !instance.GetSideQueue()) {
        return false;
    }
    const u64 first_tick = FetchableWindowTick(page, false);
    if (first_tick == 0) {
        return false;
    }
    u64 max_tick = first_tick;
    bool neighbour = false;
    const u64 base = page - page % window;
    for (u64 p = base; p < base + window; p += kFetchPageSize) {
        // Pages the CPU has modified since are left out, because copying GPU bytes over them would
        // undo those writes.
        if (p == page || !PageHasGpuBytes(p) ||
            !memory_tracker->IsRegionGpuModified(p, kFetchPageSize) ||
            memory_tracker->IsRegionCpuModified(p, kFetchPageSize)) {
            continue;
        }
        if (const u64 tick = FetchableWindowTick(p, false); tick != 0) {
            max_tick = std::max(max_tick, tick);
            neighbour = true;
        }
    }
    if (!neighbour) {
        return false;
    }
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    if (timeline.KnownTick() < max_tick) {
        timeline.Refresh();
    }
    // Every candidate is known to be finished here, so the copy is told not to check again. It
    // gathers the window's pages itself.
    if (timeline.KnownTick() < max_tick || !CopyFinishedGpuPage(page, false)) {
        return false;
    }
    memory_tracker->MarkRegionAsCpuModified(addr, size);
    return true;
}

// Lets a write proceed on a page whose GPU bytes it does not touch, without waiting for them. It
// gives up if the write overlaps a GPU byte, as the landing could then not tell which side should
// win.
bool BufferCache::ShareWrite(u64 page, u64 addr, u64 size) {
    if (!SharedWrites() || gpu_written.Overlaps(addr, size)) {
        return false;
    }
    // Fetches the bytes the GPU has already settled, so that those left on the page may all be in
    // flight.
    if (!GpuBytesInFlight(page)) {
        FetchOldGpuBytes(page);
    }
    // Checked again because the fetch can fail, or can take the last GPU bytes of the page and
    // leave nothing to share.
    if (!GpuBytesInFlight(page) || !PageHasGpuBytes(page)) {
        return false;
    }
    // Every GPU byte left on the page is still being written: the write goes
    // ahead, and the landing keeps what the CPU changed since this snapshot.
    SnapshotLazyPages(page, kFetchPageSize);
    // Depends on the snapshot just taken, which has to have created the entry that is dereferenced
    // here.
    lazy_pages[page]->shared = true;
    NoteReadbackKind(page, kFetchPageSize, kReadbackShared);
    memory_tracker->MarkRegionAsCpuModified(addr, size);
    shared_page_writes.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The last resort for both reads and writes: downloads an aligned 512 KiB window rather than one
// page, so nearby accesses need no download of their own.
void BufferCache::FullDownload(u64 addr, u64 size, bool is_write) {
    // Treats size 0 as one byte, so last does not fall below addr.
    const u64 last = addr + std::max<u64>(size, 1) - 1;
    Buffer* const arena = GetArena(addr >> block_shift, last >> block_shift);
    const u64 page = addr & ~(kFetchPageSize - 1);
    const bool pending = std::any_of(pending_readbacks.begin(), pending_readbacks.end(),
                                     [&](const PendingReadback& readback) {
                                         return PieceOverlaps(readback, page, page + kFetchPageSize);
                                     });
    const u64 write_tick = GpuWriteTick(page);
    // Records why the cheaper ways did not apply, and does so before the download changes the
    // state it describes.
    NoteFullDownload({.write = is_write,
                      .on_gpu = gpu_written.Overlaps(addr, size),
                      .lazy = lazy_pages.contains(page),
                      .pending = pending,
                      .inflight = GpuBytesInFlight(page),
                      .open = write_tick != 0 && write_tick >= scheduler.CurrentTick()});
    // For 0x1000 bytes at 0x12345000 the window is 0x12300000-0x12380000. It is cut to the arena
    // at both ends, and an access that runs past the window's end extends it.
    const u64 lo = std::max(addr & ~(kDownloadWindow - 1), arena->cpu_addr);
    const u64 hi = std::min(arena->cpu_addr + arena->SizeBytes(),
                            std::max(addr + size, lo + kDownloadWindow));
    DownloadMemory(arena, lo, hi - lo);
    if (is_write) {
        memory_tracker->MarkRegionAsCpuModified(addr, size);
    }
}

// Returns the tick that must finish before the page's GPU bytes can be copied out, or 0 if the
// page cannot be fetched directly. A result other than 0 is below the current tick, so waiting for
// it is possible. Callers that only probe pass false, which keeps the refusal counters to actual
// fetch attempts.
u64 BufferCache::FetchableWindowTick(u64 page, bool count_refusal) {
    const auto refuse = [count_refusal](FetchRefusal reason) {
        if (count_refusal) {
            g_fetch_refused[static_cast<u32>(reason)].fetch_add(1, std::memory_order_relaxed);
        }
        return u64{0};
    };
    if (lazy_pages.contains(page)) {
        return refuse(kRefusedLazyPage);
    }
    // A pending readback already carries bytes of this page and will land them itself, so a second
    // copy is refused.
    for (const PendingReadback& readback : pending_readbacks) {
        if (PieceOverlaps(readback, page, page + kFetchPageSize)) {
            return refuse(kRefusedPendingReadback);
        }
    }
    const u64 tick = GpuWriteTick(page);
    if (tick == 0) {
        return refuse(kRefusedNoWriteTick);
    }
    // The last write is in a command buffer that is still open. Waiting for it here would not end,
    // since nothing submits it meanwhile.
    if (tick >= scheduler.CurrentTick()) {
        return refuse(kRefusedOpenCommandBuffer);
    }
    return tick;
}

// Call only after the page's GPU bytes have reached guest memory. It drops the byte ranges, the
// tracker's mark and the write records together, and after that nothing would fetch those bytes
// again.
void BufferCache::FinishPageFetch(u64 page) {
    GpuRangesSubtract(page, kFetchPageSize);
    memory_tracker->UnmarkRegionAsGpuModified(page, kFetchPageSize);
    page_writes.erase(page);
    g_direct_page_reads.fetch_add(1, std::memory_order_relaxed);
}

// Expects bytes to hold the pieces packed back to back in the same order. On success no tracking
// changes, and the caller drops the ranges. On failure the pieces that were taken have already
// left the GPU-written set, so the caller must not finish the page.
bool BufferCache::WritePiecesToGuest(std::span<const std::pair<u64, u64>> pieces,
                                     const u8* bytes) {
    // Fetches run from fault handling: guest addresses may be protected or
    // unmapped, so only the host's backing view is written. Bytes it refuses
    // stay GPU-written; those it took leave the GPU-written set, so that a
    // later download cannot overwrite what the CPU writes next.
    std::vector<std::pair<u64, u64>> written;
    bool refused = false;
    for (const auto& [address, size] : pieces) {
        if (memory->TryWriteBacking(reinterpret_cast<void*>(address), bytes, size)) {
            written.emplace_back(address, size);
        } else {
            refused = true;
            LOG_ERROR("Render", "Could not write {:#x} bytes of GPU data to guest memory at {:#x} "
                                "while fetching them for the CPU; they stay GPU-written",
                      size, address);
        }
        // Advances past a refused piece too, or the next ones would read the wrong source bytes.
        bytes += size;
    }
    if (!refused) {
        return true;
    }
    for (const auto& [address, size] : written) {
        GpuRangesSubtract(address, size);
    }
    return false;
}

// Copies the page's GPU bytes straight from mapped arena memory, without waiting and without GPU
// work. Returns false if the arenas are not mapped, the page is not fetchable or the GPU has not
// finished writing it.
bool BufferCache::ReadFinishedGpuPage(u64 page) {
    if (!arenas_host_visible) {
        return false;
    }
    const u64 tick = FetchableWindowTick(page, true);
    if (tick == 0) {
        return false;
    }
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    if (timeline.KnownTick() < tick) {
        timeline.Refresh();
        if (timeline.KnownTick() < tick) {
            return false;
        }
    }
    std::vector<std::pair<u64, u64>> pieces;
    // Gathers everything before guest memory is touched, so a missing backing found halfway leaves
    // the guest unchanged. One page is enough, since the ranges are clipped to it.
    std::array<u8, kFetchPageSize> bounce;
    u64 used = 0;
    bool resident = true;
    gpu_written.ForEachInRange(page, page + kFetchPageSize, [&](u64 lo, u64 hi) {
        u64 cursor = std::max(lo, page);
        const u64 stop = std::min(hi, page + kFetchPageSize);
        while (resident && cursor < stop) {
            const Backing* const backing = BackingOf(cursor >> block_shift);
            if (backing == nullptr || backing->mapped == nullptr) {
                // Returning ends only this range's callback, so the flag is needed to stop the
                // later ranges as well and to fail the read.
                resident = false;
                return;
            }
            // Stops at the end of the backing, because the next block may be mapped elsewhere. The
            // loop then looks up the next backing from there.
            const u64 piece_end = std::min(stop, backing->end << block_shift);
            const u8* source =
                backing->mapped + backing->offset + (cursor - (backing->begin << block_shift));
            std::memcpy(bounce.data() + used, source, piece_end - cursor);
            // Joins bytes that continue the last piece, as happens across two backings. Ranges
            // 0x1000-0x1100 and 0x1800-0x1900 stay two pieces, packed into the first 0x200 bytes
            // of the buffer.
            if (!pieces.empty() && pieces.back().first + pieces.back().second == cursor) {
                pieces.back().second += piece_end - cursor;
            } else {
                pieces.emplace_back(cursor, piece_end - cursor);
            }
            used += piece_end - cursor;
            cursor = piece_end;
        }
    });
    if (!resident || pieces.empty() || !WritePiecesToGuest(pieces, bounce.data())) {
        return false;
    }
    FinishPageFetch(page);
    return true;
}

// Pages must be in ascending order, because SideQueueFetch takes the first and last piece as the
// bounds for its arena. The pages are finished only after all their bytes have arrived.
bool BufferCache::FetchPages(std::span<const u64> pages, u64 tick) {
    std::vector<std::pair<u64, u64>> pieces;
    for (const u64 page : pages) {
        gpu_written.ForEachInRange(page, page + kFetchPageSize, [&](u64 lo, u64 hi) {
            const u64 from = std::max(lo, page);
            pieces.emplace_back(from, std::min(hi, page + kFetchPageSize) - from);
        });
    }
    if (!SideQueueFetch(pieces, tick)) {
        return false;
    }
    for (const u64 page : pages) {
        FinishPageFetch(page);
    }
    return true;
}

// Copies the page over the side queue, together with the other fetchable pages of its window. With
// must_be_finished it refuses unfinished data. Without it the copy waits on the GPU for the
// writes, and the calling thread waits for the copy.
bool BufferCache::CopyFinishedGpuPage(u64 page, bool must_be_finished) {
    if (!UrgentCopies() || !instance.GetSideQueue()) {
        return false;
    }
    const u64 tick = FetchableWindowTick(page, true);
    if (tick == 0) {
        return false;
    }
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    if (must_be_finished && timeline.KnownTick() < tick) {
        timeline.Refresh();
        if (timeline.KnownTick() < tick) {
            return false;
        }
    }
    std::vector<u64> pages{page};
    u64 max_tick = tick;
    if (const u64 window = CopyBatchWindow(); window != 0) {
        const u64 base = page - page % window;
        for (u64 p = base; p < base + window; p += kFetchPageSize) {
            if (p == page || !PageHasGpuBytes(p) ||
                !memory_tracker->IsRegionGpuModified(p, kFetchPageSize) ||
                memory_tracker->IsRegionCpuModified(p, kFetchPageSize)) {
                continue;
            }
            const u64 page_tick = FetchableWindowTick(p, false);
            // An unsuitable neighbour is skipped and does not fail the fetch, since only the
            // faulting page is required.
            if (page_tick == 0 || (must_be_finished && timeline.KnownTick() < page_tick)) {
                continue;
            }
            pages.push_back(p);
            max_tick = std::max(max_tick, page_tick);
        }
        // The faulting page was put in first, so sorting restores the ascending order FetchPages
        // needs.
        std::sort(pages.begin(), pages.end());
    }
    if (pages.size() >= 2) {
        return FetchPages(pages, max_tick);
    }
    return FetchPages(pages, tick);
}

// Fetches the GPU bytes of a page that are already settled and leaves those in flight to their
// readbacks. The page keeps its GPU mark in the tracker, because other bytes on it may still be
// outstanding.
bool BufferCache::FetchOldGpuBytes(u64 page) {
    if (!UrgentCopies() || !instance.GetSideQueue() || lazy_pages.contains(page)) {
        return false;
    }
    Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
    timeline.Refresh();
    const u64 completed = timeline.KnownTick();
    {
        std::shared_lock lock{gpu_ranges_mutex};
        // A window tick does not tell which bytes were written. While it is unfinished, no byte of
        // the page can be called settled.
        if (const auto it = gpu_write_window_ticks.find(page >> 20);
            it != gpu_write_window_ticks.end() && it->second > completed) {
            return false;
        }
    }
    // One flag per byte of the page, indexed by the offset from its start.
    std::array<bool, kFetchPageSize> in_flight{};
    const auto mark = [&](u64 begin, u64 end) {
        std::fill(in_flight.begin() + begin, in_flight.begin() + end, true);
    };
    if (const auto it = page_writes.find(page); it != page_writes.end()) {
        for (const PageWrite& write : it->second) {
            // A write counts as in flight if the GPU has not completed it or if its tick is at or
            // past readback_issue_tick.
            if (write.tick >= readback_issue_tick || write.tick > completed) {
                mark(write.begin, write.end);
            }
        }
    }
    for (const PendingReadback& readback : pending_readbacks) {
        for (const auto& [piece, piece_size] : readback.pieces) {
            const u64 lo = std::max(piece, page);
            const u64 hi = std::min(piece + piece_size, page + kFetchPageSize);
            if (lo < hi) {
                mark(lo - page, hi - page);
            }
        }
    }
    std::vector<std::pair<u64, u64>> pieces;
    gpu_written.ForEachInRange(page, page + kFetchPageSize, [&](u64 lo, u64 hi) {
        // Builds runs from the unmarked bytes. If offsets 0x00-0x100 are GPU-written and 0x40-0x80
        // are in flight, the pieces are 0x40 bytes at offset 0 and 0x80 bytes at offset 0x80.
        for (u64 b = std::max(lo, page); b < std::min(hi, page + kFetchPageSize); ++b) {
            if (in_flight[b - page]) {
                continue;
            }
            if (!pieces.empty() && pieces.back().first + pieces.back().second == b) {
                ++pieces.back().second;
            } else {
                pieces.emplace_back(b, 1);
            }
        }
    });
    // The tick passed on has already been reached, so the copy does not have to wait for the main
    // queue.
    if (pieces.empty() || !SideQueueFetch(pieces, completed)) {
        return false;
    }
    for (const auto& [address, size] : pieces) {
        GpuRangesSubtract(address, size);
    }
    g_old_byte_fetches.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Copies the pieces from their arena to staging memory on the side queue, blocks until that is
// done and writes them to the guest. Pieces must be ascending and lie in one arena. It leaves the
// tracking of fetched bytes to the caller, apart from a partly refused write.
bool BufferCache::SideQueueFetch(std::span<const std::pair<u64, u64>> pieces, u64 wait_tick) {
    const vk::Queue queue = instance.GetSideQueue();
    if (!queue || !UrgentCopies() || pieces.empty() || wait_tick == 0) {
        return false;
    }
    const u64 first = pieces.front().first;
    const u64 last = pieces.back().first + pieces.back().second - 1;
    Buffer* const arena = GetArena(first >> block_shift, last >> block_shift);
    if (arena == nullptr) {
        return false;
    }
    // Every block under the pieces must have a backing, or the copy would read arena memory that
    // nothing is bound to. Jumping to the backing's end checks a long run in one step.
    for (const auto& [address, size] : pieces) {
        for (u64 block = address >> block_shift; block <= (address + size - 1) >> block_shift;) {
            const Backing* const backing = BackingOf(block);
            if (backing == nullptr) {
                return false;
            }
            block = backing->end;
        }
    }
    const vk::Device device = instance.GetDevice();
    // Created on first use and then kept. One command buffer is enough, because each successful
    // submission is waited for before the function returns, so it is idle when the next call
    // resets it.
    if (!side_command_pool) {
        side_command_pool = Vulkan::Check(device.createCommandPoolUnique(
            {.flags = vk::CommandPoolCreateFlagBits::eTransient |
                      vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
             .queueFamilyIndex = instance.GetQueueFamilyIndex()}));
        side_command_buffer = std::move(Vulkan::Check(device.allocateCommandBuffersUnique(
            {.commandPool = *side_command_pool,
             .level = vk::CommandBufferLevel::ePrimary,
             .commandBufferCount = 1}))[0]);
        const vk::SemaphoreTypeCreateInfo timeline_info{
            .semaphoreType = vk::SemaphoreType::eTimeline, .initialValue = 0};
        side_semaphore = Vulkan::Check(device.createSemaphoreUnique({.pNext = &timeline_info}));
    }
    u64 total = 0;
    for (const auto& piece : pieces) {
        total += piece.second;
    }
    const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostCached);
    std::vector<vk::BufferCopy> copies;
    u64 running = 0;
    for (const auto& [address, size] : pieces) {
        // Source offsets count from the arena's start, while the pieces are packed in staging.
        // Sizes 0x100 and 0x40 go to relative offsets 0 and 0x100, the layout WritePiecesToGuest
        // expects.
        copies.push_back({address - arena->cpu_addr, staging.offset + running, size});
        running += size;
    }
    const vk::CommandBuffer cmdbuf = *side_command_buffer;
    Vulkan::Check(cmdbuf.reset());
    Vulkan::Check(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    cmdbuf.copyBuffer(arena->Handle(), AsBuffer(staging.buffer)->Handle(), copies);
    // Makes the copied bytes available to host reads; waiting on the semaphore alone does not do
    // that.
    const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
                                     .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                     .dstAccessMask = vk::AccessFlagBits2::eHostRead};
    cmdbuf.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    Vulkan::Check(cmdbuf.end());
    // Holds the copy back on the GPU until the main queue has reached wait_tick, so it reads the
    // finished writes.
    const vk::SemaphoreSubmitInfo wait{.semaphore = scheduler.GetMasterSemaphore()->Handle(),
                                       .value = wait_tick,
                                       .stageMask = vk::PipelineStageFlagBits2::eAllCommands};
    const vk::SemaphoreSubmitInfo signal{.semaphore = *side_semaphore,
                                         .value = side_value + 1,
                                         .stageMask = vk::PipelineStageFlagBits2::eAllCommands};
    const vk::CommandBufferSubmitInfo command{.commandBuffer = cmdbuf};
    const vk::SubmitInfo2 submit{.waitSemaphoreInfoCount = 1,
                                 .pWaitSemaphoreInfos = &wait,
                                 .commandBufferInfoCount = 1,
                                 .pCommandBufferInfos = &command,
                                 .signalSemaphoreInfoCount = 1,
                                 .pSignalSemaphoreInfos = &signal};
    if (queue.submit2(1, &submit, vk::Fence{}) != vk::Result::eSuccess) {
        return false;
    }
    // Raised only after a successful submit. Otherwise the wait below would be for a value that
    // nothing signals.
    ++side_value;
    const vk::Semaphore semaphore = *side_semaphore;
    const vk::SemaphoreWaitInfo wait_info{.semaphoreCount = 1, .pSemaphores = &semaphore,
                                          .pValues = &side_value};
    Vulkan::Check(device.waitSemaphores(wait_info, ~0ULL));
    // Cached host memory may not be coherent, so stale cache lines have to go before the CPU reads
    // the result.
    AsBuffer(staging.buffer)->Invalidate(staging.offset, total);
    return WritePiecesToGuest(pieces, staging.mapped);
}

// Newest tick among the readbacks whose applied watch covers the page, or 0 if there is none.
// Watches not applied yet are skipped, since they do not protect the page.
u64 BufferCache::WatchingTick(u64 page) const {
    u64 tick = 0;
    for (const PendingReadback& readback : pending_readbacks) {
        if (!readback.watch_applied) {
            continue;
        }
        for (const auto& [run, run_size] : readback.watched) {
            if (run <= page && page < run + run_size) {
                tick = std::max(tick, readback.tick);
                break;
            }
        }
    }
    return tick;
}

// Waits up to the newest watching readback, which lands the older ones on the page with it. If
// none watches the page but it is still protected, that is logged up to four times.
void BufferCache::LandReadbacksWatching(u64 page) {
    if (const u64 tick = WatchingTick(page); tick != 0) {
        CompleteReadbacks(true, tick);
        return;
    }
    static std::atomic<u32> logged{0};
    if (page_manager.IsReadWatched(page) && logged.fetch_add(1) < 4) {
        std::printf("Readback watch: page %#llx is read-protected, but no pending buffer readback "
                    "watches it\n",
                    static_cast<unsigned long long>(page));
        std::fflush(stdout);
    }
}

// Takes one page out of the watched runs of each pending readback, which otherwise stay as they
// are. It assumes the runs of one readback do not overlap, as it looks for a single match in each.
void BufferCache::UnwatchPage(u64 page) {
    for (PendingReadback& readback : pending_readbacks) {
        auto& runs = readback.watched;
        const auto it = std::find_if(runs.begin(), runs.end(), [page](const auto& run) {
            return run.first <= page && page < run.first + run.second;
        });
        if (it == runs.end()) {
            continue;
        }
        // Each readback that applied its watch gives back its own, so a page held by two of them
        // is released twice.
        if (readback.watch_applied) {
            page_manager.UpdatePageWatchers<false, true>(page, kFetchPageSize);
        }
        // Both ends are saved first because the run is changed in place below.
        const u64 begin = it->first;
        const u64 end = it->first + it->second;
        if (begin < page) {
            // Cuts the run short before the insert, which can invalidate the iterator. Taking page
            // 0x2000 out of the run 0x1000-0x5000 leaves 0x1000-0x2000 and adds 0x3000-0x5000.
            it->second = page - begin;
            if (end > page + kFetchPageSize) {
                runs.insert(it + 1, {page + kFetchPageSize, end - page - kFetchPageSize});
            }
        } else if (end == page + kFetchPageSize) {
            // The run was this page alone. If the page is only the first of a longer run, the run
            // is moved up by one page instead.
            runs.erase(it);
        } else {
            *it = {page + kFetchPageSize, end - page - kFetchPageSize};
        }
    }
}

} // namespace VideoCore
