// Synchronising an unchanged 4 MiB range (the tracker finds nothing to
// upload) against copying the same bytes, in one run.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"

#include "video_core/buffer_cache/benchmark_device.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/texture_cache_access.h"

namespace {

constexpr u64 kRange = 4ULL << 20;

// One cache for the whole run, with its range uploaded once.
struct Setup : CacheBenchmark::Device {
    Setup() {
        // The cache keeps using the base class's objects and no_images, which is declared before
        // it and therefore destroyed after it.
        cache = std::make_unique<VideoCore::BufferCache>(*instance, *scheduler, *runtime, nullptr,
                                                         no_images, *pages);
        address = Host::AllocateGuest(kRange, 0x10000);
        std::memset(Host::BackingPointer(address), 0x3C, kRange);
        arena = cache->ObtainBuffer(address, kRange, false, false).first;
        // Waits for the first upload, so that none of its work falls into the timed loops.
        scheduler->Finish();
    }

    VideoCore::NoImages no_images;
    std::unique_ptr<VideoCore::BufferCache> cache;
    u64 address = 0;
    VideoCore::Buffer* arena = nullptr;
};

// Built on first use, before the calling benchmark's loop starts, and then shared so that the
// upload happens once.
Setup& Shared() {
    static Setup setup;
    return setup;
}

void SynchronizeUnchanged(benchmark::State& state) {
    Setup& setup = Shared();
    for (auto _ : state) {
        // Nothing writes to the range between iterations, so this times only the check for
        // changes.
        setup.cache->SynchronizeMemory(setup.arena, setup.address, kRange, false, false);
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kRange));
}
BENCHMARK(SynchronizeUnchanged);

void CopyRange(benchmark::State& state) {
    Setup& setup = Shared();
    // Filling the vector here touches its pages before timing begins.
    std::vector<u8> out(kRange);
    for (auto _ : state) {
        std::memcpy(out.data(), Host::BackingPointer(setup.address), kRange);
        // Together with the clobber below, this keeps the compiler from dropping a copy whose
        // result is never read.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kRange));
}
BENCHMARK(CopyRange);

} // namespace

int main(int argc, char** argv) {
    // The two names must match the benchmark functions above.
    BenchmarkRatio::RatioReporter reporter{"Unchanged 4 MiB synchronised vs copied, times faster",
                                           "SynchronizeUnchanged", "CopyRange"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
