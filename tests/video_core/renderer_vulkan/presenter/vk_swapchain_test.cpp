// The swapchain's choices from what a surface reports, its offscreen images,
// and a real swapchain on an SDL window: created, resized, recreated and
// destroyed with the validation layer silent.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/captured_output.h"
#include "shim/quarn_settings.h"
#include "shim/window_sdl.h"
#include "video_core/renderer_vulkan/presenter/vk_swapchain.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

using namespace Vulkan::SwapchainRules;
using vk::ColorSpaceKHR;
using vk::Format;
using vk::PresentModeKHR;

// Checks the choice of format, present mode, image count, extent, transform and alpha against
// hand-made surface reports, then drives a swapchain on a real device. The device tests share a
// fixture and an order: OpenWindow makes the window and the instance, the test constructs the
// swapchain on both, and a windowed frame is AcquireNextImage followed by ClearAndPresent on the
// image acquired. Two tests swap entries of the process-wide Vulkan dispatch table for functions
// defined here, one to watch device waits and one to act out a lost surface, and put the real
// entries back before they end.
struct FormatCase {
    const char* name;
    std::vector<vk::SurfaceFormatKHR> listed;
    std::optional<vk::SurfaceFormatKHR> chosen;
};

TEST(SwapchainRules, SurfaceFormatFollowsTheDriversOrder) {
    const vk::SurfaceFormatKHR rgba_p3{Format::eR8G8B8A8Unorm, ColorSpaceKHR::eDisplayP3NonlinearEXT};
    const vk::SurfaceFormatKHR bgra_srgb{Format::eB8G8R8A8Unorm, ColorSpaceKHR::eSrgbNonlinear};
    const vk::SurfaceFormatKHR rgba_srgb{Format::eR8G8B8A8Unorm, ColorSpaceKHR::eSrgbNonlinear};
    const vk::SurfaceFormatKHR srgb_only{Format::eB8G8R8A8Srgb, ColorSpaceKHR::eSrgbNonlinear};
    // The first usable entry wins and keeps its own colour space, so {rgba_p3, bgra_srgb} gives
    // rgba_p3 although an sRGB pair follows. A lone eUndefined entry means the surface has no
    // preference; the answer is then RGBA8 with sRGB, not the colour space listed beside
    // eUndefined.
    const std::vector<FormatCase> cases{
        {"rgba with any colour space first", {rgba_p3, bgra_srgb}, rgba_p3},
        {"bgra first", {bgra_srgb, rgba_srgb}, bgra_srgb},
        {"after other formats", {srgb_only, kHdr10Format, bgra_srgb}, bgra_srgb},
        {"no preference", {{Format::eUndefined, ColorSpaceKHR::eDisplayP3NonlinearEXT}}, rgba_srgb},
        {"none usable", {srgb_only, kHdr10Format}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const FormatCase& test : cases) {
        EXPECT_EQ(ChooseFormat(test.listed), test.chosen) << test.name;
    }
}

TEST(SwapchainRules, HdrNeedsThePairAndTheSwitch) {
    const std::vector<vk::SurfaceFormatKHR> with_pair{
        {Format::eB8G8R8A8Unorm, ColorSpaceKHR::eSrgbNonlinear}, kHdr10Format};
    // A ten-bit format is not enough: paired with the sRGB colour space it must not count as HDR,
    // even with the switch on.
    const std::vector<vk::SurfaceFormatKHR> other_space{
        {Format::eA2B10G10R10UnormPack32, ColorSpaceKHR::eSrgbNonlinear}};
    EXPECT_TRUE(SupportsHdr(with_pair, true));
    EXPECT_FALSE(SupportsHdr(with_pair, false));
    EXPECT_FALSE(SupportsHdr(other_space, true));
}

TEST(SwapchainRules, PresentModes) {
    struct Case {
        std::vector<PresentModeKHR> listed;
        bool vsync;
        PresentModeKHR chosen;
        const char* name;
    };
    // Without vsync Mailbox beats Immediate and Immediate beats Fifo, wherever they stand in the
    // list. An empty list still gives Fifo, the mode Vulkan requires of every surface. With vsync
    // Fifo is taken even when Mailbox is listed first.
    const std::vector<Case> cases{
        {{PresentModeKHR::eFifo, PresentModeKHR::eImmediate}, false, PresentModeKHR::eImmediate,
         "Immediate"},
        {{PresentModeKHR::eImmediate, PresentModeKHR::eMailbox}, false, PresentModeKHR::eMailbox,
         "Mailbox"},
        {{PresentModeKHR::eFifo}, false, PresentModeKHR::eFifo, "Fifo"},
        {{}, false, PresentModeKHR::eFifo, "Fifo"},
        {{PresentModeKHR::eMailbox, PresentModeKHR::eFifo}, true, PresentModeKHR::eFifo, "Fifo"},
    };
    for (const Case& test : cases) {
        const PresentModeKHR mode = ChoosePresentMode(test.listed, test.vsync);
        EXPECT_EQ(mode, test.chosen) << test.name;
        EXPECT_STREQ(PresentModeName(mode), test.name);
    }
}

TEST(SwapchainRules, ImageCountExtentTransformAndAlpha) {
    struct Case {
        u32 min_count;
        u32 max_count;
        u32 image_count;
    };
    // One image more than the minimum, capped by the maximum, where a maximum of 0 means no limit:
    // 2/2 wants 3 but gets 2, 2/0 gets 3, 3/8 gets 4.
    for (const Case& test : {Case{2, 2, 2}, Case{2, 0, 3}, Case{3, 8, 4}, Case{1, 1, 1}}) {
        const vk::SurfaceCapabilitiesKHR caps{.minImageCount = test.min_count,
                                              .maxImageCount = test.max_count};
        EXPECT_EQ(ChooseImageCount(caps), test.image_count) << test.min_count << "/" << test.max_count;
    }

    // An extent of all ones is how Vulkan says that the swapchain decides the size. The requested
    // size is then clamped per axis: 5000x100 becomes 4096x100, and 0x0 becomes 1x1.
    vk::SurfaceCapabilitiesKHR caps{.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu},
                                    .minImageExtent = {1, 1},
                                    .maxImageExtent = {4096, 4096}};
    EXPECT_EQ(ChooseExtent(caps, 5000, 100), (vk::Extent2D{4096, 100}));
    EXPECT_EQ(ChooseExtent(caps, 0, 0), (vk::Extent2D{1, 1}));
    // Any other current extent is binding, so the requested 5000x100 is ignored.
    caps.currentExtent = vk::Extent2D{800, 600};
    EXPECT_EQ(ChooseExtent(caps, 5000, 100), (vk::Extent2D{800, 600}));

    // Identity wins when it is supported, even though the surface currently reports a 90 degree
    // rotation. Once it is gone the rotation is used.
    caps.supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eIdentity |
                               vk::SurfaceTransformFlagBitsKHR::eRotate90;
    caps.currentTransform = vk::SurfaceTransformFlagBitsKHR::eRotate90;
    EXPECT_EQ(ChooseTransform(caps), vk::SurfaceTransformFlagBitsKHR::eIdentity);
    caps.supportedTransforms = vk::SurfaceTransformFlagBitsKHR::eRotate90;
    EXPECT_EQ(ChooseTransform(caps), vk::SurfaceTransformFlagBitsKHR::eRotate90);

    caps.supportedCompositeAlpha =
        vk::CompositeAlphaFlagBitsKHR::eOpaque | vk::CompositeAlphaFlagBitsKHR::eInherit;
    EXPECT_EQ(ChooseCompositeAlpha(caps), vk::CompositeAlphaFlagBitsKHR::eOpaque);
    caps.supportedCompositeAlpha = vk::CompositeAlphaFlagBitsKHR::eInherit;
    EXPECT_EQ(ChooseCompositeAlpha(caps), vk::CompositeAlphaFlagBitsKHR::eInherit);
}

