// Buffer and stream statistics, static-binding reasons and the readback
// statistics switch.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/quarn_stats.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"

namespace VideoCore {

// The index is the reason code given to NoteStaticReason and also the position in kWords in Print,
// so the two orders must stay the same. Print zeroes the counters as it reads them.
std::array<StaticReasonCount, 8> g_static_reasons{};
// One write-fault counter per 1 MiB window, starting at kRegionFaultBase. NoteWriteFaultRegion
// indexes it with its own copy of that base, so the two constants must match.
std::array<std::atomic<u32>, kRegionFaultWindows> g_region_faults{};
// While this is set, OnArenaObtain adds the uploaded bytes to the DMA figure as well as to the
// total.
std::atomic<bool> g_dma_sync_obtain{false};
// Names the binding for the next OnStreamCopyByBinding call. It is thread-local, so it must be set
// on the thread that makes the call.
thread_local u64 g_stream_stats_key = 0;
// Bytes of the copy that are really used. Zero means unknown, and the whole copy then counts as
// used.
thread_local u64 g_stream_stats_used = 0;

// The variable is read once, on the first call, so later changes to the environment have no
// effect. Only its first character counts: "1" and "10" both give mode 1, and anything but 1 or 2
// gives 0.
s32 BufferStatsMode() {
    static const s32 mode = [] {
        const char* value = std::getenv("QUARN_BUFFER_STATS");
        if (value == nullptr) {
            return 0;
        }
        return value[0] == '1' ? 1 : value[0] == '2' ? 2 : 0;
    }();
    return mode;
}

bool ReadbackStatsEnabled() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_READBACK_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// Counts in mode 2 only. A reason outside the table is dropped instead of indexing past its end.
void NoteStaticReason(u32 reason, u32 bytes) {
    if (BufferStatsMode() != 2 || reason >= g_static_reasons.size()) {
        return;
    }
    // Count and bytes are two separate relaxed adds, so a report printed between them can show the
    // count in one period and its bytes in the next.
    g_static_reasons[reason].count.fetch_add(1, std::memory_order_relaxed);
    g_static_reasons[reason].bytes.fetch_add(bytes, std::memory_order_relaxed);
}

namespace {

constexpr s64 kPeriodNs = 5'000'000'000;
constexpr u64 kRegionFaultBase = 0x10'0000'0000ULL;
// Marks a key that counts in 1 MiB units; keys without it count in 256 MiB units. BaseOf needs the
// mark to undo the right shift.
constexpr u64 kMiBKeyBit = 1ULL << 40;

class BufferStats {
public:
    struct Region {
        u64 stream_copies = 0;
        u64 stream_bytes = 0;
        u64 arena_obtains = 0;
        u64 arena_bytes = 0;
        u64 uploaded_bytes = 0;
        u64 dma_uploaded_bytes = 0;
    };

    // Mode 2 splits everything into 1 MiB regions; otherwise only addresses whose upper bits are
    // 0x104 get that detail. For example 0x1045600000 gives kMiBKeyBit | 0x10456, while in mode 1
    // 0x1234567890 gives 0x123, a 256 MiB region.
    static u64 RegionKey(u64 address) {
        if (BufferStatsMode() == 2 || (address >> 28) == 0x104) {
            return kMiBKeyBit | (address >> 20);
        }
        return address >> 28;
    }

    void OnObtain(u64 address, u32 size, s64 now) {
        std::scoped_lock lock{mutex};
        if (last_print == 0) {
            last_print = now;
        }
        // With a size of zero, the last-byte sum below could still count a granule that nothing
        // touches. Only the start address is tested, so a range may run on past the window.
        if ((address >> 28) == 0x104 && size != 0) {
            const u64 frame = QuarnStats::gpu_frames.load(std::memory_order_relaxed);
            // Walks the 64 KiB granules up to the one holding the last byte. Address 0x104000F000
            // with size 0x2000 covers 0x104000 and 0x104001.
            for (u64 g = address >> 16; g <= (address + size - 1) >> 16; ++g) {
                // try_emplace leaves an existing frame in place, so the distance can be taken
                // before it is overwritten below. A first touch or a repeat within the same frame
                // adds nothing to the histogram.
                auto [it, fresh] = granule_frames.try_emplace(g, frame);
                if (!fresh && it->second != frame) {
                    const u64 d = frame - it->second;
                    // Distances 1 to 4 have their own buckets 0 to 3, then 5-8 is 4, 9-16 is 5 and
                    // the rest 6. The check above rules out d = 0, so d - 1 cannot wrap.
                    const u32 bucket = d <= 4 ? static_cast<u32>(d - 1) : d <= 8 ? 4 : d <= 16 ? 5 : 6;
                    ++histogram[bucket];
                }
                it->second = frame;
            }
        }
        // The clock is compared on every 4096th call, so a period lasts at least 5 s and can be
        // much longer. Print therefore gets the real elapsed time, which is never zero.
        if (++calls % 4096 != 0 || now - last_print < kPeriodNs) {
            return;
        }
        Print(static_cast<double>(now - last_print) / 1e9);
        last_print = now;
    }

