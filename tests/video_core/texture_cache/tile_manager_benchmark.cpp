// GPU detiling of a 2048x2048 32-bit image, macro-tiled (Thin2DThin) and
// micro-tiled (Thin1DThin), against a plain buffer-to-image copy of the same
// bytes on the same device, in one run. Run with repetitions and
// --benchmark_enable_random_interleaving=true for interleaved medians.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_ratio.h"
#include "common/slot_vector.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/tile_manager.h"

namespace {

using VideoCore::ImageInfo;
using VideoCore::MemoryType;

constexpr u32 kSize = 2048;

// Describes a square single-mip surface that differs between calls only in its tile mode, so both
// detile runs handle the same 2048 x 2048 x 4 = 16 MiB of texels. UpdateSize comes last because it
// derives the guest size and mip layout from the fields set before it.
ImageInfo TiledInfo(AmdGpu::TileMode tile_mode) {
    ImageInfo info;
    info.props.is_tiled = 1;
    info.pixel_format = vk::Format::eR32Uint;
    info.tile_mode = tile_mode;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.num_bits = 32;
    info.width = kSize;
    info.pitch = kSize;
    info.height = kSize;
    info.UpdateSize();
    return info;
}

// Everything the timed loops share, built once. Members are declared in order of dependence and
// destroyed in reverse, so the image goes before the view storage it refers to, and the instance
// goes last.
struct Setup {
    Setup() {
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler,
                                                           MemoryType::Stream, 4ULL << 20);
        tiles = std::make_unique<VideoCore::TileManager>(*instance, *scheduler, *runtime, *stream);
        info = TiledInfo(AmdGpu::TileMode::Thin2DThin);
        micro_info = TiledInfo(AmdGpu::TileMode::Thin1DThin);
        // One source buffer serves both tile modes, so it takes the larger of the two guest sizes.
        const u64 size = std::max(info.guest_size, micro_info.guest_size);
        source = std::make_unique<VideoCore::Buffer>(*instance, 0, size, MemoryType::DeviceLocal);
        // The source is device-local, so the GPU fills it instead of a copy through mapped memory.
        // The value does not matter, since only time is measured.
        runtime->FillBuffer(source.get(), 0, size, 0x5A5A5A5A);
        image = std::make_unique<VideoCore::Image>(*instance, *runtime, views, info);
        // The pipelines are built outside the timed loop.
        (void)tiles->DetileImage(source.get(), 0, info);
        (void)tiles->DetileImage(source.get(), 0, micro_info);
        // Completes the fill and both warm-up detiles here, so that none of their work is left to
        // run inside the first timed iteration.
        runtime->FlushBarriers();
        scheduler->Finish();
    }
    ~Setup() {
        // Waits for the GPU before the members are destroyed, as submitted work may still use
        // them.
        scheduler->Finish();
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<VideoCore::TileManager> tiles;
    ImageInfo info;
    ImageInfo micro_info;
    std::unique_ptr<VideoCore::Buffer> source;
    Common::SlotVector<VideoCore::ImageView> views;
    std::unique_ptr<VideoCore::Image> image;
};

Setup& Shared() {
    // Built on the first call and kept until the process exits. The benchmarks call this before
    // their loops, so the construction is not timed.
    static Setup setup;
    return setup;
}

void Detile(benchmark::State& state, const ImageInfo& info) {
    Setup& setup = Shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.tiles->DetileImage(setup.source.get(), 0, info));
        setup.runtime->FlushBarriers();
        // Waiting in each iteration makes the measured time cover recording, submission and the
        // GPU's run. The thread mostly sleeps meanwhile, which is why the benchmarks are
        // registered with UseRealTime instead of CPU time.
        setup.scheduler->Finish();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * info.guest_size);
}

void DetileOnGpu(benchmark::State& state) {
    Detile(state, Shared().info);
}
BENCHMARK(DetileOnGpu)->UseRealTime()->Unit(benchmark::kMillisecond);

void DetileMicroTiledOnGpu(benchmark::State& state) {
    Detile(state, Shared().micro_info);
}
BENCHMARK(DetileMicroTiledOnGpu)->UseRealTime()->Unit(benchmark::kMillisecond);

void CopyBufferToImage(benchmark::State& state) {
    Setup& setup = Shared();
    // Reads the source as tightly packed rows of 2048 texels, 16 MiB in total. The tiled bytes are
    // taken as they are: the picture is meaningless, but the amount moved is that of a detiled
    // surface.
    const vk::BufferImageCopy copy{
        .bufferOffset = 0,
        .bufferRowLength = kSize,
        .bufferImageHeight = kSize,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {kSize, kSize, 1},
    };
    for (auto _ : state) {
        setup.runtime->UploadImage(setup.image.get(), setup.source.get(), {&copy, 1});
        setup.runtime->FlushBarriers();
        setup.scheduler->Finish();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * setup.info.guest_size);
}
BENCHMARK(CopyBufferToImage)->UseRealTime()->Unit(benchmark::kMillisecond);

// The usual ratio line for the macro-tiled run, and one more for the
// micro-tiled run against the same copies.
class DetileReporter : public BenchmarkRatio::RatioReporter {
public:
    DetileReporter()
        : RatioReporter{"GPU detile of 2048x2048 32-bit Thin2DThin vs a buffer-to-image copy, "
                        "times faster",
                        "DetileOnGpu/real_time", "CopyBufferToImage/real_time"} {}

    void ReportRuns(const std::vector<Run>& runs) override {
        RatioReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates such as the mean or median also arrive as runs when repetitions are on.
            // Only real iterations are kept, or the medians would be taken over summaries as well
            // as samples.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
            }
        }
    }
    void Finalize() override {
        RatioReporter::Finalize();
        // The names end in "/real_time" because of UseRealTime. A benchmark left out by a filter
        // has no entry, and the lookup then creates an empty list; the line is printed only if a
        // ratio comes back.
        if (const auto ratio = BenchmarkRatio::MedianRatio(
                times["CopyBufferToImage/real_time"], times["DetileMicroTiledOnGpu/real_time"])) {
            std::printf("GPU detile of 2048x2048 32-bit Thin1DThin vs a buffer-to-image copy, "
                        "times faster: %.2fx\n",
                        *ratio);
        }
    }

private:
    std::map<std::string, std::vector<double>> times;
};

} // namespace

int main(int argc, char** argv) {
    DetileReporter reporter;
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
