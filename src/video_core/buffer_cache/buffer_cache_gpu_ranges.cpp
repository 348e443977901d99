// GPU-written ranges, host writes into guest memory, and downloads.

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/emulator_settings.h"
#include "common/log.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

// Tracks which guest bytes the GPU has written and settles, byte by byte, whether guest memory or
// the GPU buffer holds the value to keep. GPU writes enter gpu_written, and host writes either
// take their bytes out of it or, beside GPU bytes on the same page, first snapshot those bytes in
// lazy_pages. A download copies the ranges to staging memory, waits for the GPU, and uses the
// snapshots to avoid overwriting bytes the CPU changed meanwhile. gpu_written changes under
// gpu_ranges_mutex, and the page marks in memory_tracker are updated separately, so both must be
// kept in step.
std::atomic<u32> g_lazy_writes{0};
// Counts recorded bytes inside kept spans, so with 64-byte lines it also includes recorded bytes
// the CPU did not change.
std::atomic<u32> g_lazy_cpu_wins{0};
std::atomic<u32> g_guard_lazy_lines{0};
std::atomic<u64> g_guard_bytes{0};
std::atomic<u32> g_guard_logged{0};
// Counts calls to NoteCpuWrite that touch a piece of a pending readback, once per call however
// many readbacks are hit.
std::atomic<u32> g_labels_in_readbacks{0};

namespace {

constexpr u64 kRangePageSize = 4096;
// Granules are 64 KiB, so this last index ends at 1 TiB (1 << 40), the same bound
// IsRangeGpuWrittenShared tests before it relies on the granule bits.
constexpr u64 kLastGranule = 0xFFFFFF;
constexpr u64 kWriteThroughLimit = 65536;
constexpr u64 kRangeTrackerRegion = MemoryTracker::kRegionSize;

// The variable is read once, on the first call. Unset, or any value not starting with '0', leaves
// the memo on.
bool RangeMemoOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_GPU_RANGE_CACHE");
        return value == nullptr || value[0] != '0';
    }();
    return on;
}

// The span of a pending readback's pieces.
std::pair<u64, u64> WindowOf(const BufferCache::PendingReadback& readback) {
    // Starting from the extremes makes the first piece set both bounds. With no pieces the result
    // stays inverted, lo above hi.
    u64 lo = ~0ULL;
    u64 hi = 0;
    for (const auto& [address, size] : readback.pieces) {
        lo = std::min(lo, address);
        hi = std::max(hi, address + size);
    }
    return {lo, hi};
}

} // namespace

bool ReadbackGuardEnabled() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_READBACK_GUARD");
        if (value != nullptr && value[0] == '0') {
            std::printf("Readback guard: off (QUARN_READBACK_GUARD=0)\n");
            std::fflush(stdout);
            return false;
        }
        return true;
    }();
    return on;
}

// Needs both the variable starting with '1' and readbacks mode 1. The answer is fixed at the first
// call, so a later change of the setting has no effect.
bool LazyWritesEnabled() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_LAZY_WRITES");
        return value != nullptr && value[0] == '1' &&
               EmulatorSettingsImpl::GetReadbacksMode() == 1;
    }();
    return on;
}

// Takes no lock, so it must not run at the same time as a change to gpu_written;
// IsRangeGpuWrittenShared is the locking form.
bool BufferCache::IsRangeGpuWritten(u64 addr, u64 size) const {
    return gpu_written.Overlaps(addr, size);
}

bool BufferCache::IsRangeGpuWrittenShared(u64 addr, u64 size) const {
    if (size == 0) {
        return false;
    }
    const u64 last = addr + size - 1;
    // The first test rejects ranges that wrap past the top of the address space, the second those
    // beyond the granule bits. Both go straight to the exact lookup under the lock.
    if (last >= addr && last < (1ULL << 40)) {
        bool any = false;
        for (u64 g = addr >> 16; g <= last >> 16 && !any; ++g) {
            // Address 0x12345678 is in granule 0x1234, which is bit 0x34 of word 0x48.
            // GpuRangesSubtract leaves these bits set, so a set bit means only "perhaps", while a
            // clear one answers without taking the lock.
            any = ((gpu_written_granules[g / 64].load(std::memory_order_relaxed) >> (g % 64)) & 1) != 0;
        }
        if (!any) {
            return false;
        }
    }
    std::shared_lock lock{gpu_ranges_mutex};
    return gpu_written.Overlaps(addr, size);
}

