/*
 * Owns the chain of images that finished frames are shown on, either a window surface's swapchain
 * or, in headless mode, a ring of offscreen images behind the same calls. Create tears down the
 * old state and builds images, views, semaphores and fences; callers then repeat acquire, submit
 * and present. A surface that no longer fits or is lost only sets needs_recreation or
 * surface_lost, and the next Create acts on them. Images are indexed by image_index, while acquire
 * semaphores and fences go by frame_index, because the image is unknown until acquire returns.
 * Idle waits and presents share locks with queue submission.
 */
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "shim/quarn_settings.h"
#include "shim/window_sdl.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// Limits in nanoseconds: up to 1 s for a fence left over from an earlier acquire, 200 ms for a
// fresh one and 100 ms at teardown. An acquire wait above 2 ms counts as slow.
constexpr u64 kStaleFenceWaitNs = 1'000'000'000;
constexpr u64 kAcquireFenceWaitNs = 200'000'000;
constexpr u64 kDestroyFenceWaitNs = 100'000'000;
constexpr u64 kSlowAcquireNs = 2'000'000;

// Tells WaitDeviceIdle whether this thread already holds the present lock. A std::mutex cannot be
// asked, and locking it twice on one thread would be undefined behaviour.
thread_local bool holds_present_lock = false;

const vk::detail::DispatchLoaderDynamic& Dispatch() {
    return vk::detail::defaultDispatchLoaderDynamic;
}

// The steady clock never runs backwards, so the difference is not negative and the cast to
// unsigned cannot wrap.
u64 ElapsedNs(Clock::time_point since) {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

// On unless the variable starts with '0'; an unset or empty value keeps it on. The answer is read
// once and kept.
bool AcquireFenceEnabled() {
    static const bool fence_wait = [] {
        const char* value = std::getenv("QUARN_ACQUIRE_FENCE");
        return value == nullptr || value[0] != '0';
    }();
    return fence_wait;
}

} // namespace

// Picks the mutex that guards the present queue. When presents and submissions go to the same
// queue they must share submit_mutex, or two threads could use that queue at once; a separate
// queue gets a mutex of its own.
std::mutex& PresentLock(const Instance& instance) {
    if (instance.GetPresentQueue() == instance.GetGraphicsQueue()) {
        return Scheduler::submit_mutex;
    }
    static std::mutex present_queue_mutex;
    return present_queue_mutex;
}

PresentLockGuard::PresentLockGuard(const Instance& instance) : lock{PresentLock(instance)} {
    // Set after the member lock has been taken and cleared in the destructor body, before that
    // member releases it, so the flag is true only while the mutex is held.
    holds_present_lock = true;
}

PresentLockGuard::~PresentLockGuard() {
    holds_present_lock = false;
}

