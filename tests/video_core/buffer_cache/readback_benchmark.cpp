// Issuing an asynchronous readback of 1 MiB of GPU-written data against the
// synchronous download of the same bytes: time on the issuing thread, in one
// run. Writing the data and landing the asynchronous readback are not timed.

#include <cstring>
#include <memory>
#include <utility>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"

#include "video_core/buffer_cache/benchmark_device.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/texture_cache_access.h"

namespace {

constexpr u64 kRange = 1ULL << 20;

struct Setup : CacheBenchmark::Device {
    Setup() {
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

    VideoCore::NoImages no_images;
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