// Stamps up to 64 KiB per 4 KiB page and anything larger per 1 MiB window, which bounds the map
// updates for big writes. A reader has to consult both maps. Size must not be zero, or addr + size
// - 1 falls before addr.
void BufferCache::NoteGpuWriteWindows(u64 addr, u64 size, u64 tick) {
    if (size <= (64 << 10)) {
        for (u64 page = addr >> 12; page <= (addr + size - 1) >> 12; ++page) {
            gpu_write_page_ticks[page] = tick;
        }
        return;
    }
    for (u64 window = addr >> 20; window <= (addr + size - 1) >> 20; ++window) {
        gpu_write_window_ticks[window] = tick;
    }
}

void BufferCache::GpuRangesAdd(u64 addr, u64 size) {
    if (size > 0 && (addr >> 16) <= kLastGranule) {
        // Clamped because the granule table ends here; the part of a range above 1 TiB gets no
        // bit.
        const u64 last = std::min((addr + size - 1) >> 16, kLastGranule);
        for (u64 g = addr >> 16; g <= last; ++g) {
            std::atomic<u64>& word = gpu_written_granules[g / 64];
            const u64 bit = 1ULL << (g % 64);
            // The plain load skips the atomic read-modify-write when the bit is already set, the
            // usual case for a range written repeatedly.
            if ((word.load(std::memory_order_relaxed) & bit) == 0) {
                word.fetch_or(bit, std::memory_order_relaxed);
            }
        }
    }
    std::unique_lock lock{gpu_ranges_mutex};
    const u64 tick = scheduler.CurrentTick();
    if (RangeMemoOn() && size > 0) {
        // Direct-mapped memo of 512 slots, where a colliding range simply replaces the old one. A
        // filled slot promises that its whole range is still in gpu_written, so a repeat needs at
        // most new ticks and no set insertion.
        GpuRangeMemo& slot = gpu_range_memo[(size ^ (addr >> 6) ^ (addr >> 18)) & 511];
        if (slot.address == addr && slot.size == size) {
            if (slot.tick != tick) {
                slot.tick = tick;
                NoteGpuWriteWindows(addr, size, tick);
            }
            return;
        }
        slot = {addr, size, tick};
    }
    gpu_written.Add(addr, addr + size);
    if (size > 0) {
        NoteGpuWriteWindows(addr, size, tick);
    }
}

// Takes gpu_ranges_mutex itself, so callers must not hold it.
void BufferCache::GpuRangesSubtract(u64 addr, u64 size) {
    std::unique_lock lock{gpu_ranges_mutex};
    gpu_written.Subtract(addr, addr + size);
    for (GpuRangeMemo& slot : gpu_range_memo) {
        // Any overlap, even partial, must drop the slot. Otherwise the next identical GpuRangesAdd
        // would hit the memo and return without putting the removed bytes back.
        if (slot.size != 0 && slot.address < addr + size && addr < slot.address + slot.size) {
            slot = {};
        }
    }
}

void BufferCache::CleanPagesAfterHostWrite(u64 addr, u64 end) {
    if (addr >= end || !gpu_written.Overlaps(addr, end - addr)) {
        return;
    }
    // Subtracting first lets the loop below see only the GPU bytes that survive the write.
    GpuRangesSubtract(addr, end - addr);
    for (u64 p = addr & ~(kRangePageSize - 1); p < end; p += kRangePageSize) {
        const bool last_page = p == ~(kRangePageSize - 1);
        // A page loses its mark only when no GPU bytes remain on it. If the GPU wrote 0x1080 to
        // 0x1200 and the host writes 0x1000 to 0x1100, bytes 0x1100 to 0x1200 remain and page
        // 0x1000 stays marked. The topmost page is handled apart because p + kRangePageSize wraps
        // to zero there.
        if (last_page || !gpu_written.Overlaps(p, kRangePageSize)) {
            lazy_pages.erase(p);
            memory_tracker->UnmarkRegionAsGpuModified(p, kRangePageSize);
        }
        if (last_page) {
            break;
        }
    }
}

