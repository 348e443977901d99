#pragma once

// Diagnostics of the cache's handling of GPU-written guest memory: counters
// of CPU faults on GPU data and of how they were served, the per-window
// readback kinds and GPU writers, and the download statistics report of
// ReadMemory. All off unless their switches are on; every counter is an
// atomic and every map has its own mutex, so any thread may count.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/types.h"

namespace VideoCore {

// QUARN_FAULT_STATS ('1'): the statistics of ReadMemory.
bool FaultStatsSwitch();
// QUARN_READBACK_STATS ('1').
bool ReadbackStatsEnabled();
// QUARN_FAULT_STATS and QUARN_READ_SOURCES both '1', else ReadbackStatsEnabled().
bool FaultStatsEnabled();

// Kinds of GPU writes a 1 MiB window received.
enum ReadbackKind : u32 {
    kReadbackSmall = 1,
    kReadbackHot = 2,
    kReadbackCp = 4,
    kReadbackShared = 8,
    kReadbackEop = 16,
};
// "small hot cp shared eop " for the bits set in kinds.
std::string ReadbackKindWords(u32 kinds);

// Window (address >> 20) -> kind bits, guarded by g_rb_stats_mutex (which
// also guards the readback byte counts per window).
extern std::mutex g_rb_stats_mutex;
extern std::unordered_map<u64, u32> g_rb_window_kinds;

// ORs kinds into every window of [addr, addr + size) (QUARN_READBACK_STATS).
void NoteReadbackKind(u64 addr, u64 size, u32 kinds);
// Counts shader_hash as a writer of the windows of [addr, addr + size), at
// most 64 windows per call (FaultStatsEnabled).
void NoteGpuWriter(u64 addr, u64 size, u64 shader_hash);
// "; written by {hash}x{count}..." or "; written by no shader"; empty while
// FaultStatsEnabled() is off.
std::string WindowWriters(u64 window);

// The read path of the fetch: a CPU read at addr overlapped GPU-written
// bytes (FaultStatsEnabled).
void NoteGpuByteRead(u64 addr);
// The write path of the fetch (QUARN_FAULT_STATS): the write overlapped
// GPU-written bytes or not; page_gpu_bytes are the GPU-written bytes of the
// faulting page.
void NoteWriteFault(bool overlaps_gpu_bytes, u64 page_gpu_bytes);

// The case of a full download: the index into g_download_reasons.
struct DownloadCase {
    bool write = false;
    bool on_gpu = false;   // the access overlaps GPU-written bytes
    bool lazy = false;     // the page is a lazy page
    bool pending = false;  // a pending readback has a piece on the page
    bool inflight = false; // GpuBytesInFlight(page)
    bool open = false;     // the page's write tick is not yet submitted
    u32 Index() const;
};
void NoteFullDownload(const DownloadCase& download_case);

// A readback piece a CPU read waited for.
void NoteReadPiece(u64 addr, u64 size);

extern std::atomic<u32> g_write_fault_overlap;
extern std::atomic<u32> g_write_fault_same_page;
extern std::atomic<u32> g_write_fault_window;
extern std::atomic<u64> g_write_fault_gpu_bytes;
extern std::atomic<u32> g_direct_page_reads;
extern std::atomic<u32> g_waited_page_reads;
extern std::atomic<u32> g_guard_lines;
extern std::array<std::atomic<u32>, 64> g_download_reasons;
extern std::atomic<u32> g_old_byte_fetches;
// Refusals of FetchableWindowTick, indexed by FetchRefusal.
enum FetchRefusal : u32 {
    kRefusedLazyPage = 0,
    kRefusedPendingReadback = 1,
    kRefusedNoWriteTick = 2,
    kRefusedOpenCommandBuffer = 3,
};
extern std::array<std::atomic<u32>, 4> g_fetch_refused;
extern std::atomic<u32> g_fetch_deferrals;
extern std::atomic<u32> g_read_on_gpu_bytes;
extern std::atomic<u32> g_read_same_page;
extern std::atomic<u64> g_read_queue_us;
extern std::atomic<u64> g_read_wait_us;
extern std::atomic<u32> g_pieces_recurring;
extern std::atomic<u32> g_pieces_protected;
extern std::atomic<u32> g_deferred_fences;
extern std::atomic<u64> g_deferred_us;
extern std::atomic<u64> g_deferred_max_us;
extern std::atomic<u64> g_readback_bytes;
extern std::atomic<u32> g_swept_pages;
extern std::atomic<u32> g_swept_windows;
extern std::atomic<u32> g_async_readbacks;
extern std::atomic<u32> g_readback_waits;
extern std::atomic<u32> g_readback_read_waits;
extern std::atomic<u32> g_readback_yields;
// g_lazy_writes, g_lazy_cpu_wins, g_guard_lazy_lines and g_guard_bytes are
// declared with the lazy writes (buffer_cache.h).

// What the download report says of the cache's tracking, read by the caller
// where the cache's state may be read.
struct TrackingSizes {
    u64 shared_page_writes; // read and zeroed by the caller
    std::size_t lazy_pages;
    std::size_t pending_readbacks;
    std::size_t page_writes;
    std::size_t gpu_written_ranges;
};

// The statistics ReadMemory keeps of its own accesses (QUARN_FAULT_STATS).
class ReadMemoryStats {
public:
    // Counts one access; once 5 s have passed since the last report (the
    // first call starts the clock), returns the next report, for which it
    // reads and zeroes the counters and calls tracking (without holding its
    // lock, so tracking may wait for a thread that counts too).
    std::optional<std::string> Count(u64 addr, bool is_write, s64 now_ns,
                                     const std::function<TrackingSizes()>& tracking);

private:
    struct Counts {
        std::unordered_map<u64, u32> windows;
        u32 reads = 0;
        u32 writes = 0;
    };
    static std::string Report(const Counts& counts, const TrackingSizes& tracking);

    std::mutex mutex;
    std::unordered_map<u64, u32> windows; // (write << 40 | address >> 20) -> count
    u32 reads = 0;
    u32 writes = 0;
    std::optional<s64> last;
};

// Prints a report on standard output and flushes it.
void PrintDiagnostics(const std::string& text);

} // namespace VideoCore
