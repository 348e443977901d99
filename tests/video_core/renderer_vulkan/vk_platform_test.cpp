/*
 * Exercises the Vulkan platform helpers: the result check that ends the process on failure, the
 * debug callback that turns driver messages into log lines, the extension and layer lists behind
 * instance creation, and a surface made for a real window. Tests that read validation messages
 * call WatchValidation before acting and TakeValidationMessages afterwards. Calls that log are
 * bracketed by a stdout or stderr capture, and a capture has to be taken back before another of
 * the same stream starts. Environment variables are set ahead of the calls under test.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "shim/window_sdl.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "vk_test_device.h"

namespace {

// Compares the text, since equal names from different sources may sit at different addresses.
bool Contains(const std::vector<const char*>& names, const char* name) {
    return std::any_of(names.begin(), names.end(),
                       [name](const char* entry) { return std::strcmp(entry, name) == 0; });
}

TEST(VulkanCheck, OnlySuccessPasses) {
    Vulkan::Check(vk::Result::eSuccess);
    EXPECT_EQ(Vulkan::Check(vk::ResultValue<int>{vk::Result::eSuccess, 7}), 7);
    // EXPECT_EXIT runs the statement in a child process and matches its stderr, so the failing
    // check can exit with 23 without ending the test run. Incomplete is a positive status in
    // Vulkan, not an error, and still has to fail.
    EXPECT_EXIT(Vulkan::Check(vk::Result::eIncomplete), testing::ExitedWithCode(23),
                "Assertion Failed!\nvk::Result=Incomplete");
    // The template argument names the operation and appears in the message ahead of the result.
    EXPECT_EXIT(Vulkan::Check<"create pp sampler">(vk::Result::eErrorOutOfDeviceMemory),
                testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to create pp sampler: vk::Result=ErrorOutOfDeviceMemory");
    // A value with no enumerator is printed in hexadecimal. The parentheses are escaped because
    // the expected text is a regular expression.
    EXPECT_EXIT(Vulkan::Check(static_cast<vk::Result>(0x7ffffff0)), testing::ExitedWithCode(23),
                "vk::Result=invalid \\( 7ffffff0 \\)");
}

TEST(VulkanCheck, MovesTheValueOut) {
    // A unique_ptr cannot be copied, so this compiles only while Check moves the value out of its
    // argument.
    auto pointer = Vulkan::Check(
        vk::ResultValue<std::unique_ptr<int>>{vk::Result::eSuccess, std::make_unique<int>(5)});
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(*pointer, 5);
}

TEST(VulkanMessages, ValidationSeveritiesMapToLogLevels) {
    setenv("QUARN_GPU_LOG", "info", 1);
    VulkanTest::WatchValidation();
    // Zeroed so that the object and label counts are 0 and their pointers null.
    VkDebugUtilsMessengerCallbackDataEXT data{};
    data.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.pMessageIdName = "VUID-test";
    data.pMessage = "a warning";
    testing::internal::CaptureStderr();
    // The callback is called directly, without an instance. VK_FALSE tells Vulkan not to abort the
    // call that raised the message.
    EXPECT_EQ(Vulkan::DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT,
                                         VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data,
                                         nullptr),
              VK_FALSE);
    // Vulkan allows a message without an id name; it has to be logged as <null> instead of being
    // read as a string.
    data.pMessageIdName = nullptr;
    data.pMessage = "an error";
    Vulkan::DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT, 0, &data, nullptr);
    data.pMessage = "verbose chatter";
    Vulkan::DebugUtilsCallback(VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, 0, &data, nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("VUID-test: a warning"), std::string::npos) << log;
    EXPECT_NE(log.find("<null>: an error"), std::string::npos) << log;
    // Verbose messages are Debug lines, below the default threshold.
    EXPECT_EQ(log.find("verbose chatter"), std::string::npos) << log;
    // The test's watch sees the warning and the error, not the chatter.
    const std::vector<std::string> seen = VulkanTest::TakeValidationMessages();
    EXPECT_EQ(seen, (std::vector<std::string>{"VUID-test: a warning", "<null>: an error"}));
}

TEST(VulkanInstance, HeadlessInstanceAsksNoSurface) {
    setenv("QUARN_HDR", "0", 1);
    VulkanTest::WatchValidation();
    testing::internal::CaptureStdout();
    Vulkan::UniqueInstance instance =
        Vulkan::CreateInstance(Frontend::WindowSystemType::Headless, true, false);
    ::Test::CapturedStdout();
    ASSERT_TRUE(instance);
    // The second argument decides on VK_EXT_debug_utils: listed here with true, absent below with
    // false.
    const auto extensions =
        Vulkan::GetInstanceExtensions(Frontend::WindowSystemType::Headless, true);
    EXPECT_FALSE(Contains(extensions, "VK_KHR_surface"));
    EXPECT_TRUE(Contains(extensions, "VK_KHR_portability_enumeration"));
    EXPECT_TRUE(Contains(extensions, "VK_EXT_debug_utils"));
    EXPECT_FALSE(Contains(extensions, "VK_EXT_swapchain_colorspace"));
    EXPECT_FALSE(Contains(Vulkan::GetInstanceExtensions(Frontend::WindowSystemType::Headless, false),
                          "VK_EXT_debug_utils"));
    EXPECT_TRUE(Vulkan::GetInstanceLayers(false, false).empty());

    // A layer that is not installed is logged and dropped from the list, because creating an
    // instance with a missing layer fails.
    testing::internal::CaptureStderr();
    const auto layers = Vulkan::GetInstanceLayers(true, true);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(Contains(layers, Vulkan::CRASH_DIAGNOSTIC_LAYER_NAME));
    EXPECT_NE(log.find("Requested layer VK_LAYER_LUNARG_crash_diagnostic is not available"),
              std::string::npos);
}

TEST(VulkanInstance, ValidationLayerAndMessenger) {
    setenv("QUARN_GPU_LOG", "info", 1);
    VulkanTest::WatchValidation();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Vulkan::UniqueInstance instance =
        Vulkan::CreateInstance(Frontend::WindowSystemType::Headless, true, false);
    // Declared after the instance so that it is destroyed first; a messenger must not outlive its
    // instance.
    const Vulkan::UniqueDebugMessenger messenger = Vulkan::CreateDebugCallback(*instance);
    EXPECT_TRUE(messenger);
    ::Test::CapturedStdout();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Enabled instance layers: VK_LAYER_KHRONOS_validation"), std::string::npos)
        << log;
    // This validation layer predates layer settings: they are left out, since
    // a structure the layer does not know is an error of its own.
    EXPECT_NE(log.find("Settings for layer VK_LAYER_KHRONOS_validation not available."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("VK_EXT_layer_settings"), std::string::npos) << log;
    const std::vector<std::string> messages = VulkanTest::TakeValidationMessages();
    // The streamed text is evaluated only when the expectation fails, so front() is not reached on
    // an empty vector.
    EXPECT_TRUE(messages.empty()) << messages.front();
}

TEST(VulkanSurface, WindowGetsASurfaceThatPresents) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        GTEST_SKIP() << "no display";
    }
    // The process id keeps test processes running side by side from sharing one file.
    const auto config = std::filesystem::temp_directory_path() /
                        ("quarn-surface-" + std::to_string(::getpid()) + ".ini");
    setenv("QUARN_CONFIG", config.c_str(), 1);
    setenv("QUARN_HEADLESS", "1", 1);
    VulkanTest::WatchValidation();
    testing::internal::CaptureStdout();
    auto window = std::make_unique<Frontend::WindowSDL>(320, 180, "Surface test");
    Vulkan::UniqueInstance instance =
        Vulkan::CreateInstance(window->GetWindowInfo().type, true, false);
    ::Test::CapturedStdout();
    // QUARN_HEADLESS=1 still leaves a real window system type here, which the surface extension
    // and CreateSurface below depend on.
    ASSERT_NE(window->GetWindowInfo().type, Frontend::WindowSystemType::Headless);
    EXPECT_TRUE(Contains(Vulkan::GetInstanceExtensions(window->GetWindowInfo().type, false),
                         "VK_KHR_surface"));

    const vk::SurfaceKHR surface = Vulkan::CreateSurface(*instance, *window);
    ASSERT_TRUE(surface);
    const auto physical = instance->enumeratePhysicalDevices().value;
    ASSERT_FALSE(physical.empty());
    // Asks about queue family 0 of the first device only.
    auto [result, supported] = physical[0].getSurfaceSupportKHR(0, surface);
    EXPECT_EQ(result, vk::Result::eSuccess);
    EXPECT_TRUE(supported);
    // CreateSurface returns a plain handle, so it is destroyed by hand, before the window it was
    // made from and before the instance, which goes at the end of the scope.
    instance->destroySurfaceKHR(surface);
    window.reset();
    std::filesystem::remove(config);
}

} // namespace