    // The whole size is charged to the region of the start address, even when the range crosses
    // into the next one.
    void OnStreamCopy(u64 address, u32 size) {
        std::scoped_lock lock{mutex};
        Region& region = regions[RegionKey(address)];
        ++region.stream_copies;
        region.stream_bytes += size;
    }

    void OnArenaObtain(u64 address, u32 size, u64 uploaded) {
        std::scoped_lock lock{mutex};
        Region& region = regions[RegionKey(address)];
        ++region.arena_obtains;
        region.arena_bytes += size;
        region.uploaded_bytes += uploaded;
        if (g_dma_sync_obtain.load(std::memory_order_relaxed)) {
            region.dma_uploaded_bytes += uploaded;
        }
    }

private:
    // Must be called with the mutex held, as it reads and clears the shared tables. Mode 2 prints
    // totals for the period; otherwise the region figures are divided by its length.
    void Print(double seconds) {
        std::printf("Buffer stats (%.1f s, per second): region, stream copies/bytes, arena "
                    "bindings, re-uploaded bytes\n",
                    seconds);
        std::printf("  hot window reuse distance in frames (1,2,3,4,5-8,9-16,17+): %llu %llu %llu "
                    "%llu %llu %llu %llu\n",
                    ToUll(histogram[0]), ToUll(histogram[1]), ToUll(histogram[2]),
                    ToUll(histogram[3]), ToUll(histogram[4]), ToUll(histogram[5]),
                    ToUll(histogram[6]));
        histogram.fill(0);
        if (BufferStatsMode() == 2) {
            std::map<u64, u32> faults;
            for (u64 i = 0; i < g_region_faults.size(); ++i) {
                // The exchange reads and zeroes in one step, so a fault counted at the same moment
                // lands in this period or the next and is not lost.
                if (const u32 n = g_region_faults[i].exchange(0); n != 0) {
                    // Builds the same key as RegionKey does in mode 2: window 0x456 gives 0x10000
                    // + 0x456 = 0x10456 plus the mark.
                    const u64 key = kMiBKeyBit | ((kRegionFaultBase >> 20) + i);
                    // Creates an empty entry if there is none, so that a window with faults but no
                    // copies or bindings is still printed.
                    regions[key];
                    faults[key] = n;
                }
            }
            std::printf("Buffer region stats (%.1f s totals)\n", seconds);
            for (const auto& [key, r] : regions) {
                const auto fault = faults.find(key);
                std::printf("  BR %#012llx %llu %llu %llu %llu %llu %llu %u\n", ToUll(BaseOf(key)),
                            ToUll(r.stream_copies), ToUll(r.stream_bytes), ToUll(r.arena_obtains),
                            ToUll(r.arena_bytes), ToUll(r.uploaded_bytes),
                            ToUll(r.dma_uploaded_bytes),
                            fault != faults.end() ? fault->second : 0u);
            }
            static constexpr const char* kWords[8] = {"small",   "slot",  "demoted", "warming",
                                                      "kept",    "backing", "gpuwin", "cpuwrite"};
            std::string line = "  static reasons (count/MB):";
            for (u32 i = 0; i < 8; ++i) {
                const u64 count = g_static_reasons[i].count.exchange(0);
                const u64 bytes = g_static_reasons[i].bytes.exchange(0);
                line += fmt::format(" {} {}/{:.1f}", kWords[i], count,
                                    static_cast<double>(bytes) / 1e6);
            }
            std::printf("%s\n", line.c_str());
        } else {
            for (const auto& [key, r] : regions) {
                // Dividing bytes by this gives MB per second: 50,000,000 bytes over 5 s is 50e6 /
                // 5e6 = 10.
                const double per_mb = 1e6 * seconds;
                const double stream_mb = static_cast<double>(r.stream_bytes) / per_mb;
                const double upload_mb = static_cast<double>(r.uploaded_bytes) / per_mb;
                // Quiet 1 MiB regions below 1 MB/s of copies and uploads together are left out;
                // 256 MiB regions are listed whatever their traffic.
                if ((key & kMiBKeyBit) != 0 && stream_mb + upload_mb < 1.0) {
                    continue;
                }
                std::printf("  %#012llx: %8.0f copies %8.2f MB, %8.0f arena %8.2f MB bound, "
                            "%8.2f MB uploads\n",
                            ToUll(BaseOf(key)), static_cast<double>(r.stream_copies) / seconds,
                            stream_mb, static_cast<double>(r.arena_obtains) / seconds,
                            static_cast<double>(r.arena_bytes) / per_mb, upload_mb);
            }
        }
        std::fflush(stdout);
        regions.clear();
    }