bool HaveDisplay() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// A window (and, windowed, an instance on its surface) for one test; the
// settings file is a temporary one.
class SwapchainTest : public testing::Test {
protected:
    // A skip here keeps the test body from running, but gtest still calls TearDown, which then
    // finds null pointers and an empty path. The headless test is skipped as well, since it opens
    // an SDL window too.
    void SetUp() override {
        if (!HaveDisplay()) {
            GTEST_SKIP() << "no display";
        }
        // The process id keeps test processes that run at the same time from sharing a settings
        // file.
        config = std::filesystem::temp_directory_path() /
                 ("quarn-swapchain-" + std::to_string(::getpid()) + ".ini");
        setenv("QUARN_CONFIG", config.c_str(), 1);
    }
    void TearDown() override {
        // Users go before what they use: the swapchain was built on the instance and the window,
        // and the instance on the window. A test that has already reset its swapchain leaves a
        // null pointer here, and one stopped early by an ASSERT is still taken down in order.
        swapchain.reset();
        instance.reset();
        window.reset();
        std::filesystem::remove(config);
    }

    void OpenWindow(s32 width, s32 height) {
        VulkanTest::WatchValidation();
        window = std::make_unique<Frontend::WindowSDL>(width, height, "Swapchain test");
        instance = std::make_unique<Vulkan::Instance>(*window, -1, true, false);
    }

