
/*
 * Handles guest page faults by first emptying the draw pipe, then bringing GPU results back or
 * dropping stale cached data, so that the faulting access can go ahead. Write, read and stuck-page
 * faults each have an entry point on the rasterizer; writes and reads end in the same landing
 * step, which deals with a page that is still read-protected. That step runs directly for GPU-side
 * callers and otherwise goes through the command processor, optionally after waiting on the guest
 * thread. Around this sit optional statistics, switched by environment variables, whose counters
 * are process-wide and are emptied each time a report is printed.
 */
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/renderer_interface.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_fault_reports.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>
#include "video_core/texture_cache/texture_cache.h"

// Guest page faults the page manager hands over: writes, reads of pages whose
// GPU data has not landed yet, and pages that keep faulting.
namespace Vulkan {

namespace {

// Bounds the poll-and-wait rounds on the guest thread before the landing is handed to the command
// thread.
constexpr u32 kLandingTries = 4;
constexpr u64 kCaptureWaitLogNs = 2'000'000'000;
constexpr u32 kCaptureWaitLogs = 4;

// QUARN_FAULT_STATS: on when set and not beginning with '0'.
bool FaultStatsOn() {
    // The variable is read once, on the first call, so changing it later has no effect. Set but
    // empty counts as on, because the first character is then the terminator and not '0'.
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FAULT_STATS");
        return value != nullptr && value[0] != '0';
    }();
    return on;
}

// QUARN_FAULT_TIMES: on when it begins with '1'.
bool FaultTimesOn() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_FAULT_TIMES");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

// QUARN_LAND_ON_GUEST: on when it begins with '1'.
bool LandOnGuest() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_LAND_ON_GUEST");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

u64 FaultsSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Whole seconds, rounded down, so intervals measured with it can be off by almost a second.
u64 SteadySeconds() {
    return FaultsSteadyNs() / 1'000'000'000;
}

double Ms(u64 ns) {
    return static_cast<double>(ns) / 1e6;
}

// Flushes at once so a report shows up even when stdout is buffered.
void PrintReport(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// Built on first use and shared by every caller in the process, as are the two accessors below.
WriteFaultSites& FaultSites() {
    static WriteFaultSites sites;
    return sites;
}

WriteFaultTimes& FaultTimes() {
    static WriteFaultTimes times;
    return times;
}

ReadbackLandings& Landings() {
    static ReadbackLandings landings;
    return landings;
}

} // namespace

// Limits are exclusive: a total equal to a limit falls into the next bucket. Anything at or above
// the last limit gets index kLimits.size(), the fifth slot, which the report labels >=10ms.
u32 WriteFaultTimes::Bucket(u64 total_ns) {
    for (u32 i = 0; i < kLimits.size(); ++i) {
        if (total_ns < kLimits[i]) {
            return i;
        }
    }
    return static_cast<u32>(kLimits.size());
}

// Adds one fault to the running totals and returns a report at most about every five seconds. The
// counters are relaxed atomics because faults can arrive on several threads and no other data is
// ordered by them; only the slow list needs the mutex.
std::optional<std::string> WriteFaultTimes::Note(u64 address, bool gpu_side,
                                                 const WriteFaultSteps& steps, u64 now_seconds) {
    u64 total = 0;
    for (std::size_t i = 0; i < kWriteFaultSteps; ++i) {
        step_ns[i].fetch_add(steps[i], std::memory_order_relaxed);
        total += steps[i];
    }
    const u32 bucket = Bucket(total);
    counts[bucket].fetch_add(1, std::memory_order_relaxed);
    sums[bucket].fetch_add(total, std::memory_order_relaxed);
    gpu_side_count.fetch_add(gpu_side ? 1 : 0, std::memory_order_relaxed);
    if (total > kSlowAboveNs) {
        std::scoped_lock lock{slow_mutex};
        slow.push_back({total, address, steps, static_cast<u8>(gpu_side ? 1 : 0)});
    }

    u64 last = last_report.load(std::memory_order_relaxed);
    // Zero means no window has started yet: the first fault only sets the start time, so the first
    // report covers a full window.
    if (last == 0) {
        last_report.compare_exchange_strong(last, now_seconds, std::memory_order_relaxed);
        return std::nullopt;
    }
    // With last at 100, a fault at second 104 returns nothing and one at 105 may report. The
    // exchange lets a single thread claim the window when several get here together.
    if (now_seconds <= last + 4 ||
        !last_report.compare_exchange_strong(last, now_seconds, std::memory_order_relaxed)) {
        return std::nullopt;
    }
    return TakeReport();
}

// Takes and zeroes each counter with one exchange, so a fault noted meanwhile is not lost, though
// its parts may be split between this report and the next.
std::string WriteFaultTimes::TakeReport() {
    std::array<u64, 5> count{};
    std::array<u64, 5> sum{};
    WriteFaultSteps step{};
    u64 faults = 0;
    u64 total_ns = 0;
    for (std::size_t i = 0; i < count.size(); ++i) {
        count[i] = counts[i].exchange(0, std::memory_order_relaxed);
        sum[i] = sums[i].exchange(0, std::memory_order_relaxed);
        faults += count[i];
        total_ns += sum[i];
    }
    for (std::size_t i = 0; i < kWriteFaultSteps; ++i) {
        step[i] = step_ns[i].exchange(0, std::memory_order_relaxed);
    }
    const u64 gpu_side = gpu_side_count.exchange(0, std::memory_order_relaxed);
    std::string text = fmt::format(
        "Write fault times (5 s): {} faults ({} GPU-side), {:.1f} ms; <20us {} {:.1f} ms, "
        "<100us {} {:.1f} ms, <1ms {} {:.1f} ms, <10ms {} {:.1f} ms, >=10ms {} {:.1f} ms; "
        "steps: image readbacks {:.1f} ms, buffers {:.1f} ms, images {:.1f} ms, extend {:.1f} "
        "ms, land {:.1f} ms",
        faults, gpu_side, Ms(total_ns), count[0], Ms(sum[0]), count[1], Ms(sum[1]), count[2],
        Ms(sum[2]), count[3], Ms(sum[3]), count[4], Ms(sum[4]), Ms(step[0]), Ms(step[1]),
        Ms(step[2]), Ms(step[3]), Ms(step[4]));
    // Longest faults first, then only the top kSlowShown are printed. The whole list is cleared,
    // including entries not shown, so it does not grow from window to window.
    std::scoped_lock lock{slow_mutex};
    std::sort(slow.begin(), slow.end(),
              [](const SlowFault& a, const SlowFault& b) { return a.total_ns > b.total_ns; });
    const std::size_t shown = std::min(slow.size(), kSlowShown);
    for (std::size_t i = 0; i < shown; ++i) {
        const SlowFault& fault = slow[i];
        text += fmt::format("\n  slow write fault {:#x}: {:.2f} ms (image readbacks {:.2f}, "
                            "buffers {:.2f}, images {:.2f}, extend {:.2f}, land {:.2f}){}",
                            fault.address, Ms(fault.total_ns), Ms(fault.steps[0]),
                            Ms(fault.steps[1]), Ms(fault.steps[2]), Ms(fault.steps[3]),
                            Ms(fault.steps[4]), fault.gpu_side != 0 ? " GPU-side" : "");
    }
    slow.clear();
    return text;
}

// Counts a fault by write site and by 1 MiB address window. The windows map is changed without a
// lock, unlike the atomic site counters, so calls must not overlap; OnWriteFault calls it only
// when OnStageA() holds.
std::optional<std::string> WriteFaultSites::Count(u32 site, u64 address, u64 now_ns) {
    sites[ClampSite(site)].fetch_add(1, std::memory_order_relaxed);
    // Address 0x12345678 is counted under key 0x123 and listed as 0x12300000.
    ++windows[address >> 20];
    u64 last = last_report.load(std::memory_order_relaxed);
    if (last == 0) {
        last_report.compare_exchange_strong(last, now_ns, std::memory_order_relaxed);
        return std::nullopt;
    }
    if (now_ns - last < kReportNs ||
        !last_report.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::string listed;
    for (const auto& [window, faults] : windows) {
        listed += fmt::format(" {:#x}:{}", window << 20, faults);
    }
    windows.clear();
    std::array<unsigned long long, 8> taken{};
    for (std::size_t i = 0; i < taken.size(); ++i) {
        taken[i] = sites[i].exchange(0, std::memory_order_relaxed);
    }
    // Slot 0 holds the "other" count, hence its place at the end of the arguments.
    return fmt::format("GPU thread write faults (5 s): WriteData {}, inline {}, compute {}, DMA "
                       "{}, fence {}, other {}; windows{}\n",
                       taken[1], taken[2], taken[3], taken[4], taken[5], taken[0], listed);
}

std::optional<std::string> ReadbackLandings::TakeReport(u64 now_seconds) {
    u64 last = last_report.load(std::memory_order_relaxed);
    // The exchange picks one reporting thread per window; the rest leave the counters untouched
    // for it.
    if (now_seconds < last + 5 ||
        !last_report.compare_exchange_strong(last, now_seconds, std::memory_order_relaxed)) {
        return std::nullopt;
    }
    const u32 at_once = done_at_once.exchange(0, std::memory_order_relaxed);
    const u32 after_wait = waited.exchange(0, std::memory_order_relaxed);
    const u64 us = wait_us.exchange(0, std::memory_order_relaxed);
    const u32 on_command_thread = fallback.exchange(0, std::memory_order_relaxed);
    return fmt::format("Readback watch landings (5 s): {} found landed, {} after the guest thread "
                       "waited ({:.1f} ms), {} on the command thread\n",
                       at_once, after_wait, static_cast<double>(us) / 1000.0, on_command_thread);
}

// Returns false when the eight bytes at addr are not mapped, which leaves the caches untouched.
// The timed and untimed paths make the same cache calls in the same order, so a change to one must
// be made to the other.
bool Rasterizer::OnWriteFault(u64 addr, bool gpu_side) {
    if (FaultStatsOn() && OnStageA()) {
        if (const auto report = FaultSites().Count(g_gpu_write_site, addr, FaultsSteadyNs())) {
            PrintReport(*report);
        }
    }
    const bool timed = FaultTimesOn();
    const u64 start = timed ? FaultsSteadyNs() : 0;
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "OnWriteFault");
    WaitDrawPipeForCapture();
    if (!timed) {
        DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "InvalidateMemory");
    }
    if (!IsMapped(addr, 8)) {
        return false;
    }
    VideoCore::BufferCache& buffers = GetBufferCache();
    VideoCore::TextureCache& textures = GetTextureCache();
    if (!timed) {
        textures.ResolveReadbacks(addr, 8, gpu_side, VideoCore::ReadbackSource::CpuWrite);
        buffers.InvalidateMemory(addr, 8, gpu_side);
        textures.InvalidateMemory(addr, 8);
        buffers.ExtendWriteFault(addr);
        LandWatchedReadback(addr, gpu_side);
        return true;
    }
    WriteFaultSteps steps{};
    // The first step is measured from function entry, so the "image readbacks" figure also
    // includes draining the pipe, any capture wait and the mapping check.
    u64 mark = start;
    const auto step_done = [&](std::size_t step) {
        const u64 now = FaultsSteadyNs();
        steps[step] = now - mark;
        mark = now;
    };
    textures.ResolveReadbacks(addr, 8, gpu_side, VideoCore::ReadbackSource::CpuWrite);
    step_done(0);
    buffers.InvalidateMemory(addr, 8, gpu_side);
    step_done(1);
    textures.InvalidateMemory(addr, 8);
    step_done(2);
    buffers.ExtendWriteFault(addr);
    step_done(3);
    LandWatchedReadback(addr, gpu_side);
    step_done(4);
    NoteWriteFaultTime(addr, gpu_side, steps);
    return true;
}