namespace SwapchainRules {

// Needs both a surface that lists the HDR10 pair of format and colour space and permission from
// the caller.
bool SupportsHdr(std::span<const vk::SurfaceFormatKHR> formats, bool hdr_allowed) {
    const bool listed = std::ranges::any_of(formats, [](const vk::SurfaceFormatKHR& format) {
        return format == kHdr10Format;
    });
    return listed && hdr_allowed;
}

std::optional<vk::SurfaceFormatKHR> ChooseFormat(std::span<const vk::SurfaceFormatKHR> formats) {
    // A first entry of eUndefined means the surface has no preference, so a format can be picked
    // freely.
    if (!formats.empty() && formats[0].format == vk::Format::eUndefined) {
        return vk::SurfaceFormatKHR{vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
    }
    // Takes the first 8-bit UNORM entry in the surface's own order, so BGRA wins over RGBA only if
    // it is listed earlier. No match gives an empty result, which FindPresentFormat treats as
    // fatal.
    const auto it = std::ranges::find_if(formats, [](const vk::SurfaceFormatKHR& format) {
        return format.format == vk::Format::eB8G8R8A8Unorm ||
               format.format == vk::Format::eR8G8B8A8Unorm;
    });
    if (it == formats.end()) {
        return std::nullopt;
    }
    return *it;
}

// With VSync off, Mailbox is preferred to Immediate since it does not tear. Modes {Fifo,
// Immediate} give Immediate, and {Fifo} alone gives Fifo, the mode Vulkan requires surfaces to
// support.
vk::PresentModeKHR ChoosePresentMode(std::span<const vk::PresentModeKHR> modes, bool vsync) {
    if (vsync || modes.empty()) {
        return vk::PresentModeKHR::eFifo;
    }
    for (const vk::PresentModeKHR wanted :
         {vk::PresentModeKHR::eMailbox, vk::PresentModeKHR::eImmediate}) {
        if (std::ranges::find(modes, wanted) != modes.end()) {
            return wanted;
        }
    }
    return vk::PresentModeKHR::eFifo;
}

const char* PresentModeName(vk::PresentModeKHR mode) {
    switch (mode) {
    case vk::PresentModeKHR::eMailbox:
        return "Mailbox";
    case vk::PresentModeKHR::eImmediate:
        return "Immediate";
    default:
        return "Fifo";
    }
}

vk::Extent2D ChooseExtent(const vk::SurfaceCapabilitiesKHR& capabilities, u32 width, u32 height) {
    // The value 0xFFFFFFFF means the surface takes its size from the swapchain. Otherwise the
    // surface dictates the extent and the requested size is ignored.
    if (capabilities.currentExtent.width != 0xFFFFFFFFu) {
        return capabilities.currentExtent;
    }
    // The lower limit is applied last, so it would win over the upper one. A wanted width of 5000
    // with limits 1 to 4096 gives min(4096, 5000) = 4096, then max(1, 4096) = 4096.
    const auto clamp = [](u32 wanted, u32 low, u32 high) {
        return std::max(low, std::min(high, wanted));
    };
    return {clamp(width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width),
            clamp(height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height)};
}

// Asks for one image above the minimum so that acquiring is less likely to wait for the
// presentation engine. A maximum of 0 means no limit: minimum 2 and maximum 0 give 3, while
// minimum 2 and maximum 2 give 2.
u32 ChooseImageCount(const vk::SurfaceCapabilitiesKHR& capabilities) {
    const u32 count = capabilities.minImageCount + 1;
    if (capabilities.maxImageCount != 0 && capabilities.maxImageCount < count) {
        return capabilities.maxImageCount;
    }
    return count;
}

// Identity avoids having to rotate the rendered image. Without it the surface's current transform
// is used, which is a value the surface accepts.
vk::SurfaceTransformFlagBitsKHR ChooseTransform(const vk::SurfaceCapabilitiesKHR& capabilities) {
    if (capabilities.supportedTransforms & vk::SurfaceTransformFlagBitsKHR::eIdentity) {
        return vk::SurfaceTransformFlagBitsKHR::eIdentity;
    }
    return capabilities.currentTransform;
}

vk::CompositeAlphaFlagBitsKHR ChooseCompositeAlpha(const vk::SurfaceCapabilitiesKHR& capabilities) {
    if (capabilities.supportedCompositeAlpha & vk::CompositeAlphaFlagBitsKHR::eOpaque) {
        return vk::CompositeAlphaFlagBitsKHR::eOpaque;
    }
    return vk::CompositeAlphaFlagBitsKHR::eInherit;
}

} // namespace SwapchainRules

Swapchain::Swapchain(const Instance& instance_, const Frontend::WindowSDL& window_)
    : instance{instance_}, window{window_} {
    // Decided once, before anything is created, since it selects between two ways of building
    // images. Headless mode has no surface, so surface_format is set by hand for the views and for
    // callers that read it.
    headless = Frontend::HeadlessFromValue(std::getenv("QUARN_HEADLESS"));
    if (headless) {
        surface_format = {vk::Format::eR8G8B8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
        std::puts("GPU: QUARN_HEADLESS=1: real offscreen rendering, no WSI surface or visible output");
    } else {
        surface = CreateSurface(instance.GetInstance(), window);
        // The format and mode are chosen before Create, which passes both on to the swapchain.
        FindPresentFormat();
        FindPresentMode();
    }
    Create(static_cast<u32>(window.GetWidth()), static_cast<u32>(window.GetHeight()));
}

Swapchain::~Swapchain() {
    // The swapchain must be gone before its surface is destroyed, so Destroy comes first. In
    // headless mode the surface is null and is left alone.
    Destroy();
    if (surface) {
        instance.GetInstance().destroySurfaceKHR(surface);
    }
}

void Swapchain::FindPresentFormat() {
    const vk::PhysicalDevice physical_device = instance.GetPhysicalDevice();
    std::vector<vk::SurfaceFormatKHR> formats;
    // The list is read through the C entry point so that the query's result code can be checked
    // here; the C++ structures have the same memory layout as the C ones.
    const vk::Result result = EnumerateAll(formats, [&](u32* count, vk::SurfaceFormatKHR* data) {
        return Dispatch().vkGetPhysicalDeviceSurfaceFormatsKHR(
            physical_device, surface, count, reinterpret_cast<VkSurfaceFormatKHR*>(data));
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query surface formats: {}",
               vk::to_string(result));
    supports_hdr = SwapchainRules::SupportsHdr(formats, IsHdrAllowed());
    const std::optional<vk::SurfaceFormatKHR> chosen = SwapchainRules::ChooseFormat(formats);
    if (!chosen) {
        UNREACHABLE_MSG("Unable to find required swapchain format!");
    }
    surface_format = *chosen;
}

void Swapchain::FindPresentMode() {
    const vk::PhysicalDevice physical_device = instance.GetPhysicalDevice();
    std::vector<vk::PresentModeKHR> modes;
    const vk::Result result = EnumerateAll(modes, [&](u32* count, vk::PresentModeKHR* data) {
        return Dispatch().vkGetPhysicalDeviceSurfacePresentModesKHR(
            physical_device, surface, count, reinterpret_cast<VkPresentModeKHR*>(data));
    });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render", "Failed to query available present modes, falling back to Fifo as "
                            "guaranteed supported option.");
        present_mode = vk::PresentModeKHR::eFifo;
        return;
    }
    // The setting is remembered next to the mode chosen from it. UpdateVsync compares against this
    // copy to notice a change.
    vsync = QuarnSettings::Get().vsync.load(std::memory_order_relaxed);
    present_mode = SwapchainRules::ChoosePresentMode(modes, vsync);
    std::printf("Swapchain: VSync %s (%s)\n", vsync ? "on" : "off",
                SwapchainRules::PresentModeName(present_mode));
}

void Swapchain::SetSurfaceProperties() {
    const vk::PhysicalDevice physical_device = instance.GetPhysicalDevice();
    vk::SurfaceCapabilitiesKHR capabilities{};
    const vk::Result result = physical_device.getSurfaceCapabilitiesKHR(surface, &capabilities);
    if (result != vk::Result::eSuccess) {
        // Asks whether the queue family can present to this surface and prints the answer before
        // the assert, so the log tells a lost surface from a queue that does not support it.
        vk::Bool32 present_support = VK_FALSE;
        const vk::Result support_result = physical_device.getSurfaceSupportKHR(
            instance.GetQueueFamilyIndex(), surface, &present_support);
        std::fprintf(stderr, "WSI failure: capabilities=%s present_support=%s/%u queue=%u\n",
                     vk::to_string(result).c_str(), vk::to_string(support_result).c_str(),
                     present_support, instance.GetQueueFamilyIndex());
        std::fflush(stderr);
        ASSERT_MSG(false, "Failed to query surface capabilities: {}", vk::to_string(result));
    }
    // The extent may differ from width and height, which keep the requested size. The image count
    // is a request too; SetupImages replaces it with the real number.
    extent = SwapchainRules::ChooseExtent(capabilities, width, height);
    image_count = SwapchainRules::ChooseImageCount(capabilities);
    transform = SwapchainRules::ChooseTransform(capabilities);
    composite_alpha = SwapchainRules::ChooseCompositeAlpha(capabilities);
}

void Swapchain::ReplaceLostSurface() {
    // A lost surface never comes back: the swapchain is built on a new one
    // for the same window, with its formats and modes asked again.
    const vk::SurfaceKHR lost = surface;
    // Create has already destroyed the old swapchain when this runs, which Vulkan requires before
    // its surface may be destroyed.
    surface = CreateSurface(instance.GetInstance(), window);
    instance.GetInstance().destroySurfaceKHR(lost);
    surface_lost = false;
    FindPresentFormat();
    FindPresentMode();
}

// Rebuilds the whole chain for a requested size. The stored size and the flags are updated first,
// then the old objects go, and the indices restart at 0 because they point into the arrays built
// below.
void Swapchain::Create(u32 width_, u32 height_) {
    width = width_;
    height = height_;
    needs_recreation = false;
    Destroy();
    image_index = 0;
    frame_index = 0;

    if (headless) {
        // Images with a zero side are not valid in Vulkan, and no surface is there to supply
        // another size.
        ASSERT_MSG(width != 0 && height != 0, "Offscreen rendering requires nonzero dimensions");
        extent = vk::Extent2D{width, height};
        CreateOffscreenImages();
        return;
    }

    // Checked after Destroy and before the capabilities are queried, since that query would fail
    // on the lost surface.
    if (surface_lost) {
        ReplaceLostSurface();
    }
    SetSurfaceProperties();
    const vk::SurfaceFormatKHR format = hdr ? SwapchainRules::kHdr10Format : surface_format;
    const u32 queue_family_index = instance.GetQueueFamilyIndex();
    // The old swapchain is not passed on because Destroy has already released it. Transfer usage
    // is needed for the presenter's clear and blit, colour attachment usage for the overlay.
    const vk::SwapchainCreateInfoKHR swapchain_ci{
        .surface = surface,
        .minImageCount = image_count,
        .imageFormat = format.format,
        .imageColorSpace = format.colorSpace,
        .imageExtent = extent,
        .imageArrayLayers = 1,
        .imageUsage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                      vk::ImageUsageFlagBits::eColorAttachment,
        .imageSharingMode = vk::SharingMode::eExclusive,
        .queueFamilyIndexCount = 1,
        .pQueueFamilyIndices = &queue_family_index,
        .preTransform = transform,
        .compositeAlpha = composite_alpha,
        .presentMode = present_mode,
        .clipped = VK_TRUE,
        .oldSwapchain = nullptr,
    };
    vk::Result result;
    std::tie(result, swapchain) = instance.GetDevice().createSwapchainKHR(swapchain_ci);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain: {}",
               vk::to_string(result));
    // The images come first: SetupImages learns how many the driver made, and RefreshSemaphores
    // sizes its arrays by that count.
    SetupImages();
    RefreshSemaphores();
}