void BufferCache::NoteCpuWrite(u64 addr, u64 size) {
    const u64 end = addr + size;
    bool hit = false;
    for (PendingReadback& readback : pending_readbacks) {
        const auto [lo, hi] = WindowOf(readback);
        // Clipped to the span of the pieces, not to each piece, so writes into the gaps between
        // pieces are recorded too. WriteBackGpuData later reads this set through its cpu_written
        // argument.
        readback.cpu_written.Add(std::max(addr, lo), std::min(end, hi));
        for (const auto& [piece, piece_size] : readback.pieces) {
            hit |= piece < end && addr < piece + piece_size;
        }
    }
    if (hit) {
        g_labels_in_readbacks.fetch_add(1);
    }
    CleanPagesAfterHostWrite(addr, end);
}

// Puts host data into guest memory and the GPU buffer together, so neither side is left stale.
// False means nothing was changed and the caller has to take another path.
bool BufferCache::WriteThrough(u64 addr, const void* data, u64 size) {
    if (size == 0 || size > kWriteThroughLimit || addr % 4 != 0 || size % 4 != 0) {
        return false;
    }
    // Guest memory goes first because it is the step that can refuse; no GPU copy has been
    // recorded by then.
    if (!memory->TryWriteBacking(reinterpret_cast<void*>(addr), data, size)) {
        return false;
    }
    const auto [buffer, offset] = ObtainBuffer(addr, static_cast<u32>(size), false, false);
    const Vulkan::StagingBufferRef staging = staging_pool.Request(size, MemoryType::HostUncached, 4);
    std::memcpy(staging.mapped, data, size);
    // The flush makes the bytes visible to the device if the staging memory is not host-coherent,
    // and so must come before the copy can execute.
    AsBuffer(staging.buffer)->Flush(staging.offset, size);
    const vk::BufferCopy copy{staging.offset, offset, size};
    runtime.CopyBuffer(AsBuffer(staging.buffer), buffer, {&copy, 1});
    CleanPagesAfterHostWrite(addr, addr + size);
    // Readbacks already pending may carry older GPU bytes for this range, so the write is noted in
    // each of them.
    for (PendingReadback& readback : pending_readbacks) {
        const auto [lo, hi] = WindowOf(readback);
        readback.cpu_written.Add(std::max(addr, lo), std::min(addr + size, hi));
    }
    return true;
}

void BufferCache::ReadGuestPage(u64 page, u8* out) const {
    if (!memory->TryReadBacking(page, out, kRangePageSize)) {
        memory->CopySparseMemory(page, out, kRangePageSize);
    }
}

// Saves the present guest value of each GPU-written byte on the touched pages, as the baseline
// WriteBackGpuData compares against to detect CPU changes.
void BufferCache::SnapshotLazyPages(u64 addr, u64 size) {
    const u64 end = addr + size;
    for (u64 p = addr & ~(kRangePageSize - 1); p < end; p += kRangePageSize) {
        LazyPage* record = nullptr;
        u8 current[kRangePageSize];
        // The page is read only once a GPU range turns up on it, so pages without GPU bytes cost
        // no read and get no record.
        gpu_written.ForEachInRange(p, p + kRangePageSize, [&](u64 lo, u64 hi) {
            if (record == nullptr) {
                auto& slot = lazy_pages[p];
                if (!slot) {
                    slot = std::make_unique<LazyPage>();
                }
                record = slot.get();
                ReadGuestPage(p, current);
            }
            for (u64 b = std::max(p, lo); b < std::min(hi, p + kRangePageSize); ++b) {
                const u32 i = static_cast<u32>(b - p);
                // An existing baseline is kept. Replacing it with the current value would hide a
                // CPU write made since the first snapshot.
                if (!record->Recorded(i)) {
                    record->SetRecorded(i, true);
                    record->bytes[i] = current[i];
                }
            }
        });
    }
}

