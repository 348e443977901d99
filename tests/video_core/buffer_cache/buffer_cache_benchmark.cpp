// Synchronising an unchanged 4 MiB range (the tracker finds nothing to
// upload) against copying the same bytes, in one run.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

constexpr u64 kRange = 4ULL << 20;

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

// One cache for the whole run, with its range uploaded once.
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
        arena = cache->ObtainBuffer(address, kRange, false, false).first;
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
    VideoCore::Buffer* arena = nullptr;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void SynchronizeUnchanged(benchmark::State& state) {
    Setup& setup = Shared();
    for (auto _ : state) {
        setup.cache->SynchronizeMemory(setup.arena, setup.address, kRange, false, false);
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kRange));
}
BENCHMARK(SynchronizeUnchanged);

void CopyRange(benchmark::State& state) {
    Setup& setup = Shared();
    std::vector<u8> out(kRange);
    for (auto _ : state) {
        std::memcpy(out.data(), Host::BackingPointer(setup.address), kRange);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kRange));
}
BENCHMARK(CopyRange);

} // namespace

int main(int argc, char** argv) {
    BenchmarkRatio::RatioReporter reporter{"Unchanged 4 MiB synchronised vs copied, times faster",
                                           "SynchronizeUnchanged", "CopyRange"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
