/*
 * Measures GPU readbacks in two ways and prints the results to stdout at intervals of at least
 * five seconds. For latency, NoteReadbackQueued hooks a callback on a submission's tick, the
 * callback stores the completion time in a slot, and NoteReadbackLanded compares it with the time
 * the data landed. For volume, AccountReadbackWindows sums bytes per 1 MiB window of guest
 * addresses under the shared statistics mutex. ProfileCopy separately brackets a copy with GPU
 * timestamps. Reports are made from within these calls, so an idle stretch prints nothing.
 */
#include "video_core/buffer_cache/readback_diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"

namespace VideoCore {
namespace {

constexpr s64 kReadbackReportPeriodNs = 5'000'000'000;

s64 ReadbackSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// upper_bound puts a value equal to a bound in the next bucket: 249'999 ns gives 0, 250'000 gives
// 1, and 2'000'000 or more gives 4.
u32 LatencyBucket(s64 latency_ns) {
    constexpr std::array<s64, 4> kBounds{250'000, 500'000, 1'000'000, 2'000'000};
    return static_cast<u32>(std::upper_bound(kBounds.begin(), kBounds.end(), latency_ns) -
                            kBounds.begin());
}

} // namespace

bool ReadbackLatencyEnabled() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_READBACK_LATENCY");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

ProfileCopy::ProfileCopy(const Vulkan::Scheduler& scheduler, u64 label, const char* name)
    : profiler{Vulkan::InstalledTimestampProfiler()} {
    if (profiler == nullptr || profiler->ProfiledScheduler() != &scheduler) {
        profiler = nullptr;
        return;
    }
    // Remembers the label in force so that the destructor can write it again, which ends the
    // copy's span and gives the time after it back to the earlier label. A key of 0 is not
    // resumed.
    resume_label = profiler->LastWrittenKey();
    if (!profiler->HasLabel(label)) {
        profiler->AddLabel(label, name);
    }
    profiler->WriteTimestamp(label);
}

ProfileCopy::~ProfileCopy() {
    if (profiler != nullptr && resume_label != 0) {
        profiler->WriteTimestamp(resume_label);
    }
}

ReadbackLatency::ReadbackLatency(s64 (*now_ns)()) : now{now_ns} {
    for (std::atomic<u64>& tick : done_tick) {
        tick.store(kNoTick, std::memory_order_relaxed);
    }
}

// Compares with the last queued tick alone, so a run of readbacks in one submission registers one
// callback.
bool ReadbackLatency::NoteQueued(u64 tick) {
    if (tick == last_queued) {
        return false;
    }
    last_queued = tick;
    return true;
}

void ReadbackLatency::NoteCompleted(u64 tick) {
    const std::size_t slot = tick & 255;
    // The slot is blanked before its time is replaced and gets its tick last, so NoteLanded can
    // detect a slot caught halfway. Slots are reused every 256 ticks: 300 and 44 share slot 44.
    done_tick[slot].store(kNoTick, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    done_ns[slot].store(now(), std::memory_order_relaxed);
    done_tick[slot].store(tick, std::memory_order_release);
}

void ReadbackLatency::NoteLanded(u64 tick) {
    if (tick == last_tick) {
        return;
    }
    last_tick = tick;
    ++landed;
    const std::size_t slot = tick & 255;
    const u64 seen = done_tick[slot].load(std::memory_order_acquire);
    const s64 done = done_ns[slot].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    const s64 t = now();
    // The tick must match both before and after the time was read, or the slot was rewritten
    // meanwhile. A miss, be it a completion not yet noted or a slot taken over by another tick,
    // counts in before_waiter and adds no latency.
    if (seen == tick && done_tick[slot].load(std::memory_order_relaxed) == tick) {
        const s64 latency = std::max<s64>(0, t - done);
        const u64 us = static_cast<u64>(latency) / 1000;
        sum_us += us;
        max_us = std::max(max_us, us);
        ++buckets[LatencyBucket(latency)];
    } else {
        ++before_waiter;
    }
    // The first landing merely starts the reporting period.
    if (!printed_once) {
        printed_once = true;
        last_print = t;
    }
    if (t - last_print <= kReadbackReportPeriodNs - 1) {
        return;
    }
    const u64 timed = landed - before_waiter;
    // Untimed landings are left out of the average, which may leave nothing to divide by.
    const double average = timed == 0 ? 0.0 : (static_cast<double>(sum_us) / 1000.0) / timed;
    std::printf("Readback landing latency (5 s): %llu submissions landed, %llu before the waiter "
                "woke; after the GPU finished: %.2f ms on average, %.2f ms at most; <0.25 ms "
                "%llu, <0.5 %llu, <1 %llu, <2 %llu, >=2 %llu\n",
                static_cast<unsigned long long>(landed),
                static_cast<unsigned long long>(before_waiter), average,
                static_cast<double>(max_us) / 1000.0, static_cast<unsigned long long>(buckets[0]),
                static_cast<unsigned long long>(buckets[1]),
                static_cast<unsigned long long>(buckets[2]),
                static_cast<unsigned long long>(buckets[3]),
                static_cast<unsigned long long>(buckets[4]));
    std::fflush(stdout);
    last_print = t;
    landed = before_waiter = sum_us = max_us = 0;
    buckets = {};
}

std::unordered_map<u64, ReadbackWindow> g_rb_window_bytes;

ReadbackLatency& ProcessReadbackLatency() {
    static ReadbackLatency latency{ReadbackSteadyNs};
    return latency;
}

void NoteReadbackQueued(Vulkan::Scheduler& scheduler, u64 tick) {
    ReadbackLatency& latency = ProcessReadbackLatency();
    if (latency.NoteQueued(tick)) {
        // latency refers to a function-local static, so the captured reference stays valid after
        // this call returns.
        scheduler.DeferPriorityOperationAt(tick, [&latency, tick] { latency.NoteCompleted(tick); });
    }
}

void NoteReadbackLanded(u64 tick) {
    ProcessReadbackLatency().NoteLanded(tick);
}

std::string AccountReadbackWindows(std::span<const std::pair<u64, u64>> pieces, bool protect_all,
                                   s64 now_ns) {
    static s64 last_report = 0;
    static bool started = false;
    std::string report;
    {
        std::scoped_lock lock{g_rb_stats_mutex};
        for (const auto& [address, size] : pieces) {
            // A piece is booked whole to the window of its first byte: 0x30000 bytes at 0x1f0000
            // all go to window 1, though they reach into window 2.
            ReadbackWindow& window = g_rb_window_bytes[address >> 20];
            window.bytes += size;
            window.pieces += 1;
            if (protect_all) {
                g_rb_window_kinds[address >> 20] |= 0x10;
            }
        }
        if (!started) {
            started = true;
            last_report = now_ns;
        }
        if (now_ns - last_report <= kReadbackReportPeriodNs - 1) {
            return {};
        }
        last_report = now_ns;
        std::vector<std::pair<u64, u64>> windows;
        u64 total = 0;
        for (const auto& [window, stats] : g_rb_window_bytes) {
            windows.emplace_back(stats.bytes, window);
            total += stats.bytes;
        }
        // Pairs compare by bytes first, so the largest windows lead and ties go to the higher
        // address. The loop below prints at most 16, while the heading counts them all.
        std::sort(windows.begin(), windows.end(), std::greater<>{});
        report = fmt::format("Readback windows (5 s): {:.1f} MB in {} windows\n", total / 1e6,
                             windows.size());
        constexpr std::array<const char*, 5> kKindWords{"small ", "hot ", "cp ", "shared ", "eop "};
        for (std::size_t i = 0; i < std::min<std::size_t>(16, windows.size()); ++i) {
            const u64 window = windows[i].second;
            const auto kinds_it = g_rb_window_kinds.find(window);
            const u32 kinds = kinds_it != g_rb_window_kinds.end() ? kinds_it->second : 0;
            std::array<const char*, 5> words{};
            for (u32 bit = 0; bit < 5; ++bit) {
                words[bit] = (kinds >> bit) & 1 ? kKindWords[bit] : "";
            }
            report += fmt::format("  {:#x}: {:.1f} MB, {} pieces, {}{}{}{}{}{}\n", window << 20,
                                  windows[i].first / 1e6, g_rb_window_bytes[window].pieces,
                                  words[0], words[1], words[2], words[3], words[4], "");
        }
        g_rb_window_bytes.clear();
        g_rb_window_kinds.clear();
    }
    // Writer lists are looked up with the statistics mutex released.
    std::string text;
    std::size_t begin = 0;
    while (begin < report.size()) {
        const std::size_t end = report.find('\n', begin);
        std::string line = report.substr(begin, end - begin);
        if (line.starts_with("  0x")) {
            // The window number is parsed back from the text: past the two spaces, strtoull reads
            // up to the colon, so 0x1200000 >> 20 gives window 0x12.
            line += WindowWriters(std::strtoull(line.c_str() + 2, nullptr, 16) >> 20);
        }
        text += line;
        text += '\n';
        begin = end + 1;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return text;
}

} // namespace VideoCore
