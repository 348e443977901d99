/*
 * Builds the presenter and its pool of frames, keeps the output size, and tears it all down.
 * Frames circulate: GetRenderFrame takes the oldest idle one, waits until its last present is done
 * and rebuilds its image if the size or HDR state changed, and HandBack queues it again. The size
 * comes from SetExpectedGameSize, which fits the game's aspect into the given area and stores the
 * result in one atomic. The free functions hold the format, scaling and sharpening arithmetic. The
 * destructor waits for GPU work and presents before it destroys the frames.
 */
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/libraries/videoout/video_out_records.h"
#include "shim/overlay_interface.h"
#include "shim/quarn_settings.h"
#include "shim/quarn_thumbnail.h"
#include "shim/window_sdl.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/presenter/vk_pipeline_warm_up.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {
namespace {

using Clock = std::chrono::steady_clock;
using Libraries::VideoOut::PixelFormat;

constexpr const char* kLogClass = "Render.Vulkan";


// Width goes into the low 32 bits and height into the high 32, the layout CurrentFrameSize
// unpacks. Height is widened before the shift, since shifting a 32-bit value by 32 is undefined.
u64 PackSize(u32 width, u32 height) {
    return (u64{height} << 32) | width;
}

s32 GpuId() {
    // Read once, on first use, so a later change of the setting has no effect in this process.
    static const s32 id = static_cast<s32>(EmulatorSettingsImpl::Number("QUARN_GPU_ID", -1));
    return id;
}

bool ValidationEnabled() {
    static const bool enabled = EmulatorSettingsImpl::Flag("QUARN_VK_VALIDATION", false);
    return enabled;
}

// The pipeline cache as the choice of warm-up sees it.
class CacheWarmUp final : public PipelineWarmUp {
public:
    // Holds a reference only, so the cache must outlive the adapter. Each override forwards
    // straight to it.
    explicit CacheWarmUp(PipelineCache& cache_) : cache{cache_} {}

    void StartOnDemand() override {
        cache.StartOnDemand();
    }
    bool StartBackgroundWarmUp() override {
        return cache.StartBackgroundWarmUp();
    }
    void WarmUp(const Progress& progress) override {
        cache.WarmUp(progress);
    }

private:
    PipelineCache& cache;
};

} // namespace

vk::Format GetFrameViewFormat(PixelFormat format) {
    switch (format) {
    case PixelFormat::A8R8G8B8Srgb:
        // The guest name lists channels from the high bits down, while Vulkan's 8-bit name follows
        // byte order in memory, so A8R8G8B8 on a little-endian machine is B8G8R8A8.
        return vk::Format::eB8G8R8A8Srgb;
    case PixelFormat::A8B8G8R8Srgb:
        return vk::Format::eR8G8B8A8Srgb;
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        // Vulkan has no sRGB variant of this 10-bit format, so all three encodings share the UNORM
        // one. PrepareFrame sets srgb_input for the sRGB case so the post-processing pass can tell
        // it apart.
        return vk::Format::eA2R10G10B10UnormPack32;
    case PixelFormat::A16R16G16B16Float:
        // Video out accepts it and the texture cache holds it in this format.
        return vk::Format::eR16G16B16A16Sfloat;
    }
    UNREACHABLE_MSG("Unknown format={}", static_cast<u32>(format));
}

std::optional<FrameSize> FitFrameSize(float aspect, int width, int height) {
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    FrameSize size{static_cast<u32>(width), static_cast<u32>(height)};
    const float ratio = static_cast<float>(width) / static_cast<float>(height);
    // The side that is too long for the aspect is cut and the other kept. With aspect 2.0, an area
    // of 3000x1000 has ratio 3 and becomes 2000x1000, while 1000x1000 has ratio 1 and becomes
    // 1000x500. Fractions are truncated.
    if (ratio > aspect) {
        size.width = static_cast<u32>(aspect * static_cast<float>(height));
    } else {
        size.height = static_cast<u32>(static_cast<float>(width) / aspect);
    }
    return size;
}

float RcasAttenuation(s32 strength) {
    // The unsigned cast turns negative values into huge ones, so a single comparison rejects both
    // ends: -1 and 101 both become 75. The result falls as strength rises: 0 gives 2.0, 75 gives
    // 0.5 and 100 gives 0.0.
    const s32 percent = static_cast<u32>(strength) <= 100 ? strength : 75;
    return (static_cast<float>(percent) / -100.0f + 1.0f) * 2.0f;
}

