#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Frontend {
class WindowSDL;
}

namespace Vulkan {

class Instance;

// The mutex held around every queue present: the scheduler's submit mutex
// when the present queue is the graphics queue, else a process-wide mutex of
// the present queue.
std::mutex& PresentLock(const Instance& instance);

// Holds PresentLock for its lifetime and marks the thread as its holder, so
// that a swapchain step that waits for the device under the lock does not
// take it a second time.
class PresentLockGuard {
public:
    explicit PresentLockGuard(const Instance& instance);
    ~PresentLockGuard();

    PresentLockGuard(const PresentLockGuard&) = delete;
    PresentLockGuard& operator=(const PresentLockGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock;
};

// The choices a swapchain makes from what the surface reports, as pure rules.
namespace SwapchainRules {

inline constexpr vk::SurfaceFormatKHR kHdr10Format{vk::Format::eA2B10G10R10UnormPack32,
                                                   vk::ColorSpaceKHR::eHdr10St2084EXT};

// True when the HDR10 pair is listed and HDR output is allowed.
bool SupportsHdr(std::span<const vk::SurfaceFormatKHR> formats, bool hdr_allowed);

// The SDR format: R8G8B8A8 sRGB for a surface without a preference, else the
// first B8G8R8A8_UNORM or R8G8B8A8_UNORM entry with its colour space; none
// when the list has neither.
std::optional<vk::SurfaceFormatKHR> ChooseFormat(std::span<const vk::SurfaceFormatKHR> formats);

// Mailbox, then immediate, when vertical sync is off; FIFO otherwise.
vk::PresentModeKHR ChoosePresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync);

const char* PresentModeName(vk::PresentModeKHR mode);

vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& capabilities, u32 width, u32 height);
u32 ChooseImageCount(const vk::SurfaceCapabilitiesKHR& capabilities);
vk::SurfaceTransformFlagBitsKHR ChooseTransform(const vk::SurfaceCapabilitiesKHR& capabilities);
vk::CompositeAlphaFlagBitsKHR ChooseCompositeAlpha(const vk::SurfaceCapabilitiesKHR& capabilities);

} // namespace SwapchainRules

// The window's surface and swapchain (or, headless, three offscreen images),
// with the semaphores and fences that order acquisition and presentation.
class Swapchain {
public:
    Swapchain(const Instance& instance, const Frontend::WindowSDL& window);
    ~Swapchain();

    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    // (Re)builds the swapchain or the offscreen images for the wanted size.
    void Create(u32 width, u32 height);
    // Logs, counts and calls Create.
    void Recreate(u32 width, u32 height);
    // Releases the per-image objects and the swapchain; keeps the surface.
    void Destroy();

    void SetHDR(bool hdr);
    void UpdateVsync();

    // True when an image was acquired and the swapchain needs no recreation.
    bool AcquireNextImage();
    // Presents the current image; true when no recreation is needed.
    bool Present();

    vk::Image Image() const {
        return images[image_index];
    }
    vk::ImageView ImageView() const {
        return image_views[image_index];
    }
    vk::Semaphore GetImageAcquiredSemaphore() const {
        return image_acquired[frame_index];
    }
    vk::Semaphore GetPresentReadySemaphore() const {
        return present_ready[image_index];
    }
    vk::Extent2D GetExtent() const {
        return extent;
    }
    vk::SurfaceFormatKHR GetSurfaceFormat() const {
        return surface_format;
    }
    vk::PresentModeKHR GetPresentMode() const {
        return present_mode;
    }
    vk::SurfaceKHR GetSurface() const {
        return surface;
    }
    u32 GetImageCount() const {
        return image_count;
    }
    u32 GetImageIndex() const {
        return image_index;
    }
    u32 GetFrameIndex() const {
        return frame_index;
    }
    u32 GetWidth() const {
        return width;
    }
    u32 GetHeight() const {
        return height;
    }
    bool GetHDR() const {
        return hdr;
    }
    bool HasHDR() const {
        return supports_hdr;
    }
    bool IsHeadless() const {
        return headless;
    }
    bool NeedsRecreation() const {
        return needs_recreation;
    }
    u32 GetSlowAcquireCount() const {
        return slow_acquire_count.load(std::memory_order_relaxed);
    }

private:
    void FindPresentFormat();
    void FindPresentMode();
    void SetSurfaceProperties();
    void SetupImages();
    void RefreshSemaphores();
    void CreateOffscreenImages();
    // Waits for the device with every queue submission and present held off.
    vk::Result WaitDeviceIdle();
    // Replaces a surface that the window system reported lost.
    void ReplaceLostSurface();

    const Instance& instance;
    const Frontend::WindowSDL& window;
    vk::SwapchainKHR swapchain{};
    vk::SurfaceKHR surface{};
    vk::SurfaceFormatKHR surface_format{};
    vk::PresentModeKHR present_mode{vk::PresentModeKHR::eFifo};
    bool vsync = true;
    vk::Extent2D extent{};
    vk::SurfaceTransformFlagBitsKHR transform{vk::SurfaceTransformFlagBitsKHR::eIdentity};
    vk::CompositeAlphaFlagBitsKHR composite_alpha{vk::CompositeAlphaFlagBitsKHR::eOpaque};
    std::vector<vk::Image> images;
    std::vector<VmaAllocation> allocations;
    std::vector<vk::ImageView> image_views;
    std::vector<vk::Semaphore> image_acquired;
    std::vector<vk::Semaphore> present_ready;
    std::vector<vk::Fence> acquire_fences;
    std::vector<u8> fence_pending;
    std::atomic<u32> slow_acquire_count{0};
    u32 width = 0;
    u32 height = 0;
    u32 image_count = 0;
    u32 image_index = 0;
    u32 frame_index = 0;
    bool needs_recreation = true;
    bool headless = false;
    bool hdr = false;
    bool supports_hdr = false;
    bool surface_lost = false;
};

} // namespace Vulkan