// Brings GPU data for the range back to guest memory; returns false if the range is not mapped.
bool Rasterizer::ReadMemory(u64 addr, u64 size, bool gpu_side) {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "ReadMemory");
    WaitDrawPipeForCapture();
    if (!IsMapped(addr, size)) {
        return false;
    }
    VideoCore::BufferCache& buffers = GetBufferCache();
    // The buffer cache read is skipped only when the texture cache returned true and the tracker
    // shows no GPU-modified data in the range.
    const bool pending =
        GetTextureCache().ResolveReadbacks(addr, size, gpu_side, VideoCore::ReadbackSource::CpuRead);
    // The tracker's page marks are safe to read from any thread.
    if (!pending || buffers.Tracker().IsRegionGpuModified(addr, size)) {
        buffers.ReadMemory(addr, size, false, gpu_side);
    }
    LandWatchedReadback(addr, gpu_side);
    return true;
}

void Rasterizer::ReleaseStuckPage(u64 page, bool is_write, bool gpu_side) {
    DrainDrawPipe(DrawPipe::kSiteRasterizer, 0, "ReleaseStuckPage");
    GetBufferCache().ReleaseStuckPage(page, is_write, gpu_side);
}

void Rasterizer::WaitDrawPipeForCapture() {
    // Only the GPU command thread drains the pipe; a capture job working for
    // it waits until the recording thread has emptied it.
    if (draw_pipe == nullptr || !PipelineCache::capturing_for_gpu_thread || DrawPipe::on_stage_b) {
        return;
    }
    // Shared by all threads: each wait logs at most once, and the process prints at most
    // kCaptureWaitLogs lines.
    static std::atomic<u32> logged{0};
    const u64 start = FaultsSteadyNs();
    bool reported = false;
    // Equal positions mean the pipe is empty. The loop has no timeout; passing two seconds only
    // logs.
    while (draw_pipe->ReadPosition() != draw_pipe->WritePosition()) {
        if (!reported && FaultsSteadyNs() - start >= kCaptureWaitLogNs) {
            reported = true;
            if (logged.fetch_add(1, std::memory_order_relaxed) < kCaptureWaitLogs) {
                std::puts("Draw pipe: shader capture fault waiting for the recording thread for 2 s");
                std::fflush(stdout);
            }
        }
        std::this_thread::yield();
    }
}