bool SharpeningApplies(bool rcas, bool fsr1, vk::Extent2D source, vk::Extent2D frame) {
    // Both sides must be strictly smaller. 1280x720 in a 1920x1080 frame qualifies when fsr1 is
    // on; 1920x720 does not, and as the extents also differ, no sharpening applies to it.
    const bool smaller = source.width < frame.width && source.height < frame.height;
    return rcas && ((smaller && fsr1) || source == frame);
}

const char* SharpeningCostNote(vk::PhysicalDeviceType type, bool rcas) {
    if (!rcas || type != vk::PhysicalDeviceType::eCpu) {
        return nullptr;
    }
    return "Presenter: sharpening (RCAS) is on; on this Vulkan device, which runs on the CPU, "
           "it takes most of each frame, and a first start waits seconds while it is built; "
           "QUARN_RCAS=0, rcas=0 in quarn.ini or the menu's Image > Sharpening (RCAS) turns it "
           "off\n";
}

bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format) {
    const vk::FormatProperties properties = physical_device.getFormatProperties(format);
    // Swapchain images use optimal tiling, so the linear and buffer feature bits do not matter
    // here.
    return static_cast<bool>(properties.optimalTilingFeatures &
                             vk::FormatFeatureFlagBits::eBlitDst);
}

vk::ImageSubresourceLayers MakeImageSubresourceLayers() {
    return vk::ImageSubresourceLayers{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                      .mipLevel = 0,
                                      .baseArrayLayer = 0,
                                      .layerCount = 1};
}

// The source is taken whole from its origin. Vulkan wants two opposite corners rather than a size,
// hence dst_x + dst_w, and the depth range must be 0 to 1 for a 2D image.
vk::ImageBlit MakeImageBlit(s32 src_w, s32 src_h, s32 dst_w, s32 dst_h, s32 dst_x, s32 dst_y) {
    vk::ImageBlit blit{.srcSubresource = MakeImageSubresourceLayers(),
                       .dstSubresource = MakeImageSubresourceLayers()};
    blit.srcOffsets[0] = vk::Offset3D{0, 0, 0};
    blit.srcOffsets[1] = vk::Offset3D{src_w, src_h, 1};
    blit.dstOffsets[0] = vk::Offset3D{dst_x, dst_y, 0};
    blit.dstOffsets[1] = vk::Offset3D{dst_x + dst_w, dst_y + dst_h, 1};
    return blit;
}

vk::ImageBlit MakeImageBlitStretch(s32 src_w, s32 src_h, s32 dst_w, s32 dst_h) {
    return MakeImageBlit(src_w, src_h, dst_w, dst_h, 0, 0);
}

// Scales the source to the largest size that keeps its aspect inside the target and centres it.
// 1920x1080 into 1000x1000 gives 1000x562 at offset 0,219. The heights are divisors, so neither
// may be zero.
vk::ImageBlit MakeImageBlitFit(u32 src_w, u32 src_h, u32 dst_w, u32 dst_h) {
    const float source_aspect = static_cast<float>(src_w) / static_cast<float>(src_h);
    const float target_aspect = static_cast<float>(dst_w) / static_cast<float>(dst_h);
    u32 width = dst_w;
    u32 height = dst_h;
    if (source_aspect > target_aspect) {
        height = static_cast<u32>(static_cast<float>(dst_w) / source_aspect);
    } else {
        width = static_cast<u32>(static_cast<float>(dst_h) * source_aspect);
    }
    // Never underflows: each branch above shrinks one side to fit and leaves the other at the full
    // target size. An odd remainder puts the extra pixel on the right or bottom.
    const u32 x = (dst_w - width) >> 1;
    const u32 y = (dst_h - height) >> 1;
    return MakeImageBlit(static_cast<s32>(src_w), static_cast<s32>(src_h),
                         static_cast<s32>(width), static_cast<s32>(height), static_cast<s32>(x),
                         static_cast<s32>(y));
}