bool BufferCache::TryLazyWrite(u64 addr, u64 size) {
    // Bytes the GPU wrote are refused, so only their neighbours on the page can be written this
    // way.
    if (size > 64 || !LazyWritesEnabled() || gpu_written.Overlaps(addr, size)) {
        return false;
    }
    // The snapshot has to precede the host's store. For 8 bytes at 0x2010 with GPU bytes at 0x2100
    // to 0x2200, it records those 0x100 bytes and leaves them GPU-written.
    SnapshotLazyPages(addr, size);
    memory_tracker->MarkRegionAsCpuModified(addr, size);
    g_lazy_writes.fetch_add(1);
    return true;
}

void BufferCache::EraseLazyPages(u64 addr, u64 size) {
    // Rounded down, so a record is dropped whole even if the range covers only part of its page.
    auto it = lazy_pages.lower_bound(addr & ~(kRangePageSize - 1));
    while (it != lazy_pages.end() && it->first < addr + size) {
        it = lazy_pages.erase(it);
    }
}

bool BufferCache::PrepareHostWrite(u64 addr, u64 size) {
    if (gpu_written.Overlaps(addr, size)) {
        return false;
    }
    if (LazyWritesEnabled()) {
        SnapshotLazyPages(addr, size);
    } else if (size > 0 && memory_tracker->IsRegionGpuModified(addr, size)) {
        return false;
    }
    memory_tracker->MarkRegionAsCpuModified(addr, size);
    return true;
}

// Tells whether each GPU-written byte of the page is already on its way, either in a recorded page
// write or in a pending readback. A page with no GPU-written bytes gives true. page_addr must be
// page-aligned.
bool BufferCache::GpuBytesInFlight(u64 page_addr) {
    // One bit per byte of the page: 64 words of 64 bits make 4096.
    std::array<u64, 64> mask{};
    const auto set_bits = [&](u64 begin, u64 end) {
        for (u64 i = begin; i < end; ++i) {
            mask[i / 64] |= 1ULL << (i % 64);
        }
    };
    if (const auto it = page_writes.find(page_addr); it != page_writes.end()) {
        Vulkan::Semaphore& timeline = *scheduler.GetMasterSemaphore();
        // KnownTick is compared below, so it is refreshed first; a stale value would count
        // finished writes as still running.
        timeline.Refresh();
        for (const PageWrite& write : it->second) {
            if (write.tick >= readback_issue_tick || write.tick > timeline.KnownTick()) {
                set_bits(write.begin, write.end);
            }
        }
    }
    for (const PendingReadback& readback : pending_readbacks) {
        for (const auto& [piece, piece_size] : readback.pieces) {
            const u64 lo = std::max(piece, page_addr);
            const u64 hi = std::min(piece + piece_size, page_addr + kRangePageSize);
            if (lo < hi) {
                set_bits(lo - page_addr, hi - page_addr);
            }
        }
    }
    bool covered = true;
    gpu_written.ForEachInRange(page_addr, page_addr + kRangePageSize, [&](u64 lo, u64 hi) {
        lo = std::max(lo, page_addr);
        hi = std::min(hi, page_addr + kRangePageSize);
        for (u64 b = lo; b < hi && covered; ++b) {
            const u64 i = b - page_addr;
            covered = ((mask[i / 64] >> (i % 64)) & 1) != 0;
        }
    });
    return covered;
}