void Swapchain::Recreate(u32 width_, u32 height_) {
    LOG_DEBUG("Render.Vulkan", "Recreate the swapchain: width={} height={} HDR={}", width_,
              height_, hdr);
    // Prints at most one line in five seconds, so dragging a window edge does not flood the
    // output. The count covers the calls since the last printed line, and the old size is still
    // readable because Create has not yet replaced it.
    static u32 recreations = 0;
    static Clock::time_point last = Clock::now();
    const Clock::time_point now = Clock::now();
    ++recreations;
    if (now - last >= std::chrono::seconds{5}) {
        std::printf("Swapchain: %u recreations (5 s), now %ux%u (was %ux%u)\n", recreations, width_,
                    height_, width, height);
        std::fflush(stdout);
        recreations = 0;
        last = now;
    }
    Create(width_, height_);
}

// Blocks until the device has no work left, holding the locks that keep other threads from
// submitting or presenting, because Vulkan requires its queues to be left alone during the wait.
vk::Result Swapchain::WaitDeviceIdle() {
    // The wait must not overlap a submission or a present on another thread;
    // the present lock is taken first, as the presenter takes it.
    std::mutex& present_mutex = PresentLock(instance);
    std::unique_lock<std::mutex> present_lock{present_mutex, std::defer_lock};
    std::unique_lock<std::mutex> submit_lock{Scheduler::submit_mutex, std::defer_lock};
    // Skipped when a PresentLockGuard is live on this thread, as when Present in the presenter
    // rebuilds the swapchain. Locking again there would deadlock.
    if (!holds_present_lock) {
        present_lock.lock();
    }
    // With a shared queue both names mean one mutex, already held by now, so it is locked
    // separately only if the two differ.
    if (&present_mutex != &Scheduler::submit_mutex) {
        submit_lock.lock();
    }
    return instance.GetDevice().waitIdle();
}