// Members are initialised in the order the header declares them, which matters here: instance
// comes before the schedulers and the swapchain, and draw_scheduler and runtime come before the
// rasterizer that is given them. texture_cache is a plain pointer into that rasterizer.
Presenter::Presenter(Frontend::WindowSDL& window_, AmdGpu::Liverpool* liverpool)
    : window{window_}, instance{window_, GpuId(), ValidationEnabled(), false},
      command_processor{liverpool}, draw_scheduler{instance, true},
      present_scheduler{instance, false}, replay_scheduler{instance, false},
      swapchain{instance, window_}, runtime{instance, draw_scheduler},
      rasterizer{std::make_unique<Rasterizer>(instance, draw_scheduler, runtime, liverpool)},
      texture_cache{&rasterizer->GetTextureCache()} {
    const vk::Device device = instance.GetDevice();
    const u32 image_count = swapchain.GetImageCount();
    // idle_frames keeps pointers into this vector, so it must not be resized once the loop has
    // filled the queue.
    frames.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        Frame& frame = frames[i];
        frame.index = static_cast<u8>(i);
        // Created signaled, so the first GetRenderFrame, or a destructor that runs before any
        // present, does not wait for a present that never took place.
        frame.present_done = Check<"create present done fence">(
            device.createFence(vk::FenceCreateInfo{.flags = vk::FenceCreateFlagBits::eSignaled}));
        idle_frames.push_back(&frame);
    }
    fsr_pass.Create(device, instance.GetAllocator(), image_count);
    pp_pass.Create(device, swapchain.GetSurfaceFormat().format);
    // Must come before the warm-up below, whose loading frames go through
    // QuarnOverlay::SetLoading.
    QuarnOverlay::Init(instance, static_cast<u32>(swapchain.GetSurfaceFormat().format),
                       image_count);

    if (const char* note = SharpeningCostNote(instance.GetProperties().deviceType,
                                              QuarnSettings::Get().rcas.load())) {
        std::fputs(note, stdout);
        std::fflush(stdout);
    }

    // The captured this is used only while StartWarmUp runs. That is the constructor's last step,
    // so the members a loading frame needs are already built.
    LoadingFrames loading{QuarnOverlay::SetLoading, [this] { PresentLoadingFrame(); },
                          [] { return Clock::now(); }};
    // A keySize of zero counts as having no binary key, which rules out on-demand building
    // whatever the environment says.
    const WarmUpSwitches switches = WarmUpSwitches::FromEnvironment(
        EmulatorSettingsImpl::IsPipelineCacheEnabled(), instance.GetPipelineBinaryKey().keySize != 0);
    CacheWarmUp cache_warm_up{rasterizer->GetPipelineCache()};
    StartWarmUp(cache_warm_up, switches, loading);
}

void Presenter::ReportCompilerStats() {
    rasterizer->GetPipelineCache().ReportCompilerStats();
}

Presenter::~Presenter() {
    // All three are drained first, because commands from any of them may still use a frame's
    // image.
    for (Scheduler* scheduler : {&draw_scheduler, &present_scheduler, &replay_scheduler}) {
        scheduler->Finish();
    }
    const vk::Device device = instance.GetDevice();
    // Every frame's present has finished or never started.
    for (const Frame& frame : frames) {
        WaitPresentDone(frame);
    }
    // The overlay drew with this device; the next presenter starts it again.
    QuarnOverlay::Shutdown();
    DestroyPicture();
    for (Frame& frame : frames) {
        // Images and views are made when a frame is first taken, so a frame that was never used
        // has neither. The fence exists for every frame.
        if (frame.image_view) {
            device.destroyImageView(frame.image_view);
        }
        if (frame.image) {
            vmaDestroyImage(instance.GetAllocator(), frame.image, frame.allocation);
        }
        device.destroyFence(frame.present_done);
    }
    // texture_cache points into the rasterizer and must not be used after this.
    rasterizer.reset();
}

// The handles are cleared after destruction, so calling it again, or without a picture ever made,
// does nothing.
void Presenter::DestroyPicture() {
    if (picture_buffer) {
        vmaDestroyBuffer(instance.GetAllocator(), picture_buffer, picture_buffer_allocation);
        picture_buffer = nullptr;
    }
    if (picture_image) {
        vmaDestroyImage(instance.GetAllocator(), picture_image, picture_image_allocation);
        picture_image = nullptr;
    }
}