// Lands GPU bytes in guest memory except where the CPU has written since the snapshot. data[0]
// belongs to addr. cpu_written is null for a download and the readback's set otherwise. Returns
// false if any span was refused.
bool BufferCache::WriteBackGpuData(u64 addr, const u8* data, u64 size,
                                   const RangeSet* cpu_written) {
    const u64 end = addr + size;
    u64 done = addr;
    bool all_written = true;
    // A refused write leaves the GPU bytes only in the buffer: they stay
    // GPU-written, so that the next download lands them.
    const auto write = [&](u64 from, u64 to) {
        if (from >= to) {
            return;
        }
        if (memory->TryWriteBacking(reinterpret_cast<void*>(from), data + (from - addr),
                                    to - from)) {
            return;
        }
        all_written = false;
        LOG_ERROR("Render", "Could not write {:#x} bytes of GPU data to guest memory at {:#x}; "
                            "they stay GPU-written",
                  to - from, from);
        std::unique_lock lock{gpu_ranges_mutex};
        gpu_written.Add(from, to);
    };
    if (!lazy_pages.empty()) {
        const char* label = cpu_written != nullptr ? "readback" : "download";
        const bool guard = ReadbackGuardEnabled();
        // With the guard on, one changed byte keeps its whole 64-byte line; with it off, each byte
        // is judged alone.
        const u64 line = guard ? 64 : 1;
        auto it = lazy_pages.lower_bound(addr & ~(kRangePageSize - 1));
        while (it != lazy_pages.end() && it->first < end) {
            const u64 p = it->first;
            LazyPage& record = *it->second;
            u8 current[kRangePageSize];
            ReadGuestPage(p, current);
            // With the guard off, shared records are not compared, so the GPU data wins on those
            // pages.
            const bool skip_compare = !guard && record.shared;
            const u64 lo = std::max(addr, p);
            const u64 hi = std::min(end, p + kRangePageSize);
            for (u64 s = lo; s < hi;) {
                // Steps end on line boundaries: from s = 0x1010 the first one ends at 0x1040, and
                // later ones are full lines until hi cuts the last.
                const u64 e = std::min(hi, (s & ~(line - 1)) + line);
                bool kept = false;
                for (u64 x = s; x < e && !skip_compare && !kept; ++x) {
                    const u32 i = static_cast<u32>(x - p);
                    // The CPU wins if the byte differs from its baseline and also from the GPU
                    // value; if it equals the GPU value there is nothing to preserve.
                    kept = record.Recorded(i) && current[i] != record.bytes[i] &&
                           current[i] != data[x - addr];
                }
                for (u64 x = s; x < e; ++x) {
                    const u32 i = static_cast<u32>(x - p);
                    if (!record.Recorded(i)) {
                        continue;
                    }
                    if (cpu_written != nullptr) {
                        const bool c = cpu_written->Contains(x, x + 1);
                        if (kept) {
                            g_lazy_cpu_wins.fetch_add(1);
                        }
                        if (c) {
                            // The CPU wrote this byte while the readback was pending, so its
                            // record stays. The new baseline is what guest memory holds once this
                            // call has written its spans.
                            record.bytes[i] = kept ? current[i] : data[x - addr];
                        } else {
                            record.SetRecorded(i, false);
                        }
                    } else if (kept) {
                        g_lazy_cpu_wins.fetch_add(1);
                    } else if (record.shared) {
                        record.SetRecorded(i, false);
                    }
                }
                if (kept) {
                    write(done, s);
                    done = e;
                    if (guard) {
                        g_guard_lazy_lines.fetch_add(1);
                        g_guard_bytes.fetch_add(line);
                        const u32 n = g_guard_logged.fetch_add(1);
                        // Prints the first 16 events, then only the 32nd, 64th and so on, to keep
                        // the output short.
                        if (n < 16 || std::has_single_bit(n + 1)) {
                            std::printf("Readback guard: kept %llu bytes at %#llx that the game "
                                        "wrote after the GPU (%s page, %s)\n",
                                        static_cast<unsigned long long>(line),
                                        static_cast<unsigned long long>(s),
                                        record.shared ? "shared" : "lazy", label);
                            std::fflush(stdout);
                        }
                    }
                }
                s = e;
            }
            it = record.Empty() ? lazy_pages.erase(it) : std::next(it);
        }
    }
    write(done, end);
    return all_written;
}

