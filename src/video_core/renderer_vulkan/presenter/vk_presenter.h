#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/presenter_interface.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/presenter/vk_frame.h"
#include "video_core/renderer_vulkan/presenter/vk_headless_picture.h"
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace AmdGpu {
class Liverpool;
struct ColorBuffer;
} // namespace AmdGpu
namespace Frontend {
class WindowSDL;
}
namespace VideoCore {
struct Image;
class TextureCache;
} // namespace VideoCore
namespace Libraries::VideoOut {
enum class PixelFormat : u32;
}

namespace Vulkan {

class Rasterizer;

// The format the displayed image is viewed in; a display pixel format video
// out does not accept is the unreachable-code stop.
vk::Format GetFrameViewFormat(Libraries::VideoOut::PixelFormat format);

// The largest rectangle of the aspect inside width x height, or nothing when
// either is not positive.
struct FrameSize {
    u32 width;
    u32 height;
};
std::optional<FrameSize> FitFrameSize(float aspect, int width, int height);

// Sharpening attenuation from the strength in percent (out of 0..100: 75).
float RcasAttenuation(s32 strength);
// Whether sharpening takes effect for a source shown in a frame.
bool SharpeningApplies(bool rcas, bool fsr1, vk::Extent2D source, vk::Extent2D frame);
// The start-up line on what sharpening costs on a device of this type, or
// null when there is nothing to say: a device that runs on the CPU spends
// most of each frame on it.
const char* SharpeningCostNote(vk::PhysicalDeviceType type, bool rcas);

bool CanBlitToSwapchain(vk::PhysicalDevice physical_device, vk::Format format);
vk::ImageSubresourceLayers MakeImageSubresourceLayers();
vk::ImageBlit MakeImageBlit(s32 src_w, s32 src_h, s32 dst_w, s32 dst_h, s32 dst_x, s32 dst_y);
vk::ImageBlit MakeImageBlitStretch(s32 src_w, s32 src_h, s32 dst_w, s32 dst_h);
vk::ImageBlit MakeImageBlitFit(u32 src_w, u32 src_h, u32 dst_w, u32 dst_h);

// Turns guest flips into images in the window: owns the device, the
// schedulers, the swapchain, the renderer behind the command processor and
// the presentable frames. The flip statistics read its renderer's
// counters through it.
class Presenter final : public Libraries::VideoOut::FramePresenter,
                        private Libraries::VideoOut::FrameStatsSources {
public:
    Presenter(Frontend::WindowSDL& window, AmdGpu::Liverpool* liverpool);
    ~Presenter() override;

    Presenter(const Presenter&) = delete;
    Presenter& operator=(const Presenter&) = delete;

    // What video out asks.
    Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group,
                        VAddr address) override;
    Frame* PrepareBlankFrame(bool on_present_thread) override;
    Frame* PrepareLastFrame() override;
    void Present(Frame* frame, bool reused, bool capture_allowed) override;
    void RegisterVideoOutSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                 VAddr address) override;
    bool HdrSupported() const override;
    void SetHdrOutput(bool enabled) override;
    void SetGamma(float gamma) override;
    s32 SlowFrameWaits() const override;
    s32 SlowAcquireWaits() const override;
    void WaitUntilRendered(Frame* frame, std::chrono::nanoseconds timeout) override;
    Libraries::VideoOut::FrameStatsSources* StatsSources() override {
        return this;
    }

    // The display buffer's image, registered as a video-out surface.
    VideoCore::Image& RegisterSurface(const Libraries::VideoOut::BufferAttributeGroup& group,
                                      VAddr address);
    bool IsVideoOutSurface(const AmdGpu::ColorBuffer& buffer) const;
    void SetExpectedGameSize(int width, int height);
    void PresentLoadingFrame();

    Frame* GetRenderFrame();
    void RecreateFrame(Frame* frame, u32 width, u32 height);

    FrameSize CurrentFrameSize() const;
    float GameAspect() const {
        return game_aspect.load(std::memory_order_relaxed);
    }
    Instance& GetInstance() {
        return instance;
    }
    Swapchain& GetSwapchain() {
        return swapchain;
    }
    Scheduler& DrawScheduler() {
        return draw_scheduler;
    }
    Rasterizer& GetRasterizer() {
        return *rasterizer;
    }

private:
    // What the flip statistics read; called on the present thread.
    void ReportCompilerStats() override;

    void HandBack(Frame* frame);
    void WaitPresentDone(const Frame& frame) const;
    void WaitFramesAhead(u64 target);
    void CaptureThumbnail(vk::CommandBuffer cmdbuf, const Frame& frame);
    void ReadThumbnail();
    void DestroyPicture();

    // Written by the GPU command thread (aspect) and the swap thread (frame
    // size); each read alone, so a frame built at a stale size is rebuilt on
    // a later take.
    std::atomic<float> game_aspect{16.0f / 9.0f};
    std::atomic<u64> frame_size{(u64{1080} << 32) | 1920};
    Frontend::WindowSDL& window;
    Instance instance;
    HostPasses::FsrPass fsr_pass;
    HostPasses::FsrPass::Settings fsr_settings{};
    // Written by video out's colour adjustment and flip job on other threads.
    std::atomic<float> pp_gamma{1.0f};
    std::atomic<u32> pp_hdr{0};
    HostPasses::PostProcessingPass pp_pass;
    AmdGpu::Liverpool* command_processor;
    Scheduler draw_scheduler;
    std::deque<u64> pending_ticks;
    Scheduler present_scheduler;
    Scheduler replay_scheduler;
    Swapchain swapchain;
    HeadlessPicture headless_picture{instance};
    Runtime runtime;
    std::unique_ptr<Rasterizer> rasterizer;
    VideoCore::TextureCache* texture_cache = nullptr;
    std::vector<Frame> frames;
    std::deque<Frame*> idle_frames;
    std::atomic<Frame*> last_presented{nullptr};
    std::mutex idle_mutex;
    std::condition_variable idle_cv;
    std::atomic<u32> slow_frame_waits{0};
    mutable std::mutex surfaces_mutex;
    std::vector<u64> video_out_addresses;
    vk::Image picture_image{};
    VmaAllocation picture_image_allocation = nullptr;
    vk::Buffer picture_buffer{};
    VmaAllocation picture_buffer_allocation = nullptr;
    u8* picture_data = nullptr;
    vk::Fence picture_fence{};
    bool picture_disabled = false;
};

} // namespace Vulkan