// Releases what depends on the current swapchain and leaves the arrays empty for the next Create.
// It also runs before the first Create has built anything, where the loops find nothing. The idle
// wait comes first because the GPU may still be using these objects.
void Swapchain::Destroy() {
    const vk::Device device = instance.GetDevice();
    const vk::Result idle = WaitDeviceIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to wait for device to become idle: {}",
                    vk::to_string(idle));
    }
    for (const vk::ImageView view : image_views) {
        device.destroyImageView(view);
    }
    image_views.clear();
    // Only offscreen images have allocations. Those of a real swapchain belong to it and are freed
    // with it, so for them this loop does not run.
    for (std::size_t i = 0; i < allocations.size(); ++i) {
        vmaDestroyImage(instance.GetAllocator(), images[i], allocations[i]);
    }
    allocations.clear();
    images.clear();
    if (swapchain) {
        device.destroySwapchainKHR(swapchain);
        swapchain = nullptr;
    }
    for (const vk::Semaphore semaphore : image_acquired) {
        device.destroySemaphore(semaphore);
    }
    for (const vk::Semaphore semaphore : present_ready) {
        device.destroySemaphore(semaphore);
    }
    image_acquired.clear();
    present_ready.clear();
    for (std::size_t i = 0; i < acquire_fences.size(); ++i) {
        // Vulkan does not allow destroying a fence that is still in use, so a pending one is
        // destroyed only if it signals within the time limit.
        const bool pending = i < fence_pending.size() && fence_pending[i] != 0;
        if (!pending ||
            device.waitForFences(acquire_fences[i], VK_TRUE, kDestroyFenceWaitNs) ==
                vk::Result::eSuccess) {
            device.destroyFence(acquire_fences[i]);
        }
    }
    acquire_fences.clear();
    fence_pending.clear();
}