FrameSize Presenter::CurrentFrameSize() const {
    // A single load yields a width and height from the same store. With two atomics a reader could
    // pair a new width with an old height. The cast to u32 drops the height bits.
    const u64 packed = frame_size.load(std::memory_order_relaxed);
    return FrameSize{static_cast<u32>(packed), static_cast<u32>(packed >> 32)};
}

void Presenter::SetExpectedGameSize(int width, int height) {
    // An area without width or height, as a minimised window may report, yields nothing, and the
    // last stored size stays in force.
    if (const auto fit = FitFrameSize(GameAspect(), width, height)) {
        frame_size.store(PackSize(fit->width, fit->height), std::memory_order_relaxed);
    }
}

// Waits without a time limit and leaves the fence signaled, so waiting again on the same finished
// frame returns at once.
void Presenter::WaitPresentDone(const Frame& frame) const {
    const vk::Device device = instance.GetDevice();
    for (;;) {
        const vk::Result result = device.waitForFences(frame.present_done, VK_TRUE, UINT64_MAX);
        if (result == vk::Result::eSuccess) {
            return;
        }
        ASSERT_MSG(result != vk::Result::eErrorDeviceLost,
                   "Device lost during waiting for a frame");
    }
}

// The caller owns the returned frame until it goes back through HandBack. The frame is at the size
// and HDR state read during this call; a change made later is picked up the next time it is taken.
Frame* Presenter::GetRenderFrame() {
    const Clock::time_point start = Clock::now();
    Frame* frame = nullptr;
    {
        std::unique_lock lock{idle_mutex};
        // Blocks while every frame is out. The predicate also covers a HandBack that came before
        // the wait and wake-ups without cause.
        idle_cv.wait(lock, [this] { return !idle_frames.empty(); });
        LOG_DEBUG(kLogClass, "Got render frame, remaining {}", idle_frames.size() - 1);
        frame = idle_frames.front();
        idle_frames.pop_front();
    }
    // Done outside the lock, so HandBack is not held up. An idle frame may still be on its way to
    // the screen, and RecreateFrame must not destroy an image in use.
    WaitPresentDone(*frame);
    const auto waited = Clock::now() - start;
    // Covers the wait for an idle frame and for its fence. Rebuild time is left out here but is
    // part of frame_wait_ns below.
    if (waited > std::chrono::milliseconds{1}) {
        slow_frame_waits.fetch_add(1, std::memory_order_relaxed);
    }
    const FrameSize size = CurrentFrameSize();
    if (frame->width != size.width || frame->height != size.height ||
        frame->is_hdr != swapchain.GetHDR()) {
        RecreateFrame(frame, size.width, size.height);
    }
    QuarnStats::frame_wait_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count(),
        std::memory_order_relaxed);
    return frame;
}

// The frame must be out of the idle queue with its present finished, since the old image is
// destroyed at once rather than deferred.
void Presenter::RecreateFrame(Frame* frame, u32 width, u32 height) {
    const vk::Device device = instance.GetDevice();
    // The view goes before the image it refers to. Clearing the handles matters for the
    // destructor, which tests them.
    if (frame->image_view) {
        device.destroyImageView(frame->image_view);
        frame->image_view = nullptr;
    }
    if (frame->image) {
        vmaDestroyImage(instance.GetAllocator(), frame->image, frame->allocation);
        frame->image = nullptr;
        frame->allocation = nullptr;
    }
    const vk::Format format = swapchain.GetSurfaceFormat().format;
    // The mutable flag permits views in a format other than the swapchain's. The new image starts
    // with undefined contents and layout, so the first barrier on it must start from eUndefined.
    const VkImageCreateInfo image_info = vk::ImageCreateInfo{
        .flags = vk::ImageCreateFlagBits::eMutableFormat,
        .imageType = vk::ImageType::e2D,
        .format = format,
        .extent = {width, height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined};
    const VmaAllocationCreateInfo allocation_info{
        .flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
    };
    VkImage image{};
    const VkResult result = vmaCreateImage(instance.GetAllocator(), &image_info, &allocation_info,
                                           &image, &frame->allocation, nullptr);
    if (result != VK_SUCCESS) {
        LOG_CRITICAL(kLogClass, "Failed allocating texture with error {}",
                     vk::to_string(vk::Result{result}));
        UNREACHABLE();
    }
    frame->image = image;
    SetObjectName(device, frame->image, "Frame image #{}", frame->index);
    frame->image_view = Check<"create frame image view">(device.createImageView(
        vk::ImageViewCreateInfo{.image = frame->image,
                                .viewType = vk::ImageViewType::e2D,
                                .format = format,
                                .subresourceRange = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                                     .baseMipLevel = 0,
                                                     .levelCount = 1,
                                                     .baseArrayLayer = 0,
                                                     .layerCount = 1}}));
    // These are the values GetRenderFrame compares to decide on the next rebuild. HDR is among
    // them because the image takes its format from the swapchain.
    frame->width = width;
    frame->height = height;
    frame->is_hdr = swapchain.GetHDR();
}