void Rasterizer::NoteWriteFaultTime(u64 addr, bool gpu_side, const WriteFaultSteps& steps) {
    if (const auto report = FaultTimes().Note(addr, gpu_side, steps, SteadySeconds())) {
        // The fault time report has no trailing newline, unlike the other two, so it is added
        // here.
        PrintReport(*report + "\n");
    }
}

// Last step of a read or write fault: if the page is still read-watched, the guest access would
// fault again, so the readback holding the watch is landed now.
void Rasterizer::LandWatchedReadback(u64 addr, bool gpu_side) {
    if (!pages->IsReadWatched(addr)) {
        return;
    }
    ReadbackLandings& landings = Landings();
    const u32 landed = landings.CountLanding();
    // The count starts at one, while LogsLanding is given a zero-based index.
    if (ReadbackLandings::LogsLanding(landed - 1)) {
        std::printf("Readback watch: a fault at %#llx left its page read-protected: landing the "
                    "readback (%u so far)\n",
                    static_cast<unsigned long long>(addr), landed);
        std::fflush(stdout);
    }
    // Rounds down to the page start, which needs a power-of-two page size: with 0x1000, 0x12345
    // becomes 0x12000.
    const u64 page = addr & ~(VideoCore::PageManager::kPageSize - 1);
    VideoCore::BufferCache& buffers = GetBufferCache();
    // Without a command processor the caller is the only thread that records.
    if (gpu_side || liverpool == nullptr) {
        buffers.LandReadbacksWatching(page);
        return;
    }
    const auto report = [&landings] {
        if (const auto text = landings.TakeReport(SteadySeconds())) {
            PrintReport(*text);
        }
    };
    // Waits for the GPU on the guest thread, leaving the command thread free to go on; each round
    // polls there, then waits here.
    if (LandOnGuest()) {
        for (u32 attempt = 0; attempt < kLandingTries; ++attempt) {
            u64 tick = 0;
            bool submitted = false;
            // The lambda writes to locals of this frame that are read right after, so this relies
            // on SendFaultCommand returning only once the command has run.
            liverpool->SendFaultCommand([&] {
                buffers.PollReadbacksNow();
                tick = buffers.WatchingTick(page);
                // Only ticks below the current one count as submitted: with CurrentTick() at 12,
                // tick 11 can be waited for, but 12 is still being recorded and the loop gives up.
                submitted = tick != 0 && tick < scheduler.CurrentTick();
            });
            // Zero means no readback watches the page. If the page is still protected even so,
            // waiting cannot help and the command thread takes over.
            if (tick == 0) {
                if (pages->IsReadWatched(addr)) {
                    break;
                }
                // True only in the first round, when no wait was needed.
                landings.FoundLanded(attempt == 0);
                report();
                return;
            }
            if (!submitted) {
                break;
            }
            const u64 wait_start = FaultsSteadyNs();
            scheduler.GetMasterSemaphore()->Wait(tick);
            // Stored in microseconds; the report turns it into milliseconds.
            landings.Waited((FaultsSteadyNs() - wait_start) / 1000);
        }
        // Reached on either break, or when the last round's wait ends without another poll.
        landings.FellBack();
    }
    report();
    // Without guest-side landing this is the normal route; with it, the fallback.
    liverpool->SendFaultCommand([&buffers, page] { buffers.LandReadbacksWatching(page); });
}

} // namespace Vulkan
