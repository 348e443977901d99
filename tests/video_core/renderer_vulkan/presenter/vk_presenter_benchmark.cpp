// Headless flips per second through video out, the command processor and the
// presenter, against a plain Vulkan loop that uploads the same picture and
// copies it into an offscreen image. The ratio of the two is the figure.


#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "common/benchmark_ratio.h"

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/registration.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "guest_memory.h"
#include "shim/quarn_copy.h"
#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"
#include "shim/window_sdl.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image_memory.h"

namespace {

namespace Gnm = Libraries::GnmDriver;
namespace VideoOut = Libraries::VideoOut;

constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;
// The widening comes before the multiplication, so the product is formed in 64 bits: 1280 * 720 *
// 4 = 3686400 bytes.
constexpr u64 kBytes = u64{kWidth} * kHeight * 4;

std::unique_ptr<VideoOut::FramePresenter> MakePresenter(Frontend::WindowSDL* window,
                                                        AmdGpu::Liverpool* liverpool) {
    // The window is dereferenced here, so it must exist by the time the factory is called.
    return std::make_unique<Vulkan::Presenter>(*window, liverpool);
}

// The runtime as start-up wires it, headless, with one linear display buffer.
struct Runtime {
    // The order matters: guest memory is mapped before any of it is allocated, and the window and
    // the presenter factory are in place before the libraries that use them are registered. The
    // display buffer comes last, since it needs an open video out handle.
    Runtime() {
        Host::MapGuestMemory();
        Host::InstallFaultHandler(quarngpu_handle_fault);
        AmdGpu::InstallTilingRules();
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        Vulkan::Services().flush_image_reaper = VideoCore::ReleaseImageMemory;
        QuarnCopy::InstallCopyPools();
        window = std::make_unique<Frontend::WindowSDL>(kWidth, kHeight, "Presenter benchmark");
        // A plain pointer to the window owned here; the destructor clears it before the window
        // goes.
        g_window = window.get();
        Gnm::SetPresenterFactory(MakePresenter);
        // Needed just for the registration calls. The benchmark calls the library functions
        // directly and looks up no symbols.
        Core::Loader::SymbolsResolver resolver;
        Gnm::RegisterLib(&resolver);
        VideoOut::RegisterLib(&resolver);
        handle = VideoOut::sceVideoOutOpen(0, 0, 0, nullptr);
        address = Host::AllocateGuest(kBytes, 0x10000);
        // Fills the buffer with a different value from pixel to pixel instead of a flat colour.
        // The writes go through the host's backing pointer and not through the guest address.
        for (u64 i = 0; i < kBytes; i += 4) {
            *reinterpret_cast<u32*>(Host::BackingPointer(address + i)) = static_cast<u32>(i * 2654435761u);
        }
        const VideoOut::BufferAttribute attribute{VideoOut::PixelFormat::A8R8G8B8Srgb,
                                                  1, 0, kWidth, kHeight, kWidth, 0, 0, 0};
        const void* addresses[] = {reinterpret_cast<const void*>(address)};
        // Registers one buffer at index 0, the index that each flip submits.
        VideoOut::sceVideoOutRegisterBuffers(handle, 0, addresses, 1, &attribute);
    }
    // The presenter was built from the window and the command processor, so it is released before
    // both. The window itself is a member and is destroyed after this body, once g_window no
    // longer points to it.
    ~Runtime() {
        VideoOut::driver.reset();
        Gnm::presenter.reset();
        Gnm::liverpool.reset();
        g_window = nullptr;
    }
    Vulkan::Presenter& Presenter() {
        // The downcast holds because MakePresenter is the factory installed above and it creates
        // this type.
        return *static_cast<Vulkan::Presenter*>(Gnm::presenter.get());
    }
    // Flips completed so far, as video out reports them. The benchmark compares this with its own
    // count of submitted flips.
    u64 FlipCount() const {
        VideoOut::FlipStatus status{};
        VideoOut::sceVideoOutGetFlipStatus(handle, &status);
        return status.count;
    }