VideoCore::Image& Presenter::RegisterSurface(
    const Libraries::VideoOut::BufferAttributeGroup& group, VAddr address) {
    {
        // The lock covers the address list alone and is released before the texture cache is
        // entered.
        std::scoped_lock lock{surfaces_mutex};
        video_out_addresses.push_back(address);
    }
    VideoCore::TextureCache::ImageDesc desc{
        .info = VideoCore::ImageInfo{group, address},
        .view_info = {},
        .type = VideoCore::TextureCache::BindingType::VideoOut};
    // Uses the same kind of description as PrepareFrame, the group and address with the VideoOut
    // binding type, so both look the buffer up alike.
    const Common::SlotId id = texture_cache->FindImage(desc, false);
    VideoCore::Image& image = texture_cache->GetImage(id);
    texture_cache->TouchImage(image);
    image.usage.video_out_surface = 1;
    return image;
}

void Presenter::RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                        VAddr address) {
    static_cast<void>(RegisterSurface(group, address));
}

bool Presenter::IsVideoOutSurface(const AmdGpu::ColorBuffer& buffer) const {
    const u64 address = buffer.Address();
    std::scoped_lock lock{surfaces_mutex};
    // Matches the exact start address only; a colour buffer that begins inside a registered
    // surface is not found.
    return std::find(video_out_addresses.begin(), video_out_addresses.end(), address) !=
           video_out_addresses.end();
}

bool Presenter::HdrSupported() const {
    return swapchain.HasHDR();
}

void Presenter::SetHdrOutput(bool enabled) {
    // Existing frames are not touched here. GetRenderFrame sees that is_hdr differs and rebuilds
    // each one as it is next taken.
    swapchain.SetHDR(enabled);
    pp_hdr.store(enabled ? 1 : 0, std::memory_order_relaxed);
}

void Presenter::SetGamma(float gamma) {
    pp_gamma.store(gamma, std::memory_order_relaxed);
}

s32 Presenter::SlowFrameWaits() const {
    return static_cast<s32>(slow_frame_waits.load(std::memory_order_relaxed));
}

s32 Presenter::SlowAcquireWaits() const {
    return static_cast<s32>(swapchain.GetSlowAcquireCount());
}

void Presenter::WaitUntilRendered(Frame* frame, std::chrono::nanoseconds timeout) {
    // A frame without a semaphore has no submission to wait for.
    if (frame == nullptr || !frame->ready_semaphore) {
        return;
    }
    const vk::SemaphoreWaitInfo wait_info{.semaphoreCount = 1,
                                          .pSemaphores = &frame->ready_semaphore,
                                          .pValues = &frame->ready_tick};
    // Negative timeouts are clamped to zero; cast directly to unsigned, -1 would become an almost
    // endless wait. The result is dropped, so the caller cannot tell a finished frame from a
    // timeout.
    static_cast<void>(instance.GetDevice().waitSemaphores(
        wait_info, static_cast<u64>(std::max<s64>(timeout.count(), 0))));
}

// The frame joins the back of the queue, which gives its present the longest time to finish before
// it is taken again. One frame can satisfy one waiter, so a single wake-up is enough.
void Presenter::HandBack(Frame* frame) {
    {
        std::scoped_lock lock{idle_mutex};
        idle_frames.push_back(frame);
    }
    idle_cv.notify_one();
}

} // namespace Vulkan
