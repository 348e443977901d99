#include "video_core/renderer_vulkan/rasterizer/vk_gpu_profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

constexpr u64 kReportIntervalNs = 5'000'000'000;

u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

std::unique_ptr<GpuProfiler> GpuProfiler::Init(const Instance& instance, Scheduler& scheduler,
                                               Clock clock) {
    const char* value = std::getenv("QUARN_GPU_PROFILE");
    if (value == nullptr || value[0] != '1') {
        return nullptr;
    }
    return std::make_unique<GpuProfiler>(instance, scheduler, clock != nullptr ? clock : SteadyNs);
}

GpuProfiler::GpuProfiler(const Instance& instance, Scheduler& scheduler_, Clock clock_)
    : device{instance.GetDevice()}, scheduler{scheduler_}, clock{clock_} {
    const vk::QueryPoolCreateInfo pool_info{
        .queryType = vk::QueryType::eTimestamp,
        .queryCount = kSlots * kQueriesPerSlot,
    };
    pool = Check<"create timestamp query pool">(device.createQueryPoolUnique(pool_info));
    device.resetQueryPool(*pool, 0, kSlots * kQueriesPerSlot);
    period_ns = static_cast<double>(instance.GetProperties().limits.timestampPeriod);
    for (std::vector<u64>& slot_labels : labels) {
        slot_labels.reserve(kQueriesPerSlot);
    }
    last_report_ns = clock();
    std::printf("GPU profile: on (timestamp period %.2f ns)\n", period_ns);
    std::fflush(stdout);
}

GpuProfiler::~GpuProfiler() {
    scheduler.Finish();
}

bool GpuProfiler::HasLabel(u64 key) const {
    return names.contains(key);
}

void GpuProfiler::AddLabel(u64 key, const char* text) {
    names.try_emplace(key, text);
}

void GpuProfiler::WriteTimestamp(u64 key) {
    u32& count = counts[current];
    if (count >= kLabelledPerSlot || collecting) {
        return;
    }
    scheduler.EndRendering();
    const u32 query = current * kQueriesPerSlot + count;
    ++count;
    labels[current].push_back(key);
    last_written = key;
    scheduler.Record([pool = *pool, query](vk::CommandBuffer cmdbuf) {
        cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eAllCommands, pool, query);
    });
}

void GpuProfiler::BeginFrame() {
    if (const u32 count = counts[current]; count >= 1) {
        scheduler.EndRendering();
        const u32 query = current * kQueriesPerSlot + count;
        ++counts[current];
        scheduler.Record([pool = *pool, query](vk::CommandBuffer cmdbuf) {
            cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eAllCommands, pool, query);
        });
        pending[current] = true;
        closed_ticks[current] = scheduler.CurrentTick();
    }
    current = (current + 1) % kSlots;
    if (pending[current]) {
        Collect(current);
    }
    ResetSlot(current);
    Print();
}

void GpuProfiler::ResetSlot(u32 slot) {
    if (counts[slot] != 0) {
        device.resetQueryPool(*pool, slot * kQueriesPerSlot, counts[slot]);
    }
    counts[slot] = 0;
    labels[slot].clear();
    pending[slot] = false;
}

void GpuProfiler::Collect(u32 slot) {
    // A wait for results whose commands were never submitted would not end:
    // the submission that carries them is made and waited for first. The
    // submission's own mark would land in the slot being read: it is left out.
    collecting = true;
    scheduler.Wait(closed_ticks[slot]);
    collecting = false;
    const u32 count = counts[slot];
    std::vector<u64> results(count);
    const vk::Result result = device.getQueryPoolResults(
        *pool, slot * kQueriesPerSlot, count, results.size() * sizeof(u64), results.data(),
        sizeof(u64), vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait);
    if (result != vk::Result::eSuccess) {
        return;
    }
    for (u32 i = 0; i + 1 < count; ++i) {
        const u64 ticks = results[i + 1] - results[i];
        Total& total = totals[labels[slot][i]];
        total.ms += static_cast<double>(ticks) * period_ns / 1'000'000.0;
        total.ticks += ticks;
        ++total.intervals;
    }
    last_frame_ticks = results[count - 1] - results[0];
    ++frames;
}

void GpuProfiler::Print() {
    const u64 now = clock();
    if (now - last_report_ns < kReportIntervalNs || frames == 0) {
        return;
    }
    last_report_ns = now;
    std::vector<std::pair<u64, Total>> sorted(totals.begin(), totals.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    double sum_ms = 0.0;
    for (const auto& [key, total] : sorted) {
        sum_ms += total.ms;
    }
    const double per_frame = static_cast<double>(frames);
    std::printf("GPU profile: %.2f ms/frame over %llu frames, %zu labels\n", sum_ms / per_frame,
                static_cast<unsigned long long>(frames), sorted.size());
    const std::size_t shown = std::min<std::size_t>(sorted.size(), kPrintedLabels);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& [key, total] = sorted[i];
        const auto name = names.find(key);
        std::printf("  %6.3f ms/frame %5.1f/frame  %s\n", total.ms / per_frame,
                    static_cast<double>(total.intervals) / per_frame,
                    name != names.end() ? name->second.c_str() : "");
    }
    std::fflush(stdout);
    totals.clear();
    frames = 0;
}

} // namespace Vulkan