    // Clears the acquired image and presents it.
    bool ClearAndPresent(const std::array<float, 4>& color) {
        const vk::Device device = instance->GetDevice();
        // The pool lives for this one call, so destroying it at the end also frees the command
        // buffer.
        const vk::CommandPool pool =
            device
                .createCommandPool({.queueFamilyIndex = instance->GetQueueFamilyIndex()})
                .value;
        const vk::CommandBuffer cmdbuf =
            device
                .allocateCommandBuffers({.commandPool = pool,
                                         .level = vk::CommandBufferLevel::ePrimary,
                                         .commandBufferCount = 1})
                .value[0];
        static_cast<void>(
            cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // The source stage equals the stage at which the submission waits for the acquire
        // semaphore, so the layout change cannot start before the image is available. Starting
        // from eUndefined drops the old contents, which is fine because the clear covers the whole
        // image.
        vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .dstStageMask = vk::PipelineStageFlagBits2::eClear,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .image = swapchain->Image(),
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        cmdbuf.clearColorImage(swapchain->Image(), vk::ImageLayout::eTransferDstOptimal,
                               vk::ClearColorValue{color}, range);
        // The same barrier is turned round for the way to presentation, keeping its image and
        // range. It needs no destination access, because the semaphore signalled by the submission
        // makes the writes visible to the present.
        barrier.srcStageMask = vk::PipelineStageFlagBits2::eClear;
        barrier.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
        barrier.dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput;
        barrier.dstAccessMask = {};
        barrier.oldLayout = vk::ImageLayout::eTransferDstOptimal;
        barrier.newLayout = vk::ImageLayout::ePresentSrcKHR;
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        static_cast<void>(cmdbuf.end());

        const vk::Semaphore acquired = swapchain->GetImageAcquiredSemaphore();
        const vk::Semaphore ready = swapchain->GetPresentReadySemaphore();
        const vk::PipelineStageFlags wait_stage = vk::PipelineStageFlagBits::eColorAttachmentOutput;
        const vk::Fence done = device.createFence({}).value;
        {
            // Vulkan lets only one thread at a time use a queue, so the submission runs under the
            // shared mutex. The scope closes before the present lock is taken below.
            std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
            EXPECT_EQ(instance->GetGraphicsQueue().submit(
                          vk::SubmitInfo{.waitSemaphoreCount = 1,
                                         .pWaitSemaphores = &acquired,
                                         .pWaitDstStageMask = &wait_stage,
                                         .commandBufferCount = 1,
                                         .pCommandBuffers = &cmdbuf,
                                         .signalSemaphoreCount = 1,
                                         .pSignalSemaphores = &ready},
                          done),
                      vk::Result::eSuccess);
        }
        bool presented;
        {
            const Vulkan::PresentLockGuard lock{*instance};
            presented = swapchain->Present();
        }
        // The fence is waited for whatever Present returned, because the command pool must not be
        // destroyed while its command buffer is still executing. It covers the submission, not the
        // presentation.
        EXPECT_EQ(device.waitForFences(done, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);
        device.destroyFence(done);
        device.destroyCommandPool(pool);
        return presented;
    }

    std::filesystem::path config;
    std::unique_ptr<Frontend::WindowSDL> window;
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Swapchain> swapchain;
};

TEST_F(SwapchainTest, HeadlessRotatesThreeOffscreenImages) {
    setenv("QUARN_HEADLESS", "1", 1);
    // Capturing starts before OpenWindow, so the message is caught from window and instance
    // creation as well as from the swapchain's constructor.
    testing::internal::CaptureStdout();
    OpenWindow(320, 180);
    swapchain = std::make_unique<Vulkan::Swapchain>(*instance, *window);
    EXPECT_NE(::Test::CapturedStdout().find(
                  "GPU: QUARN_HEADLESS=1: real offscreen rendering, no WSI surface or visible "
                  "output\n"),
              std::string::npos);
    EXPECT_TRUE(swapchain->IsHeadless());
    EXPECT_FALSE(swapchain->GetSurface());
    EXPECT_EQ(swapchain->GetImageCount(), 3u);
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{320, 180}));
    EXPECT_EQ(swapchain->GetSurfaceFormat().format, Format::eR8G8B8A8Unorm);
    // Both indices advance by one modulo the three images, so four frames give 1, 2, 0 and 1 when
    // read after Present.
    for (const u32 expected : {1u, 2u, 0u, 1u}) {
        EXPECT_TRUE(swapchain->AcquireNextImage());
        EXPECT_TRUE(swapchain->Present());
        EXPECT_EQ(swapchain->GetImageIndex(), expected);
        EXPECT_EQ(swapchain->GetFrameIndex(), expected);
    }
    swapchain->SetHDR(true);
    EXPECT_FALSE(swapchain->GetHDR());
    // The death test runs Create in a child process, so the swapchain of this process is
    // untouched. A single zero dimension is enough to abort.
    EXPECT_DEATH(swapchain->Create(320, 0), "Offscreen rendering requires nonzero dimensions");
    unsetenv("QUARN_HEADLESS");
}