void Swapchain::SetupImages() {
    const vk::Device device = instance.GetDevice();
    const vk::Result result = EnumerateAll(images, [&](u32* count, vk::Image* data) {
        return Dispatch().vkGetSwapchainImagesKHR(device, swapchain, count, reinterpret_cast<VkImage*>(data));
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create swapchain images: {}",
               vk::to_string(result));
    // The driver may create more images than were asked for, so the real number replaces the
    // request before arrays are sized by it.
    image_count = static_cast<u32>(images.size());
    image_views.resize(image_count);
    // The view format has to match the one the swapchain was created with, so the HDR choice made
    // in Create is repeated here.
    const vk::Format view_format = hdr ? SwapchainRules::kHdr10Format.format : surface_format.format;
    for (u32 i = 0; i < image_count; ++i) {
        if (image_views[i]) {
            device.destroyImageView(image_views[i]);
        }
        const vk::ImageViewCreateInfo view_ci{
            .image = images[i],
            .viewType = vk::ImageViewType::e2D,
            .format = view_format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        vk::Result view_result;
        std::tie(view_result, image_views[i]) = device.createImageView(view_ci);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create image view: {}",
                   vk::to_string(view_result));
        SetObjectName(device, images[i], "Swapchain Image {}", i);
        SetObjectName(device, image_views[i], "Swapchain ImageView {}", i);
    }
}

// Creates one set of sync objects for each image. The old ones were destroyed with the previous
// chain, so a semaphore left signalled by an unused acquire does not carry over.
void Swapchain::RefreshSemaphores() {
    const vk::Device device = instance.GetDevice();
    image_acquired.resize(image_count);
    present_ready.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        vk::Result result;
        std::tie(result, image_acquired[i]) = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess,
                   "Failed to create image acquired semaphore: {}", vk::to_string(result));
        std::tie(result, present_ready[i]) = device.createSemaphore({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create present ready semaphore: {}",
                   vk::to_string(result));
    }
    acquire_fences.resize(image_count);
    // Zero means nothing is outstanding: the new fences are unsignalled and have not been given to
    // an acquire, so waiting on them would only time out.
    fence_pending.assign(image_count, 0);
    for (u32 i = 0; i < image_count; ++i) {
        vk::Result result;
        std::tie(result, acquire_fences[i]) = device.createFence({});
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image acquired fence: {}",
                   vk::to_string(result));
    }
    for (u32 i = 0; i < image_count; ++i) {
        SetObjectName(device, image_acquired[i], "Swapchain Semaphore: image_acquired {}", i);
        SetObjectName(device, present_ready[i], "Swapchain Semaphore: present_ready {}", i);
    }
}