    // Reverses RegionKey. The mask removes the mark, which the shift has moved from bit 40 to bit
    // 60, and keeps a 40-bit address.
    static u64 BaseOf(u64 key) {
        return (key & kMiBKeyBit) != 0 ? (key << 20) & (kMiBKeyBit - 1) : key << 28;
    }
    static unsigned long long ToUll(u64 value) {
        return static_cast<unsigned long long>(value);
    }

    std::mutex mutex;
    std::map<u64, Region> regions;
    // Last frame in which each granule was obtained. Print does not clear it, so reuse distances
    // carry over from one period to the next.
    std::unordered_map<u64, u64> granule_frames;
    std::array<u64, 7> histogram{};
    u64 calls = 0;
    s64 last_print = 0;
};

BufferStats& Stats() {
    static BufferStats stats;
    return stats;
}

struct StreamEntry {
    u64 count = 0;
    u64 bytes = 0;
    u64 used = 0;
};

std::mutex g_stream_stats_mutex;
std::unordered_map<u64, StreamEntry> g_stream_entries;
s64 g_stream_stats_printed = 0;

} // namespace

namespace BufferStatsHooks {

void OnObtain(u64 address, u32 size, s64 now) {
    Stats().OnObtain(address, size, now);
}

void OnStreamCopy(u64 address, u32 size) {
    Stats().OnStreamCopy(address, size);
}

void OnArenaObtain(u64 address, u32 size, u64 uploaded) {
    Stats().OnArenaObtain(address, size, uploaded);
}

bool StreamStatsOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_STREAM_STATS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

void OnStreamCopyByBinding(u32 size, s64 now) {
    std::scoped_lock lock{g_stream_stats_mutex};
    StreamEntry& entry = g_stream_entries[g_stream_stats_key];
    ++entry.count;
    entry.bytes += size;
    // A used size of 256 in a 1024-byte copy counts 256; zero or 4096 counts 1024. Used bytes thus
    // never exceed copied bytes.
    entry.used += g_stream_stats_used != 0 && g_stream_stats_used < size ? g_stream_stats_used
                                                                           : size;
    if (g_stream_stats_printed == 0) {
        g_stream_stats_printed = now;
    }
    if (now - g_stream_stats_printed < kPeriodNs) {
        return;
    }
    g_stream_stats_printed = now;
    std::vector<std::pair<u64, StreamEntry>> sorted(g_stream_entries.begin(),
                                                    g_stream_entries.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
    // Keeps the 20 bindings with the most bytes; the sort has put those first.
    sorted.resize(std::min<size_t>(sorted.size(), 20));
    std::string text;
    for (const auto& [key, e] : sorted) {
        // The low 8 bits of the key are the number after "s", the rest is the hash-like prefix:
        // 0x1234567803 prints as 12345678/s3. An entry has a count of at least one, so the average
        // cannot divide by zero.
        text += fmt::format(" {:08x}/s{}: {} x {:.0f} B = {:.1f} MB (used {:.1f});", key >> 8,
                            key & 0xFF, e.count,
                            static_cast<double>(e.bytes) / static_cast<double>(e.count),
                            static_cast<double>(e.bytes) / 1e6, static_cast<double>(e.used) / 1e6);
    }
    std::printf("Stream copies by binding (5 s):%s\n", text.c_str());
    std::fflush(stdout);
    g_stream_entries.clear();
}

} // namespace BufferStatsHooks

} // namespace VideoCore