    std::unique_ptr<Frontend::WindowSDL> window;
    s32 handle = 0;
    u64 address = 0;
    // Flips submitted since start-up. It lives here and not in the benchmark function because the
    // library may call that function several times, while video out's count keeps running across
    // those calls.
    u64 flips = 0;
};

// Benchmark functions receive nothing but their state, so main passes the runtime through this
// pointer. It must be set before the benchmarks run.
Runtime* g_runtime = nullptr;

// Measures one flip at a time from submission to completion. No second flip is queued while one is
// pending, so the rate reflects the full round trip and not how many flips can overlap.
void FlipsThroughVideoOut(benchmark::State& state) {
    Runtime& runtime = *g_runtime;
    const auto flip = [&] {
        ++runtime.flips;
        // The running count doubles as the flip's argument, which gives each flip its own value.
        VideoOut::sceVideoOutSubmitFlip(runtime.handle, 0, 1, static_cast<s64>(runtime.flips));
        // Waits until video out has counted this flip, yielding so that the threads doing the work
        // can run. The loop relies on each submission raising the count by one.
        while (runtime.FlipCount() < runtime.flips) {
            std::this_thread::yield();
        }
    };
    // The first flips compile the driver's shader variants and build the
    // frames at the refitted size; that is not what is measured.
    for (int i = 0; i < 3; ++i) {
        flip();
    }
    for (auto _ : state) {
        flip();
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time is needed because much of the work happens outside this thread, and its CPU time would
// miss that. It also adds "/real_time" to the benchmark's name, which the reporter in main spells
// out, so the two must change together.
BENCHMARK(FlipsThroughVideoOut)->UseRealTime();

// Upload of the picture and a copy into an offscreen image, one submission
// each, waited for: what a minimal presenter of the same image does.
void PlainCopyAndPresent(benchmark::State& state) {
    // Borrows the presenter's device, so that both benchmarks run on the same one, but records
    // through a scheduler of its own.
    Vulkan::Instance& instance = g_runtime->Presenter().GetInstance();
    Vulkan::Scheduler scheduler{instance};
    const VmaAllocator allocator = instance.GetAllocator();
    const VkBufferCreateInfo buffer_info = vk::BufferCreateInfo{
        .size = kBytes, .usage = vk::BufferUsageFlagBits::eTransferSrc};
    // Keeps the buffer mapped for its lifetime, which is why the picture can be copied in without
    // a separate map call.
    const VmaAllocationCreateInfo buffer_allocation{
        .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                 VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO};
    VkBuffer upload{};
    VmaAllocation upload_memory{};
    VmaAllocationInfo mapped{};
    vmaCreateBuffer(allocator, &buffer_info, &buffer_allocation, &upload, &upload_memory, &mapped);
    // The picture is copied into the buffer once, outside the timed loop. What each round repeats
    // is the device's copy from buffer to image.
    std::memcpy(mapped.pMappedData, Host::BackingPointer(g_runtime->address), kBytes);
    // Serves for both images, hence both transfer usages. The allocation is handed back through
    // the reference because the image has to be destroyed together with it.
    const auto make_image = [&](VmaAllocation& allocation) {
        const VkImageCreateInfo info = vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = vk::Format::eR8G8B8A8Unorm,
            .extent = {kWidth, kHeight, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
            .initialLayout = vk::ImageLayout::eUndefined};
        const VmaAllocationCreateInfo allocation_info{.usage = VMA_MEMORY_USAGE_AUTO};
        VkImage image{};
        vmaCreateImage(allocator, &info, &allocation_info, &image, &allocation, nullptr);
        return vk::Image{image};
    };
    VmaAllocation source_memory{};
    VmaAllocation target_memory{};
    const vk::Image source = make_image(source_memory);
    const vk::Image target = make_image(target_memory);
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    // For images about to be overwritten completely: the undefined old layout lets the previous
    // contents go. The broad stages and accesses order it after whatever the last round did.
    const auto barrier = [&](vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout layout) {
        const vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                         vk::AccessFlagBits2::eMemoryWrite,
                                        .oldLayout = vk::ImageLayout::eUndefined,
                                        .newLayout = layout,
                                        .image = image,
                                        .subresourceRange = range};
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    };
    const auto copy_and_present = [&] {
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        barrier(cmdbuf, source, vk::ImageLayout::eTransferDstOptimal);
        const vk::BufferImageCopy copy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                       .imageExtent = {kWidth, kHeight, 1}};
        cmdbuf.copyBufferToImage(vk::Buffer{upload}, source, vk::ImageLayout::eTransferDstOptimal,
                                 copy);
        barrier(cmdbuf, target, vk::ImageLayout::eTransferDstOptimal);
        // Spelled out instead of using the lambda above, because this transition has to keep the
        // picture just uploaded. An undefined old layout would allow it to be discarded.
        const vk::ImageMemoryBarrier2 to_source{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
            .oldLayout = vk::ImageLayout::eTransferDstOptimal,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .image = source,
            .subresourceRange = range};
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_source});
        // Source and target are the same size, so the fitted region covers the whole image and
        // nothing is scaled.
        cmdbuf.blitImage(source, vk::ImageLayout::eTransferSrcOptimal, target,
                         vk::ImageLayout::eTransferDstOptimal,
                         Vulkan::MakeImageBlitFit(kWidth, kHeight, kWidth, kHeight),
                         vk::Filter::eLinear);
        // Submits the round and waits for it, so one round is in flight at a time, as with the
        // flips.
        scheduler.Finish();
    };
    copy_and_present(); // the first run compiles the driver's blit
    for (auto _ : state) {
        copy_and_present();
    }
    // The last round was waited for, so the device no longer uses these and they can be destroyed
    // at once.
    vmaDestroyImage(allocator, source, source_memory);
    vmaDestroyImage(allocator, target, target_memory);
    vmaDestroyBuffer(allocator, upload, upload_memory);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PlainCopyAndPresent)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of the arguments before anything else happens.
    benchmark::Initialize(&argc, argv);
    if (std::getenv("DISPLAY") == nullptr) {
        std::puts("No display: the presenter needs a window; nothing measured");
        // Zero, so that a machine without a display counts as skipped and not as failed.
        return 0;
    }
    // The switches are set before the runtime is built, so they are in place when its parts start.
    // The last argument replaces a value the user may have set, which keeps runs comparable.
    setenv("QUARN_HEADLESS", "1", 1);
    // Unpaced: vblank at its fastest rate and no frame limit.
    setenv("QUARN_VBLANK_HZ", "0", 1);
    setenv("QUARN_FPS_LIMIT", "0", 1);
    // Sharpening off: the frame is the display buffer passed through post-processing.
    QuarnSettings::Get().rcas = false;
    Runtime runtime;
    g_runtime = &runtime;
    // The ratio is a flip's time in plain copy-and-present rounds.
    BenchmarkRatio::RatioReporter reporter{
        "Flip through video out, in plain copy-and-present rounds",
        "PlainCopyAndPresent/real_time", "FlipsThroughVideoOut/real_time"};
    // The outcome of the run becomes the exit status: 0 when it reports success and 1 otherwise.
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    // Cleared while the runtime still exists, since that is destroyed when main returns.
    g_runtime = nullptr;
    benchmark::Shutdown();
    return clean ? 0 : 1;
}