void Swapchain::CreateOffscreenImages() {
    const vk::Device device = instance.GetDevice();
    image_count = 3;
    image_index = 0;
    frame_index = 0;
    images.resize(image_count);
    image_views.resize(image_count);
    allocations.resize(image_count);
    for (u32 i = 0; i < image_count; ++i) {
        const vk::ImageCreateInfo image_ci{
            .imageType = vk::ImageType::e2D,
            .format = vk::Format::eR8G8B8A8Unorm,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst |
                     vk::ImageUsageFlagBits::eColorAttachment,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        };
        VmaAllocationCreateInfo alloc_ci{};
        alloc_ci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkImage image = VK_NULL_HANDLE;
        const VkResult result =
            vmaCreateImage(instance.GetAllocator(), &static_cast<const VkImageCreateInfo&>(image_ci),
                           &alloc_ci, &image, &allocations[i], nullptr);
        // Checked before the image is stored and a view is created on it, as a view needs a valid
        // image.
        ASSERT_MSG(result == VK_SUCCESS, "Failed to allocate offscreen image: {}",
                   static_cast<int>(result));
        images[i] = image;
        const vk::ImageViewCreateInfo view_ci{
            .image = images[i],
            .viewType = vk::ImageViewType::e2D,
            .format = surface_format.format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        vk::Result view_result;
        std::tie(view_result, image_views[i]) = device.createImageView(view_ci);
        ASSERT_MSG(view_result == vk::Result::eSuccess, "Failed to create offscreen view: {}",
                   vk::to_string(view_result));
        SetObjectName(device, images[i], "Headless diagnostic image {}", i);
    }
}

// Cheap enough to call before each frame: it returns at once unless the setting differs from the
// stored copy. The present mode is fixed when a swapchain is created, so a change needs a full
// rebuild at the same size.
void Swapchain::UpdateVsync() {
    if (headless || QuarnSettings::Get().vsync.load(std::memory_order_relaxed) == vsync) {
        return;
    }
    const vk::Result idle = WaitDeviceIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_WARNING("Render.Vulkan", "Failed to wait for the device before a VSync change: {}",
                    vk::to_string(idle));
    }
    FindPresentMode();
    Recreate(width, height);
}

void Swapchain::SetHDR(bool hdr_) {
    if (headless || hdr == hdr_) {
        return;
    }
    const vk::Result idle = WaitDeviceIdle();
    if (idle != vk::Result::eSuccess) {
        LOG_WARNING("ImGui", "Failed to wait for Vulkan device idle on mode change: {}",
                    vk::to_string(idle));
    }
    // Set before the rebuild, because Create and SetupImages read it to pick the format. Switching
    // HDR therefore always makes a new swapchain.
    hdr = hdr_;
    Recreate(width, height);
}