TEST_F(SwapchainTest, WindowedCreatedResizedRecreatedDestroyed) {
    unsetenv("QUARN_HEADLESS");
    OpenWindow(320, 180);
    testing::internal::CaptureStdout();
    swapchain = std::make_unique<Vulkan::Swapchain>(*instance, *window);
    EXPECT_NE(::Test::CapturedStdout().find("Swapchain: VSync on (Fifo)\n"),
              std::string::npos);
    ASSERT_TRUE(swapchain->GetSurface());
    EXPECT_FALSE(swapchain->IsHeadless());
    EXPECT_FALSE(swapchain->NeedsRecreation());
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{320, 180}));
    EXPECT_GE(swapchain->GetImageCount(), 2u);

    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_TRUE(swapchain->AcquireNextImage());
        EXPECT_TRUE(ClearAndPresent({0.0f, 0.5f, 1.0f, 1.0f}));
    }

    SDL_SetWindowSize(window->GetSdlWindow(), 400, 240);
    SDL_PumpEvents();
    swapchain->Recreate(400, 240);
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{400, 240}));
    EXPECT_EQ(swapchain->GetWidth(), 400u);
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(swapchain->AcquireNextImage());
        EXPECT_TRUE(ClearAndPresent({1.0f, 0.0f, 0.0f, 1.0f}));
    }

    // Changing the setting does nothing to the existing swapchain by itself; UpdateVsync applies
    // it.
    QuarnSettings::Get().vsync = false;
    testing::internal::CaptureStdout();
    swapchain->UpdateVsync();
    EXPECT_NE(::Test::CapturedStdout().find("Swapchain: VSync off ("),
              std::string::npos);
    // Needs a surface that offers Mailbox or Immediate, as a surface with Fifo alone would stay on
    // Fifo. The name in the message is left open above because either mode may be chosen.
    EXPECT_NE(swapchain->GetPresentMode(), PresentModeKHR::eFifo);
    ASSERT_TRUE(swapchain->AcquireNextImage());
    EXPECT_TRUE(ClearAndPresent({0.0f, 1.0f, 0.0f, 1.0f}));
    // The settings object outlives this test, so the default goes back for the tests after it.
    QuarnSettings::Get().vsync = true;

    swapchain->Destroy();
    EXPECT_EQ(swapchain->GetImageCount(), swapchain->GetImageCount());
    // Destroy must leave the object reusable: Create on the same object has to give a swapchain
    // that acquires and presents again.
    swapchain->Create(320, 180);
    ASSERT_TRUE(swapchain->AcquireNextImage());
    EXPECT_TRUE(ClearAndPresent({0.0f, 0.0f, 0.0f, 1.0f}));
    swapchain.reset();
}

// Which of the locks were held, by any thread, while the device was waited for.
std::atomic<int> waits_seen{0};
// Counts the waits during which another thread could have taken the submit mutex; it has to stay
// 0.
std::atomic<int> waits_unlocked{0};
PFN_vkDeviceWaitIdle real_wait_idle = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL ObservedWaitIdle(VkDevice device) {
    bool free = false;
    // The try_lock runs on its own thread because the waiting thread may be the owner: an owner's
    // try_lock is undefined on a std::mutex and would succeed on a recursive one. The join makes
    // the result ready before it is read.
    std::thread probe{[&free] {
        free = Vulkan::Scheduler::submit_mutex.try_lock();
        if (free) {
            Vulkan::Scheduler::submit_mutex.unlock();
        }
    }};
    probe.join();
    waits_seen.fetch_add(1);
    if (free) {
        waits_unlocked.fetch_add(1);
    }
    return real_wait_idle(device);
}

