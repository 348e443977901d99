// A lookup answered by the memo against the page-table walk of the same
// request (the memo switched off by host-mask bit 7), in one run.

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"

#include "video_core/buffer_cache/benchmark_device.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/texture_cache/texture_cache.h"

// Times FindImage on one fixed request in two benchmarks, one with the lookup memo active and one
// with it turned off through the global mask declared here. Both share one lazily built set of
// caches in which the request is already registered, so they differ only in that mask bit. The
// entry point hands their names to a reporter that relates the two times.
extern "C" std::uint64_t runtime_disabled_optimizations;

namespace {

using VideoCore::ImageInfo;
using VideoCore::TextureCache;

constexpr u64 kBase = 0x80'0000'0000ULL;
// Images sharing the request's 1 MiB page, so the walk has a list to scan.
constexpr u32 kNeighbours = 16;

ImageInfo Linear(u64 address, u32 width, u32 height) {
    ImageInfo info;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.width = width;
    info.height = height;
    info.pitch = width;
    info.num_bits = 32;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearGeneral;
    info.array_mode = AmdGpu::ArrayMode::ArrayLinearGeneral;
    info.guest_address = address;
    // Runs once dimensions, pitch and bit depth are set. A 64x64 image at 32 bits takes 0x4000
    // bytes, the spacing Setup uses, so neighbours touch without overlapping.
    info.UpdateSize();
    return info;
}

struct Caches {
    Caches(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Vulkan::Runtime& runtime,
           VideoCore::PageManager& pages)
        : buffers{instance, scheduler, runtime, nullptr, textures, pages},
          textures{instance, scheduler, runtime, nullptr, buffers, pages} {}

    VideoCore::BufferCache buffers;
    TextureCache textures;
};

// One cache for the whole run, its images registered once.
struct Setup : CacheBenchmark::Device {
    Setup() {
        caches = std::make_unique<Caches>(*instance, *scheduler, *runtime, *pages);
        for (u32 i = 0; i < kNeighbours; ++i) {
            Desc(Linear(kBase + i * 0x4000, 64, 64));
            (void)caches->textures.FindImage(desc);
        }
        // Repeats the third neighbour, 2 * 0x4000 = 0x8000, so the timed lookups ask for an image
        // that is already registered.
        Desc(Linear(kBase + 0x8000, 64, 64));
        scheduler->Finish();
    }
    // Members are destroyed after this body, so GPU work is waited for while the caches still
    // exist.
    ~Setup() {
        scheduler->Finish();
    }

    void Desc(const ImageInfo& info) {
        desc = {.info = info, .view_info = {}, .type = TextureCache::BindingType::Texture};
        desc.view_info.format = info.pixel_format;
    }

    std::unique_ptr<Caches> caches;
    TextureCache::ImageDesc desc;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void LookupFromMemo(benchmark::State& state) {
    Setup& setup = Shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.caches->textures.FindImage(setup.desc));
    }
}
BENCHMARK(LookupFromMemo);

void LookupByWalk(benchmark::State& state) {
    Setup& setup = Shared();
    // The mask is global to the process; restoring it after the loop keeps a later benchmark from
    // running without the memo.
    const u64 saved = runtime_disabled_optimizations;
    runtime_disabled_optimizations |= 1ULL << TextureCache::kNoLookupMemoBit;
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.caches->textures.FindImage(setup.desc));
    }
    runtime_disabled_optimizations = saved;
}
BENCHMARK(LookupByWalk);

} // namespace

int main(int argc, char** argv) {
    BenchmarkRatio::RatioReporter reporter{
        "Lookup from the memo vs the page-table walk, times faster", "LookupFromMemo",
        "LookupByWalk"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
