// GPU detiling of a 2048x2048 32-bit Thin2DThin image against a plain
// buffer-to-image copy of the same bytes on the same device, in one run.

#include <cstring>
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

ImageInfo TiledInfo() {
    ImageInfo info;
    info.props.is_tiled = 1;
    info.pixel_format = vk::Format::eR32Uint;
    info.tile_mode = AmdGpu::TileMode::Thin2DThin;
    info.array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    info.num_bits = 32;
    info.width = kSize;
    info.pitch = kSize;
    info.height = kSize;
    info.UpdateSize();
    return info;
}

struct Setup {
    Setup() {
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = std::make_unique<Vulkan::Instance>(-1, false);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler,
                                                           MemoryType::Stream, 4ULL << 20);
        tiles = std::make_unique<VideoCore::TileManager>(*instance, *scheduler, *runtime, *stream);
        info = TiledInfo();
        source = std::make_unique<VideoCore::Buffer>(*instance, 0, info.guest_size,
                                                     MemoryType::DeviceLocal);
        runtime->FillBuffer(source.get(), 0, info.guest_size, 0x5A5A5A5A);
        image = std::make_unique<VideoCore::Image>(*instance, *runtime, views, info);
        // The pipeline is built outside the timed loop.
        (void)tiles->DetileImage(source.get(), 0, info);
        runtime->FlushBarriers();
        scheduler->Finish();
    }
    ~Setup() {
        scheduler->Finish();
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<VideoCore::TileManager> tiles;
    ImageInfo info;
    std::unique_ptr<VideoCore::Buffer> source;
    Common::SlotVector<VideoCore::ImageView> views;
    std::unique_ptr<VideoCore::Image> image;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void DetileOnGpu(benchmark::State& state) {
    Setup& setup = Shared();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.tiles->DetileImage(setup.source.get(), 0, setup.info));
        setup.runtime->FlushBarriers();
        setup.scheduler->Finish();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * setup.info.guest_size);
}
BENCHMARK(DetileOnGpu)->UseRealTime()->Unit(benchmark::kMillisecond);

void CopyBufferToImage(benchmark::State& state) {
    Setup& setup = Shared();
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

} // namespace

int main(int argc, char** argv) {
    BenchmarkRatio::RatioReporter reporter{
        "GPU detile of 2048x2048 32-bit Thin2DThin vs a buffer-to-image copy, times faster",
        "DetileOnGpu/real_time", "CopyBufferToImage/real_time"};
    return BenchmarkRatio::RunWithRatio(argc, argv, reporter);
}