// Brings the GPU-written bytes of the range back to guest memory and blocks until the GPU is done.
// The buffer must cover the range, since source offsets are taken from its cpu_addr.
void BufferCache::DownloadMemory(const Buffer* buffer, u64 addr, u64 size) {
    std::vector<vk::BufferCopy> copies;
    u64 total = 0;
    const u64 end = addr + size;
    for (u64 region = addr & ~(kRangeTrackerRegion - 1); region < end; region += kRangeTrackerRegion) {
        const u64 lo = std::max(addr, region);
        const u64 hi = std::min(end, region + kRangeTrackerRegion);
        // Runs of GPU-modified pages; the tracker answers per page under its
        // region lock.
        u64 run_begin = 0;
        bool in_run = false;
        const auto close_run = [&](u64 r1) {
            const u64 r0 = run_begin;
            gpu_written.ForEachInRange(r0, r1, [&](u64 b, u64 e) {
                const u64 from = std::max(b, r0);
                const u64 to = std::min(e, r1);
                copies.push_back({from - buffer->cpu_addr, total, to - from});
                // Each piece starts on a 64-byte step in staging: one of 100 bytes advances total
                // by 128.
                total += (to - from + 63) & ~63ULL;
            });
            // Done after the iteration, as it changes the set being walked, and before the
            // write-back, which adds refused spans again; subtracting later would lose them.
            GpuRangesSubtract(r0, r1 - r0);
        };
        for (u64 page = lo & ~(kRangePageSize - 1); page < hi; page += kRangePageSize) {
            const u64 from = std::max(page, lo);
            const u64 to = std::min(page + kRangePageSize, hi);
            const bool modified = memory_tracker->IsRegionGpuModified(from, to - from);
            if (modified && !in_run) {
                run_begin = from;
                in_run = true;
            } else if (!modified && in_run) {
                close_run(from);
                in_run = false;
            }
        }
        // A run reaching the region's end is closed here, so a run crossing regions is handled as
        // two.
        if (in_run) {
            close_run(hi);
        }
    }
    RangeSet still_gpu;
    if (total != 0) {
        ++quarn_downloads;
        const Vulkan::StagingBufferRef staging = staging_pool.Request(total, MemoryType::HostCached);
        for (vk::BufferCopy& copy : copies) {
            // The offsets were built from zero before the staging block existed, so its base is
            // added now.
            copy.dstOffset += staging.offset;
        }
        runtime.CopyBuffer(buffer, AsBuffer(staging.buffer), copies);
        // The mapped bytes are valid only after the copy has executed, and the invalidate then
        // drops stale cached data before the CPU reads them.
        scheduler.Finish();
        AsBuffer(staging.buffer)->Invalidate(staging.offset, total);
        for (const vk::BufferCopy& copy : copies) {
            const u64 guest = buffer->cpu_addr + copy.srcOffset;
            if (!WriteBackGpuData(guest, staging.mapped + (copy.dstOffset - staging.offset),
                                  copy.size, nullptr)) {
                // The whole piece is noted even if part of it landed, so its pages keep their
                // mark.
                still_gpu.Add(guest, guest + copy.size);
            }
        }
    }
    // Only now, because WriteBackGpuData needs the baselines.
    EraseLazyPages(addr, size);
    // Pages whose bytes could not be written keep their GPU-modified mark.
    u64 cursor = addr;
    still_gpu.ForEach([&](u64 b, u64 e) {
        const u64 page_begin = b & ~(kRangePageSize - 1);
        const u64 page_end = (e + kRangePageSize - 1) & ~(kRangePageSize - 1);
        if (page_begin > cursor) {
            memory_tracker->UnmarkRegionAsGpuModified(cursor, page_begin - cursor);
        }
        // With addr 0x1000, size 0x4000 and a refused piece at 0x2100 to 0x2200, 0x1000 to 0x2000
        // is unmarked, the cursor moves to 0x3000, and the tail up to 0x5000 is unmarked below.
        cursor = std::max(cursor, page_end);
    });
    if (cursor < end) {
        memory_tracker->UnmarkRegionAsGpuModified(cursor, end - cursor);
    }
}

} // namespace VideoCore