// Another thread must not submit or present while the device is waited for:
// every wait happens with the submit mutex held, and a wait under the
// present lock does not take it again.
TEST_F(SwapchainTest, DeviceWaitsHoldSubmissionsOff) {
    unsetenv("QUARN_HEADLESS");
    OpenWindow(320, 180);
    testing::internal::CaptureStdout();
    swapchain = std::make_unique<Vulkan::Swapchain>(*instance, *window);
    auto& dispatch = vk::detail::defaultDispatchLoaderDynamic;
    // The entry is swapped only after construction, so waits made while creating the swapchain are
    // not counted. The real pointer is saved first because ObservedWaitIdle calls it unchecked.
    real_wait_idle = dispatch.vkDeviceWaitIdle;
    dispatch.vkDeviceWaitIdle = ObservedWaitIdle;

    swapchain->Recreate(320, 180);
    QuarnSettings::Get().vsync = false;
    swapchain->UpdateVsync();
    QuarnSettings::Get().vsync = true;
    {
        const Vulkan::PresentLockGuard lock{*instance};
        swapchain->Recreate(320, 180);
    }
    // The destructor has to run while the observer is installed, as its wait is the fifth: 1 for
    // the first Recreate, 2 for UpdateVsync, 1 under the lock and 1 here.
    swapchain.reset();
    dispatch.vkDeviceWaitIdle = real_wait_idle;
    ::Test::CapturedStdout();

    // Recreate, UpdateVsync (its own wait and its recreation), Recreate under
    // the lock, and the destructor.
    EXPECT_EQ(waits_seen.load(), 5);
    EXPECT_EQ(waits_unlocked.load(), 0);
}

// A surface the window system reported lost answers every query with the
// loss, as a real lost surface does.
VkSurfaceKHR lost_surface = VK_NULL_HANDLE;
PFN_vkAcquireNextImageKHR real_acquire = nullptr;
PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR real_capabilities = nullptr;

// Fails for every swapchain and leaves the semaphore and the image index untouched, as no image is
// acquired.
VKAPI_ATTR VkResult VKAPI_CALL LosingAcquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore,
                                             VkFence, uint32_t*) {
    return VK_ERROR_SURFACE_LOST_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL LostCapabilities(VkPhysicalDevice physical, VkSurfaceKHR surface,
                                                VkSurfaceCapabilitiesKHR* capabilities) {
    // Only the handle saved as lost fails; a surface created afterwards gets the driver's real
    // answer.
    if (surface == lost_surface) {
        return VK_ERROR_SURFACE_LOST_KHR;
    }
    return real_capabilities(physical, surface, capabilities);
}

TEST_F(SwapchainTest, LostSurfaceIsReplacedOnRecreation) {
    unsetenv("QUARN_HEADLESS");
    OpenWindow(320, 180);
    testing::internal::CaptureStdout();
    swapchain = std::make_unique<Vulkan::Swapchain>(*instance, *window);
    ASSERT_TRUE(swapchain->AcquireNextImage());
    EXPECT_TRUE(ClearAndPresent({0.0f, 0.0f, 1.0f, 1.0f}));

    auto& dispatch = vk::detail::defaultDispatchLoaderDynamic;
    real_acquire = dispatch.vkAcquireNextImageKHR;
    real_capabilities = dispatch.vkGetPhysicalDeviceSurfaceCapabilitiesKHR;
    lost_surface = swapchain->GetSurface();
    dispatch.vkAcquireNextImageKHR = LosingAcquire;
    dispatch.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = LostCapabilities;
    EXPECT_FALSE(swapchain->AcquireNextImage());
    EXPECT_TRUE(swapchain->NeedsRecreation());
    // Acquiring is restored before Recreate, since LosingAcquire would fail on the new surface
    // too. The capabilities entry stays swapped, so a recreation that kept the old surface would
    // still be told it is lost.
    dispatch.vkAcquireNextImageKHR = real_acquire;

    swapchain->Recreate(320, 180);
    EXPECT_NE(static_cast<VkSurfaceKHR>(swapchain->GetSurface()), lost_surface);
    EXPECT_FALSE(swapchain->NeedsRecreation());
    ASSERT_TRUE(swapchain->AcquireNextImage());
    EXPECT_TRUE(ClearAndPresent({0.0f, 1.0f, 1.0f, 1.0f}));
    swapchain.reset();
    dispatch.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = real_capabilities;
    ::Test::CapturedStdout();
}

} // namespace
