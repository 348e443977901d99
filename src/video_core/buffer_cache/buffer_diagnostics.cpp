// Counters and reports of CPU faults on GPU-written guest memory.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"

namespace VideoCore {

// Collects event counts in atomics and a few mutex-guarded maps, and turns them into a text report
// no more often than every five seconds. Callers add to them through the Note functions;
// ReadMemoryStats::Count counts an access and, when the period is over, moves its own counts out
// and lets Report drain the globals. Reading a global counter for the report also zeroes it, so a
// report covers what happened since the one before. The map of GPU writers is different: it is not
// emptied, and its counts run on from report to report.
std::atomic<u32> g_write_fault_overlap{0};
std::atomic<u32> g_write_fault_same_page{0};
std::atomic<u32> g_write_fault_window{0};
std::atomic<u64> g_write_fault_gpu_bytes{0};
std::atomic<u32> g_direct_page_reads{0};
std::atomic<u32> g_waited_page_reads{0};
std::atomic<u32> g_guard_lines{0};
// One element for each value of DownloadCase::Index, whose six flags give 0 to 63. A seventh flag
// would need a larger array.
std::array<std::atomic<u32>, 64> g_download_reasons{};
std::atomic<u32> g_old_byte_fetches{0};
// Indexed by FetchRefusal. A new refusal reason needs a larger array as well as its own argument
// in Report.
std::array<std::atomic<u32>, 4> g_fetch_refused{};
std::atomic<u32> g_fetch_deferrals{0};
std::atomic<u32> g_read_on_gpu_bytes{0};
std::atomic<u32> g_read_same_page{0};
std::atomic<u64> g_read_queue_us{0};
std::atomic<u64> g_read_wait_us{0};
std::atomic<u32> g_pieces_recurring{0};
std::atomic<u32> g_pieces_protected{0};
std::atomic<u32> g_deferred_fences{0};
std::atomic<u64> g_deferred_us{0};
std::atomic<u64> g_deferred_max_us{0};
std::atomic<u64> g_readback_bytes{0};
std::atomic<u32> g_swept_pages{0};
std::atomic<u32> g_swept_windows{0};
std::atomic<u32> g_async_readbacks{0};
std::atomic<u32> g_readback_waits{0};
std::atomic<u32> g_readback_read_waits{0};
std::atomic<u32> g_readback_yields{0};

std::mutex g_rb_stats_mutex;
std::unordered_map<u64, u32> g_rb_window_kinds;

namespace {

constexpr s64 kDiagnosticReportPeriodNs = 5'000'000'000;
// Marks writes in the window keys of ReadMemoryStats. A window index is address >> 20, so it stays
// below this bit for addresses under 2^60, and masking with kWriteKeyBit - 1 gives the index back.
constexpr u64 kWriteKeyBit = 1ULL << 40;
constexpr u64 kMaxWriterWindows = 64;
constexpr std::size_t kMaxReadAddresses = 64;

// count covers all noted reads of the window. The sum over addresses can be lower, because that
// map stops taking new keys at kMaxReadAddresses.
struct GpuByteReads {
    u32 count = 0;
    std::map<u64, u32> addresses;
};

// Guards both maps below. It is not recursive and WindowWriters locks it, so it must not be held
// when calling that function.
std::mutex g_writers_mutex;
std::unordered_map<u64, std::map<u64, u32>> g_window_writers;
std::unordered_map<u64, GpuByteReads> g_gpu_byte_reads;

std::mutex g_read_pieces_mutex;
std::unordered_map<u64, u32> g_read_pieces;

bool DiagnosticSwitchOn(const char* name) {
    // Just the first character counts: "1" and "10" turn the switch on, while an unset, empty or
    // "true" value leaves it off.
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

template <typename T>
T Take(std::atomic<T>& counter) {
    // Reads and zeroes in one atomic step, so an increment from another thread falls into this
    // report or the next one and cannot get lost between a load and a store.
    return counter.exchange(0);
}

// Entries sorted by count, then key, both descending.
template <typename Map>
std::vector<std::pair<u64, u32>> ByCountDescending(const Map& map) {
    std::vector<std::pair<u64, u32>> entries(map.begin(), map.end());
    // The key breaks ties, so entries with equal counts do not come out in the arbitrary order of
    // an unordered_map.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    });
    return entries;
}

std::string FullDownloadCases() {
    std::string text;
    for (u32 i = 0; i < g_download_reasons.size(); ++i) {
        const u32 count = Take(g_download_reasons[i]);
        if (count == 0) {
            continue;
        }
        // Decodes the index with the same bits that DownloadCase::Index sets, so the two have to
        // change together. Index 35 is 1 + 2 + 32 and prints as [write,onGPU,open].
        fmt::format_to(std::back_inserter(text), " [{}{}{}{}{}{}]={}",
                       (i & 1) != 0 ? "write" : "read", (i & 2) != 0 ? ",onGPU" : "",
                       (i & 4) != 0 ? ",lazy" : "", (i & 8) != 0 ? ",pending" : "",
                       (i & 16) != 0 ? ",inflight" : "", (i & 32) != 0 ? ",open" : "", count);
    }
    return text;
}

void AppendReadPieces(std::string& text) {
    // Held over both the copy and the clear below. A piece noted between the two would otherwise
    // be dropped without having been reported.
    std::scoped_lock lock{g_read_pieces_mutex};
    const auto entries = ByCountDescending(g_read_pieces);
    for (std::size_t i = 0; i < std::min<std::size_t>(entries.size(), 6); ++i) {
        const auto [key, count] = entries[i];
        // Undoes the packing of NoteReadPiece. A printed size of 65535 stands for that size or a
        // larger one.
        text += fmt::sprintf("    read piece %#llx+%llu: %u\n", key >> 16, key & 0xFFFF, count);
    }
    g_read_pieces.clear();
}

void AppendGpuByteReads(std::string& text) {
    std::unordered_map<u64, GpuByteReads> reads;
    {
        std::scoped_lock lock{g_writers_mutex};
        // Swapping the map out starts a new count and keeps the lock short. The lock has to be
        // gone before the loop below, since WindowWriters takes the same mutex.
        reads.swap(g_gpu_byte_reads);
    }
    std::vector<u64> windows;
    for (const auto& entry : reads) {
        windows.push_back(entry.first);
    }
    std::sort(windows.begin(), windows.end());
    for (const u64 window : windows) {
        const GpuByteReads& window_reads = reads[window];
        const auto addresses = ByCountDescending(window_reads.addresses);
        std::string list;
        for (std::size_t i = 0; i < std::min<std::size_t>(addresses.size(), 8); ++i) {
            fmt::format_to(std::back_inserter(list), " {:#x}x{}", addresses[i].first,
                           addresses[i].second);
        }
        text += fmt::sprintf("  reads of GPU bytes in %#llx (1 MiB): %u at%s%s\n", window << 20,
                             window_reads.count, list, WindowWriters(window));
    }
}

} // namespace

bool FaultStatsSwitch() {
    // The environment is read once, on the first call, even when several threads arrive together.
    // Changing the variable later has no effect.
    static const bool on = DiagnosticSwitchOn("QUARN_FAULT_STATS");
    return on;
}

bool FaultStatsEnabled() {
    static const bool on = (DiagnosticSwitchOn("QUARN_FAULT_STATS") && DiagnosticSwitchOn("QUARN_READ_SOURCES")) ||
                           ReadbackStatsEnabled();
    return on;
}

std::string ReadbackKindWords(u32 kinds) {
    // The words stand in the bit order of ReadbackKind: kinds 5 is 1 + 4 and gives "small cp ".
    // The trailing space is part of each word, and bits above the fifth are ignored.
    static constexpr std::array<const char*, 5> kWords{"small ", "hot ", "cp ", "shared ", "eop "};
    std::string text;
    for (u32 bit = 0; bit < kWords.size(); ++bit) {
        if ((kinds >> bit) & 1) {
            text += kWords[bit];
        }
    }
    return text;
}

void NoteReadbackKind(u64 addr, u64 size, u32 kinds) {
    // An empty range has to leave early: addr + size - 1 would name the byte before it, and would
    // wrap around at address 0.
    if (size == 0 || !ReadbackStatsEnabled()) {
        return;
    }
    std::scoped_lock lock{g_rb_stats_mutex};
    // The last window is the one of the last byte. Address 0xFFFFF with size 2 ends at 0x100000
    // and marks windows 0 and 1; with size 1 it marks window 0 alone.
    for (u64 window = addr >> 20; window <= (addr + size - 1) >> 20; ++window) {
        g_rb_window_kinds[window] |= kinds;
    }
}

void NoteGpuWriter(u64 addr, u64 size, u64 shader_hash) {
    if (size == 0 || !FaultStatsEnabled()) {
        return;
    }
    const u64 first = addr >> 20;
    // Limits the map updates one call makes under the lock. A range of 100 MiB that starts on a
    // window boundary is recorded for its first 64 windows, not for the other 36.
    const u64 last = std::min(first + kMaxWriterWindows - 1, (addr + size - 1) >> 20);
    std::scoped_lock lock{g_writers_mutex};
    for (u64 window = first; window <= last; ++window) {
        ++g_window_writers[window][shader_hash];
    }
}

std::string WindowWriters(u64 window) {
    if (!FaultStatsEnabled()) {
        return {};
    }
    std::scoped_lock lock{g_writers_mutex};
    const auto it = g_window_writers.find(window);
    if (it == g_window_writers.end()) {
        return "; written by no shader";
    }
    std::string text = "; written by";
    // The inner map is ordered, so the hashes come out ascending. The counts are totals over the
    // run, not over one report period.
    for (const auto& [hash, count] : it->second) {
        fmt::format_to(std::back_inserter(text), " {:08x}x{}", hash, count);
    }
    return text;
}

void NoteGpuByteRead(u64 addr) {
    if (!FaultStatsEnabled()) {
        return;
    }
    std::scoped_lock lock{g_writers_mutex};
    GpuByteReads& reads = g_gpu_byte_reads[addr >> 20];
    ++reads.count;
    // Once 64 addresses are known, a new one adds to count alone, while the known ones keep
    // counting. This bounds the memory of a window that is read all over.
    if (reads.addresses.size() < kMaxReadAddresses || reads.addresses.contains(addr)) {
        ++reads.addresses[addr];
    }
}

void NoteWriteFault(bool overlaps_gpu_bytes, u64 page_gpu_bytes) {
    if (!FaultStatsSwitch()) {
        return;
    }
    // Exactly one of the three counters rises per fault, taking the closest match first. Report
    // relies on this: it adds them up to get the number of faults by which it divides
    // g_write_fault_gpu_bytes.
    if (overlaps_gpu_bytes) {
        g_write_fault_overlap.fetch_add(1);
    } else if (page_gpu_bytes != 0) {
        g_write_fault_same_page.fetch_add(1);
    } else {
        g_write_fault_window.fetch_add(1);
    }
    g_write_fault_gpu_bytes.fetch_add(page_gpu_bytes);
}

u32 DownloadCase::Index() const {
    return (write ? 1 : 0) | (on_gpu ? 2 : 0) | (lazy ? 4 : 0) | (pending ? 8 : 0) |
           (inflight ? 16 : 0) | (open ? 32 : 0);
}

void NoteFullDownload(const DownloadCase& download_case) {
    g_download_reasons[download_case.Index()].fetch_add(1);
}

void NoteReadPiece(u64 addr, u64 size) {
    std::scoped_lock lock{g_read_pieces_mutex};
    // Packs the address above bit 16 and the size below it, which keeps addresses under 2^48
    // whole. Size 0x20000 is stored as 0xFFFF, so larger pieces at one address share an entry
    // instead of spilling into the address bits.
    ++g_read_pieces[(addr << 16) | std::min<u64>(size, 0xFFFF)];
}

TrackingSizes BufferCache::DownloadTracking() {
    // Keeps exclusive holders of the mutex out while the sizes are read. Call this once per
    // report, because reading shared_page_writes also zeroes it and a second call would take
    // counts away from the next report.
    std::shared_lock lock{gpu_ranges_mutex};
    return {.shared_page_writes = shared_page_writes.exchange(0),
            .lazy_pages = lazy_pages.size(),
            .pending_readbacks = pending_readbacks.size(),
            .page_writes = page_writes.size(),
            .gpu_written_ranges = gpu_written.Count()};
}

void PrintDiagnostics(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> ReadMemoryStats::Count(u64 addr, bool is_write, s64 now_ns,
                                                  const std::function<TrackingSizes()>& tracking) {
    Counts counts;
    {
        std::scoped_lock lock{mutex};
        ++windows[(is_write ? kWriteKeyBit : 0) | (addr >> 20)];
        ++(is_write ? writes : reads);
        // The first access starts the clock, so the first report comes at least five seconds after
        // it. Time is checked just when an access is counted; after a quiet spell a report covers
        // more than one period.
        if (!last) {
            last = now_ns;
        }
        if (now_ns - *last < kDiagnosticReportPeriodNs) {
            return std::nullopt;
        }
        // Set under the lock, so another thread that counts at the same time sees the new start
        // and does not make a second report. The counts are moved out here as well, and Report
        // then works on a copy of its own.
        last = now_ns;
        counts.windows.swap(windows);
        counts.reads = std::exchange(reads, 0);
        counts.writes = std::exchange(writes, 0);
    }
    // The tracking may have to be read on another thread, which may count
    // an access of its own meanwhile: the lock is not held here.
    return Report(counts, tracking());
}

std::string ReadMemoryStats::Report(const Counts& counts, const TrackingSizes& tracking) {
    std::string text =
        fmt::sprintf("Download stats (5 s): %u for CPU reads, %u for CPU writes into GPU data\n",
                     counts.reads, counts.writes);

    // Taken into locals because each value is used twice, in its own column and in the sum. A
    // second Take would return zero.
    const u32 overlap = Take(g_write_fault_overlap);
    const u32 same_page = Take(g_write_fault_same_page);
    const u32 window = Take(g_write_fault_window);
    // Added up in 64 bits so that three u32 values cannot overflow. With no faults the divisor
    // below becomes 1.
    const u64 faults = u64{overlap} + same_page + window;
    text += fmt::sprintf("  CPU write faults: %u on GPU-written bytes, %u elsewhere in a "
                         "GPU-written page, %u elsewhere in the window; %.1f GPU-written bytes "
                         "per faulting page\n",
                         overlap, same_page, window,
                         static_cast<double>(Take(g_write_fault_gpu_bytes)) /
                             static_cast<double>(faults == 0 ? 1 : faults));

    text += fmt::sprintf(
        "  lazy writes (no download): %u; GPU-written bytes the CPU overwrote later: %u; writes "
        "into pages shared with GPU data: %llu; pages fetched without waiting for queued GPU "
        "work: %u (%u after waiting for their own write only)\n",
        Take(g_lazy_writes), Take(g_lazy_cpu_wins), tracking.shared_page_writes,
        Take(g_direct_page_reads), Take(g_waited_page_reads));

    // Read before the call because two arguments need it. With 3 in g_guard_lines and 2 here, the
    // line reports 5 lines, 2 of them on shared/lazy pages.
    const u32 lazy_lines = Take(g_guard_lazy_lines);
    text += fmt::sprintf("  readback guard: %u lines the game wrote after the GPU kept from late "
                         "GPU data (%llu bytes), %u of them on shared/lazy pages\n",
                         Take(g_guard_lines) + lazy_lines, Take(g_guard_bytes), lazy_lines);

    text += fmt::sprintf("  full downloads by case:%s\n", FullDownloadCases());
    text += fmt::sprintf("  pages with old GPU bytes fetched on the second queue: %u\n",
                         Take(g_old_byte_fetches));
    text += fmt::sprintf("  page fetches refused: lazy page %u, pending readback %u, no GPU "
                         "write tick %u, written in the open command buffer %u\n",
                         Take(g_fetch_refused[kRefusedLazyPage]),
                         Take(g_fetch_refused[kRefusedPendingReadback]),
                         Take(g_fetch_refused[kRefusedNoWriteTick]),
                         Take(g_fetch_refused[kRefusedOpenCommandBuffer]));
    if (const u32 deferrals = Take(g_fetch_deferrals); deferrals != 0) {
        text += fmt::sprintf(
            "  write fetches waited for on the faulting thread: %u (QUARN_FETCH_NO_BLOCK)\n",
            deferrals);
    }
    text += fmt::sprintf("  tracking: %zu lazy/shared pages, %zu pending readbacks, %zu pages "
                         "with GPU write records, %zu GPU-written ranges\n",
                         tracking.lazy_pages, tracking.pending_readbacks, tracking.page_writes,
                         tracking.gpu_written_ranges);

    text += fmt::sprintf(
        "  CPU read faults on readback pages: %u on the GPU bytes, %u elsewhere on their page; "
        "%.1f ms in all, %.1f ms of it waiting for the GPU; readback pieces: %u recurring "
        "(readable), %u new (protected)\n",
        Take(g_read_on_gpu_bytes), Take(g_read_same_page),
        static_cast<double>(Take(g_read_queue_us)) / 1000.0,
        static_cast<double>(Take(g_read_wait_us)) / 1000.0, Take(g_pieces_recurring),
        Take(g_pieces_protected));
    AppendReadPieces(text);

    const u32 fences = Take(g_deferred_fences);
    // The counter holds microseconds: 4500 us over 3 fences give 1.50 ms. Without fences there is
    // nothing to divide by.
    const double average_ms =
        fences == 0 ? 0.0 : static_cast<double>(Take(g_deferred_us)) / 1000.0 / fences;
    text += fmt::sprintf("  ray-cast fences written after their readback: %u, %.2f ms on "
                         "average, %.2f ms at most\n",
                         fences, average_ms,
                         static_cast<double>(Take(g_deferred_max_us)) / 1000.0);
    text += fmt::sprintf("  readback bytes: %.1f MB; swept: %u pages with finished GPU writes, "
                         "%u cooled hot windows\n",
                         static_cast<double>(Take(g_readback_bytes)) / 1'000'000.0,
                         Take(g_swept_pages), Take(g_swept_windows));
    text += fmt::sprintf("  async readbacks: %u; CPU writes that waited for one: %u, CPU reads: "
                         "%u; CPU writes into pending ray-cast results: %u\n",
                         Take(g_async_readbacks), Take(g_readback_waits),
                         Take(g_readback_read_waits), Take(g_readback_yields));

    const auto top = ByCountDescending(counts.windows);
    for (std::size_t i = 0; i < std::min<std::size_t>(top.size(), 10); ++i) {
        const auto [key, count] = top[i];
        // Reads and writes of one window are separate entries and compete for the same ten lines.
        // Key 2^40 + 0x123 prints as a write to 0x12300000.
        const u64 window_index = key & (kWriteKeyBit - 1);
        text += fmt::sprintf("  %s %#llx (1 MiB): %u%s\n", key >= kWriteKeyBit ? "write" : "read",
                             window_index << 20, count, WindowWriters(window_index));
    }
    AppendGpuByteReads(text);
    return text;
}

} // namespace VideoCore
