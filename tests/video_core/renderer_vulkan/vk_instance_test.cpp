/*
 * Creates real Vulkan instances and checks what they enable, print and refuse. Most tests set a
 * QUARN_ environment variable, build a headless instance through MakeInstance, and then compare
 * its getters with the text it printed. The environment is the shared state: a switch has to be
 * set before the instance is created, or before the report that reads it. Start-up failures end
 * the process, so they are tested as death tests that expect exit code 23 and a message on stderr.
 * Several expectations hold for Mesa's llvmpipe driver, which one test requires by its driver id.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "vk_test_device.h"

namespace {

// Builds the headless instance as start-up does; each test runs in its own
// process, so switches set before this take effect.
std::unique_ptr<Vulkan::Instance> MakeInstance(std::string* printed = nullptr) {
    // GoogleTest allows one stdout capture at a time, so a caller must not have its own capture
    // open when it calls this. The capture is closed before returning, which leaves the caller
    // free to start another.
    testing::internal::CaptureStdout();
    auto instance = VulkanTest::MakeInstance();
    const std::string out = ::Test::CapturedStdout();
    if (printed != nullptr) {
        *printed = out;
    }
    return instance;
}

bool Offers(const Vulkan::Instance& instance, const char* name) {
    const auto& available = instance.GetAvailableExtensions();
    return std::find(available.begin(), available.end(), name) != available.end();
}

// The enabled list holds C strings, so names are compared by content; comparing the pointers could
// miss an equal name stored elsewhere.
bool Enabled(const Vulkan::Instance& instance, const char* name) {
    const auto& enabled = instance.GetEnabledExtensions();
    return std::any_of(enabled.begin(), enabled.end(),
                       [name](const char* entry) { return std::strcmp(entry, name) == 0; });
}

TEST(VulkanDevice, EnablesWhatTheDeviceOffers) {
    std::string printed;
    const auto instance = MakeInstance(&printed);
    // A null device would make the checks below meaningless, so the test ends here instead of
    // going on.
    ASSERT_TRUE(instance->GetDevice());
    EXPECT_NE(printed.find("GPU 0: "), std::string::npos) << printed;
    EXPECT_NE(printed.find("GPU: using "), std::string::npos) << printed;

    // Each optional extension is on exactly when the device offers it.
    const struct {
        const char* name;
        bool flag;
    } optional[] = {
        {"VK_EXT_custom_border_color", instance->IsCustomBorderColorSupported()},
        {"VK_EXT_depth_clip_control", instance->IsDepthClipControlSupported()},
        {"VK_EXT_depth_clip_enable", instance->IsDepthClipEnableSupported()},
        {"VK_EXT_extended_dynamic_state3", instance->IsExtendedDynamicState3Supported()},
        {"VK_EXT_depth_range_unrestricted", instance->IsDepthRangeUnrestrictedSupported()},
        {"VK_EXT_vertex_input_dynamic_state", instance->IsVertexInputDynamicStateSupported()},
        {"VK_EXT_primitive_topology_list_restart", instance->IsListRestartSupported()},
        {"VK_EXT_provoking_vertex", instance->IsProvokingVertexSupported()},
        {"VK_EXT_shader_stencil_export", instance->IsShaderStencilExportSupported()},
        {"VK_EXT_shader_atomic_float", instance->IsShaderAtomicFloatSupported()},
        {"VK_EXT_shader_atomic_float2", instance->IsShaderAtomicFloat2Supported()},
        {"VK_KHR_workgroup_memory_explicit_layout",
         instance->IsWorkgroupMemoryExplicitLayoutSupported()},
        {"VK_EXT_image_2d_view_of_3d", instance->IsImage2DViewOf3DSupported()},
        {"VK_EXT_image_view_min_lod", instance->IsImageViewMinLodSupported()},
        {"VK_EXT_memory_budget", instance->IsMemoryBudgetSupported()},
        {"VK_KHR_shader_clock", instance->IsShaderClockSupported()},
        {"VK_KHR_maintenance5", instance->IsMaintenance5Supported()},
        {"VK_KHR_maintenance8", instance->IsMaintenance8Supported()},
    };
    // Comparing the flag with both lists ties all three together. An extension that is offered but
    // left off fails, and so does one whose flag is set without its name being enabled.
    for (const auto& extension : optional) {
        EXPECT_EQ(extension.flag, Offers(*instance, extension.name)) << extension.name;
        EXPECT_EQ(extension.flag, Enabled(*instance, extension.name)) << extension.name;
    }
    for (const char* required :
         {"VK_KHR_push_descriptor", "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        EXPECT_TRUE(Enabled(*instance, required)) << required;
    }
    // The feedback-loop layout comes only with its dynamic-state companion,
    // which this driver lacks.
    EXPECT_FALSE(instance->IsAttachmentFeedbackLoopSupported());
    EXPECT_FALSE(Enabled(*instance, "VK_EXT_attachment_feedback_loop_layout"));
    EXPECT_FALSE(instance->IsNvCheckpointsSupported());
    EXPECT_FALSE(instance->IsPipelineBinariesSupported());
    // Without pipeline binaries the key stays empty, so its size can be read without asking for
    // support first.
    EXPECT_EQ(instance->GetPipelineBinaryKey().keySize, 0u);
    // Every enabled name was offered, once.
    for (const char* name : instance->GetEnabledExtensions()) {
        EXPECT_TRUE(Offers(*instance, name)) << name;
        EXPECT_EQ(std::count_if(instance->GetEnabledExtensions().begin(),
                                instance->GetEnabledExtensions().end(),
                                [name](const char* other) { return std::strcmp(name, other) == 0; }),
                  1);
    }
    EXPECT_TRUE(instance->GetVk12Features().timelineSemaphore);
    EXPECT_TRUE(instance->GetVk13Features().dynamicRendering);
    // The expectations about missing extensions and the single queue depend on this driver; on
    // another one they may fail without any error in the instance.
    EXPECT_EQ(instance->GetDriverId(), vk::DriverId::eMesaLlvmpipe);
    EXPECT_NE(instance->GetAllocator(), nullptr);
    EXPECT_FALSE(instance->GetCountedHeaps().empty());
    EXPECT_GT(instance->GetUsableDeviceMemory(), 0u);
}

// With one queue in the family, the graphics, present and sparse getters must return that same
// queue, while the side queue stays null. Code that uses these getters therefore can't assume that
// they name different queues.
TEST(VulkanDevice, OneQueueServesGraphicsAndPresentation) {
    std::string printed;
    const auto instance = MakeInstance(&printed);
    // This driver's graphics family has a single queue.
    EXPECT_EQ(instance->GetPresentQueue(), instance->GetGraphicsQueue());
    EXPECT_FALSE(instance->GetSideQueue());
    EXPECT_EQ(instance->GetSparseQueue(), instance->GetGraphicsQueue());
    EXPECT_NE(printed.find("GPU: presents on the graphics queue (the family has no third queue)"),
              std::string::npos)
        << printed;
}

// This driver also lacks the third queue, so both reasons for sharing apply. The switch is the one
// that must be named.
TEST(VulkanDevice, PresentQueueSwitchOffIsNamed) {
    setenv("QUARN_PRESENT_QUEUE", "0", 1);
    std::string printed;
    const auto instance = MakeInstance(&printed);
    EXPECT_NE(printed.find("GPU: presents on the graphics queue (QUARN_PRESENT_QUEUE=0)"),
              std::string::npos)
        << printed;
}

// One token can hide several extensions: "clip" takes out both depth_clip_control and
// depth_clip_enable. The older atomic float extension stays because its name does not contain
// "float2".
TEST(VulkanDevice, HiddenExtensionsAreNotEnabled) {
    setenv("QUARN_HIDE_EXTENSIONS", "float2,clip", 1);
    std::string printed;
    const auto instance = MakeInstance(&printed);
    EXPECT_FALSE(instance->IsShaderAtomicFloat2Supported());
    EXPECT_FALSE(instance->IsDepthClipControlSupported());
    EXPECT_FALSE(instance->IsDepthClipEnableSupported());
    EXPECT_TRUE(instance->IsShaderAtomicFloatSupported());
    EXPECT_NE(printed.find("GPU: extension VK_EXT_shader_atomic_float2 hidden"), std::string::npos);
    EXPECT_NE(printed.find("GPU: extension VK_EXT_depth_clip_enable hidden"), std::string::npos);
}

// Read at each device creation: "0" asks no fault reports (no checkpoints
// are wanted here), "1" and unset ask them.
TEST(VulkanDevice, DeviceFaultSwitchDecidesTheRequest) {
    const struct {
        const char* value; // null: unset
        bool requested;
    } rows[] = {{"0", false}, {"1", true}, {nullptr, true}};
    // An instance is built for each row and destroyed at the end of its pass, so the setting is
    // read afresh three times in one process.
    for (const auto& row : rows) {
        if (row.value != nullptr) {
            setenv("QUARN_DEVICE_FAULT", row.value, 1);
        } else {
            // The row before left "1" in the environment, so the variable has to be removed to
            // test the unset case.
            unsetenv("QUARN_DEVICE_FAULT");
        }
        std::string printed;
        const auto instance = MakeInstance(&printed);
        EXPECT_EQ(printed.find("GPU device fault reports: ") != std::string::npos, row.requested)
            << (row.value ? row.value : "unset") << "\n" << printed;
        // The opposite is not checked: a request may still leave the extension off when the driver
        // does not offer it.
        if (!row.requested) {
            EXPECT_FALSE(Enabled(*instance, "VK_EXT_device_fault"));
        }
    }
    unsetenv("QUARN_DEVICE_FAULT");
}

TEST(VulkanDevice, PageableMemorySwitchOffIsNamed) {
    setenv("QUARN_PAGEABLE_MEMORY", "0", 1);
    std::string printed;
    const auto instance = MakeInstance(&printed);
    EXPECT_NE(printed.find("GPU: pageable video memory off (QUARN_PAGEABLE_MEMORY=0)\n"),
              std::string::npos)
        << printed;
    // The pageable memory extension depends on memory priority, so the switch must take both out.
    EXPECT_FALSE(Enabled(*instance, "VK_EXT_pageable_device_local_memory"));
    EXPECT_FALSE(Enabled(*instance, "VK_EXT_memory_priority"));
}

// Read at each report: a path turns on the report lines of the memory types
// in use and the allocator's detailed report in that file; unset, nothing.
TEST(VulkanDevice, VramReportSwitchWritesTheLinesAndTheFile) {
    const auto instance = MakeInstance();
    // Keeps an allocation alive during both reports, so that there is a memory type in use to
    // report on.
    const VulkanTest::HostBuffer buffer{*instance, 1 << 20};
    // The process id keeps test processes that run side by side from using the same file.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("quarn-vram-" + std::to_string(::getpid()) + ".txt");
    std::filesystem::remove(file);
    // The pass with the switch off comes first, while the file does not exist yet. After the other
    // order, a leftover file would look like output.
    for (const bool on : {false, true}) {
        if (on) {
            setenv("QUARN_VRAM_REPORT", file.c_str(), 1);
        } else {
            unsetenv("QUARN_VRAM_REPORT");
        }
        testing::internal::CaptureStdout();
        instance->ReportAllocatorMemory();
        const std::string printed = ::Test::CapturedStdout();
        EXPECT_EQ(printed.find("VRAM report: VMA type ") != std::string::npos, on) << printed;
        // The size is read only once the file is known to exist, because file_size throws for a
        // missing file.
        EXPECT_EQ(std::filesystem::exists(file) && std::filesystem::file_size(file) > 0, on);
    }
    unsetenv("QUARN_VRAM_REPORT");
    std::filesystem::remove(file);
}

// The token occurs in VK_KHR_push_descriptor, which start-up can't do without. Hiding it makes the
// driver look as if it lacked the extension, and start-up must name it and exit.
TEST(VulkanDevice, HidingARequiredExtensionStops) {
    setenv("QUARN_HIDE_EXTENSIONS", "push_descriptor", 1);
    EXPECT_EXIT(MakeInstance(), testing::ExitedWithCode(23),
                "Required Vulkan extension unavailable: VK_KHR_push_descriptor");
}

// A swapchain needs a surface extension on the instance: a headless device
// goes without one, and the layer has nothing to report about either device.
TEST(VulkanDevice, SwapchainOnlyForAWindow) {
    const auto headless = MakeInstance();
    EXPECT_FALSE(Enabled(*headless, "VK_KHR_swapchain"));
    const std::vector<std::string> messages = VulkanTest::TakeValidationMessages();
    // The first message is read only when the check fails, and then the list has at least one
    // entry.
    EXPECT_TRUE(messages.empty()) << messages.front();

    // Without a display no window can be opened, so the test ends here with the headless half
    // already checked.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        GTEST_SKIP() << "no display";
    }
    const auto config = std::filesystem::temp_directory_path() /
                        ("quarn-swapchain-" + std::to_string(::getpid()) + ".ini");
    setenv("QUARN_CONFIG", config.c_str(), 1);
    setenv("QUARN_HEADLESS", "1", 1);
    // What the window and device print is kept out of the test's output, and
    // shown only with a failure (a failure inside the capture would be lost).
    testing::internal::CaptureStdout();
    // The result is copied out because the instance is gone by the time the capture ends and the
    // check runs.
    bool swapchain = false;
    {
        Frontend::WindowSDL window{320, 180, "Swapchain test"};
        // Declared after the window and so destroyed before it, which keeps the window alive for
        // as long as the instance may use it. Both are gone before the capture closes, so what
        // they print on the way out is captured too.
        const Vulkan::Instance windowed{window, -1, true, false};
        swapchain = Enabled(windowed, "VK_KHR_swapchain");
    }
    const std::string printed = ::Test::CapturedStdout();
    EXPECT_TRUE(swapchain) << printed;
    unsetenv("QUARN_HEADLESS");
    unsetenv("QUARN_CONFIG");
    std::filesystem::remove(config);
}

// A DLSS runtime whose extension the driver does not know makes device
// creation fail; start-up must stop there rather than go on without a device.
class UnknownExtensionRuntime : public Vulkan::Dlss::Runtime {
public:
    // Adds nothing here, so that the Vulkan instance is still created and the failure comes from
    // the device.
    void AppendInstanceExtensions(std::vector<const char*>&) override {}
    void AppendDeviceExtensions(vk::Instance, vk::PhysicalDevice,
                                std::vector<const char*>& extensions) override {
        // Device creation fails as a whole when one requested extension is unknown, so this single
        // name is enough. A string literal lives for the whole program, so the pointer stays
        // valid.
        extensions.push_back("VK_QUARN_not_an_extension");
    }
    void Initialize(vk::Instance, vk::PhysicalDevice, vk::Device) override {}
};

TEST(VulkanDevice, FailedDeviceCreationStops) {
    // Static, so that the installed pointer stays valid past the end of this function.
    static UnknownExtensionRuntime runtime;
    Vulkan::Dlss::Install(&runtime);
    EXPECT_EXIT(MakeInstance(), testing::ExitedWithCode(23),
                "Vulkan device creation failed: Failed to create device: ErrorExtensionNotPresent");
    // Takes the runtime out again in the parent process, where the exit in the death test's child
    // changed nothing.
    Vulkan::Dlss::Install(nullptr);
}

TEST(VulkanDevice, DeviceListOnly) {
    // The instance is built directly here and not through the helper, so validation is watched by
    // an explicit call first.
    VulkanTest::WatchValidation();
    // The captured text is thrown away; the capture just keeps the device listing out of the test
    // output.
    testing::internal::CaptureStdout();
    const Vulkan::Instance instance(true, false);
    ::Test::CapturedStdout();
    EXPECT_FALSE(instance.GetPhysicalDevices().empty());
    // Listing chooses no device, so the handle stays null even though devices were found.
    EXPECT_FALSE(instance.GetPhysicalDevice());
}

} // namespace

namespace {

TEST(VulkanFormats, SubstitutesWhatTheDeviceLacks) {
    const auto instance = MakeInstance();
    using F = vk::FormatFeatureFlagBits2;
    // The undefined format counts as supported whatever features are asked, and passes through
    // without a substitute. Callers can hand it on without a check of their own.
    EXPECT_TRUE(instance->IsFormatSupported(vk::Format::eUndefined, F::eDepthStencilAttachment));
    EXPECT_EQ(instance->GetSupportedFormat(vk::Format::eUndefined, F::eColorAttachment),
              vk::Format::eUndefined);
    // No features are asked for, so there is nothing the format could lack and it comes back
    // unchanged.
    EXPECT_EQ(instance->GetSupportedFormat(vk::Format::eBc7UnormBlock, {}), vk::Format::eBc7UnormBlock);
    // Substitutions that this driver makes real.
    EXPECT_FALSE(instance->IsFormatSupported(vk::Format::eR8Srgb, F::eColorAttachment));
    // The substitute keeps the single 8-bit channel but drops the sRGB encoding.
    EXPECT_EQ(instance->GetSupportedFormat(vk::Format::eR8Srgb, F::eColorAttachment),
              vk::Format::eR8Unorm);
    // Both substitutes keep a stencil part. D24 is preferred where the device has it, and D32 is
    // the next choice, so the expectation follows what the device reports.
    EXPECT_EQ(instance->GetSupportedFormat(vk::Format::eD16UnormS8Uint, F::eDepthStencilAttachment),
              instance->IsFormatSupported(vk::Format::eD24UnormS8Uint, F::eDepthStencilAttachment)
                  ? vk::Format::eD24UnormS8Uint
                  : vk::Format::eD32SfloatS8Uint);
    EXPECT_TRUE(instance->IsFormatSupported(vk::Format::eR8G8B8A8Unorm,
                                            F::eColorAttachment | F::eSampledImage));
    // A format whose properties were not gathered stops the program with its name, instead of
    // passing for a format without features.
    EXPECT_EXIT(instance->GetFormatFeatureFlags(vk::Format::eR8G8B8Unorm), testing::ExitedWithCode(23),
                "Properties of format R8G8B8Unorm have not been queried.");
}

} // namespace