// Gets the next image index and, if fences are enabled, waits a short time on the CPU for the
// image to be ready. False means the caller must not render to this image and should call
// Recreate. Headless mode has its image at hand already.
bool Swapchain::AcquireNextImage() {
    if (headless) {
        return true;
    }
    const Clock::time_point start = Clock::now();
    const vk::Device device = instance.GetDevice();
    vk::Fence fence{};
    if (AcquireFenceEnabled() && frame_index < acquire_fences.size()) {
        // A slot is pending if its fence did not signal in time when last used. It must be settled
        // before reuse, since a fence handed to an acquire must be unsignalled and have no
        // operation outstanding.
        if (fence_pending[frame_index] != 0 &&
            device.waitForFences(acquire_fences[frame_index], VK_TRUE, kStaleFenceWaitNs) ==
                vk::Result::eTimeout) {
            // The timed-out fence may still be signalled later; it is abandoned.
            const auto [result, replacement] = device.createFence({});
            if (result == vk::Result::eSuccess) {
                acquire_fences[frame_index] = replacement;
            }
        }
        fence_pending[frame_index] = 0;
        fence = acquire_fences[frame_index];
        static_cast<void>(device.resetFences(fence));
    }

    // The semaphore is chosen by frame_index because the image index is only an output of this
    // call. With no time limit given, the call may block until an image is free.
    const vk::Result result = static_cast<vk::Result>(Dispatch().vkAcquireNextImageKHR(
        device, swapchain, UINT64_MAX, image_acquired[frame_index], fence, &image_index));

    // The fence signals only if an image was really acquired, so after other results there is
    // nothing to wait for. A wait past 200 ms marks the slot pending and carries on, as the
    // semaphore still orders the GPU work.
    if (fence && (result == vk::Result::eSuccess || result == vk::Result::eSuboptimalKHR)) {
        const Clock::time_point wait_start = Clock::now();
        const bool signalled =
            device.waitForFences(fence, VK_TRUE, kAcquireFenceWaitNs) == vk::Result::eSuccess;
        fence_pending[frame_index] = signalled ? 0 : 1;
        if (ElapsedNs(wait_start) > kSlowAcquireNs) {
            slow_acquire_count.fetch_add(1, std::memory_order_relaxed);
        }
    }
    QuarnStats::acquire_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);

    switch (result) {
    case vk::Result::eSuccess:
        // An image can be acquired while an earlier present has already asked for a rebuild.
        // Returning false then makes the caller recreate instead of drawing to an outdated chain.
        return !needs_recreation;
    case vk::Result::eErrorSurfaceLostKHR:
        surface_lost = true;
        needs_recreation = true;
        return false;
    // A suboptimal acquire did deliver an image, but it is given up: the rebuild replaces the
    // chain together with the semaphore that acquire signals.
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
    case vk::Result::eErrorUnknown:
        needs_recreation = true;
        return false;
    default:
        LOG_CRITICAL("Render.Vulkan", "Swapchain acquire returned unknown result {}",
                     vk::to_string(result));
        UNREACHABLE();
    }
}

// Queues the current image for display and moves to the next sync slot. The caller must hold the
// present lock and have submitted work that signals this image's present_ready semaphore. False
// asks for a rebuild.
bool Swapchain::Present() {
    if (headless) {
        // Rotates through the offscreen images in order, 0, 1, 2 and back to 0, in place of a
        // presentation engine.
        image_index = (image_index + 1) % image_count;
        frame_index = image_index;
        return true;
    }
    // The semaphore goes by image_index, unlike the one used for acquiring. It becomes free for
    // reuse when that same image is acquired again, which a frame counter could not tell.
    const vk::PresentInfoKHR present_info{
        .waitSemaphoreCount = 1,
        .pWaitSemaphores = &present_ready[image_index],
        .swapchainCount = 1,
        .pSwapchains = &swapchain,
        .pImageIndices = &image_index,
    };
    const Clock::time_point start = Clock::now();
    const vk::Result result = instance.GetPresentQueue().presentKHR(present_info);
    QuarnStats::present_ns.fetch_add(ElapsedNs(start), std::memory_order_relaxed);
    switch (result) {
    // The cases fall through on purpose: a lost surface also needs a rebuild, and each of these
    // results still advances frame_index.
    case vk::Result::eErrorSurfaceLostKHR:
        surface_lost = true;
        [[fallthrough]];
    case vk::Result::eSuboptimalKHR:
    case vk::Result::eErrorOutOfDateKHR:
        needs_recreation = true;
        [[fallthrough]];
    case vk::Result::eSuccess:
        frame_index = (frame_index + 1) % image_count;
        return !needs_recreation;
    default:
        ASSERT_MSG(false, "Swapchain presentation failed: {}", vk::to_string(result));
        return false;
    }
}

} // namespace Vulkan
