// Issuing an asynchronous readback of 1 MiB of GPU-written data against the
// synchronous download of the same bytes: time on the issuing thread, in one
// run. Writing the data and landing the asynchronous readback are not timed.

#include <cstring>
#include <memory>
#include <utility>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"

#include "guest_memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_entry_points.h"
#include "video_core/buffer_cache/texture_cache_access.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

constexpr u64 kRange = 1ULL << 20;

class NoFaults final : public VideoCore::FaultEntryPoints {
public:
    bool IsGpuSideThread() const override {
        return false;
    }
    bool IsMapped(u64, u64) override {
        return false;
    }
    bool OnWriteFault(u64, bool) override {
        return false;
    }
    bool ReadMemory(u64, u64, bool) override {
        return false;
    }
    void ReleaseStuckPage(u64, bool, bool) override {}
};

struct Setup {
    Setup() {
        setenv("QUARN_STREAM_MB", "64", 1);
        Host::MapGuestMemory();
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        pages = std::make_unique<VideoCore::PageManager>(&faults);
        cache = std::make_unique<VideoCore::BufferCache>(*instance, *scheduler, *runtime, nullptr,
                                                         no_images, *pages);
        address = Host::AllocateGuest(kRange, 0x10000);
        std::memset(Host::BackingPointer(address), 0x3C, kRange);
    }

    // The GPU writes the range; its work has finished before timing resumes.
    void GpuWrite(u32 value) {
        const auto [arena, offset] = cache->ObtainBuffer(address, kRange, true, false);
        runtime->FillBuffer(arena, offset, kRange, value);
        scheduler->Finish();
    }

    NoFaults faults;
    VideoCore::NoImages no_images;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<VideoCore::PageManager> pages;
    std::unique_ptr<VideoCore::BufferCache> cache;
    u64 address = 0;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void AsyncReadbackIssue(benchmark::State& state) {
    Setup& setup = Shared();
    const std::pair<u64, u64> range{setup.address, kRange};
    u32 value = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.GpuWrite(++value);
        state.ResumeTiming();
        setup.cache->DownloadRangesAsync({&range, 1}, false, false, false);
        state.PauseTiming();
        setup.cache->CompleteReadbacks(true, setup.scheduler->CurrentTick());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kRange));
}
BENCHMARK(AsyncReadbackIssue);

void SynchronousDownload(benchmark::State& state) {
    Setup& setup = Shared();
    const std::pair<u64, u64> range{setup.address, kRange};
    u32 value = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.GpuWrite(++value);
        state.ResumeTiming();
        setup.cache->DownloadRanges({&range, 1});
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kRange));
}
BENCHMARK(SynchronousDownload);

} // namespace

int main(int argc, char** argv) {
    BenchmarkRatio::RatioReporter reporter{
        "1 MiB readback: asynchronous issue vs synchronous download, times faster",
        "AsyncReadbackIssue", "SynchronousDownload"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
