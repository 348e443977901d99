// The validation that every Vulkan test runs under: synchronisation
// validation must be on, or a missing barrier goes unseen.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "host/child_process.h"
#include "vk_test_device.h"

namespace {

using VulkanTest::HostBuffer;

constexpr VkDeviceSize kHazardBytes = 4096;

bool AnyHazard(const std::vector<std::string>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.find("SYNC-HAZARD-READ") != std::string::npos;
    });
}

// Fills a buffer and copies it out in one command buffer, with or without the
// barrier that orders the read after the write; returns what was reported.
std::vector<std::string> FillThenCopy(const Vulkan::Instance& instance, bool barrier) {
    const vk::Device device = instance.GetDevice();
    const HostBuffer written{instance, kHazardBytes};
    const HostBuffer copy{instance, kHazardBytes};
    const vk::CommandPool pool =
        device.createCommandPool({.queueFamilyIndex = instance.GetQueueFamilyIndex()})
            .value;
    const vk::CommandBuffer cmdbuf =
        device
            .allocateCommandBuffers({.commandPool = pool,
                                     .level = vk::CommandBufferLevel::ePrimary,
                                     .commandBufferCount = 1})
            .value.front();
    EXPECT_EQ(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}),
              vk::Result::eSuccess);
    cmdbuf.fillBuffer(written.Handle(), 0, kHazardBytes, 0x5a5a5a5a);
    if (barrier) {
        const vk::MemoryBarrier2 transfer_to_transfer{
            .srcStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eTransfer,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &transfer_to_transfer});
    }
    cmdbuf.copyBuffer(written.Handle(), copy.Handle(), vk::BufferCopy{.size = kHazardBytes});
    EXPECT_EQ(cmdbuf.end(), vk::Result::eSuccess);

    const vk::Fence fence = device.createFence({}).value;
    EXPECT_EQ(instance.GetGraphicsQueue().submit(
                  vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf}, fence),
              vk::Result::eSuccess);
    EXPECT_EQ(device.waitForFences(fence, VK_TRUE, UINT64_MAX), vk::Result::eSuccess);
    EXPECT_EQ(copy.As<u32>()[kHazardBytes / sizeof(u32) - 1], 0x5a5a5a5au);
    device.destroyFence(fence);
    device.freeCommandBuffers(pool, cmdbuf);
    device.destroyCommandPool(pool);
    return VulkanTest::TakeValidationMessages();
}

TEST(VulkanValidation, MissingBarrierIsReported) {
    const auto instance = VulkanTest::MakeInstance();
    const std::vector<std::string> without = FillThenCopy(*instance, false);
    EXPECT_TRUE(AnyHazard(without)) << without.size() << " message(s)";
    const std::vector<std::string> with = FillThenCopy(*instance, true);
    EXPECT_TRUE(with.empty()) << with.front();
}

// What the layer finds while the device goes still reaches the messenger:
// here an event left behind.
TEST(VulkanValidation, DeviceDestructionIsWatched) {
    auto instance = VulkanTest::MakeInstance();
    const vk::Event forgotten = instance->GetDevice().createEvent({}).value;
    ASSERT_TRUE(forgotten);
    instance.reset();
#if defined(__SANITIZE_ADDRESS__)
    // The driver stays loaded after the last instance, so that the leak check
    // at exit knows whose the forgotten event is.
    EXPECT_NE(dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
#endif
    const std::vector<std::string> messages = VulkanTest::TakeValidationMessages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.find("vkDestroyDevice") != std::string::npos &&
               message.find("VkEvent") != std::string::npos;
    })) << messages.size() << " message(s)";
}

// Run in a child by the test below: prints whether the hazard was reported
// when the instance is created through the runtime's own switches only.
TEST(VulkanValidation, DISABLED_HazardOnRuntimeInstance) {
    VulkanTest::WatchValidation();
    const Vulkan::Instance instance{-1, true};
    std::printf("hazard reported: %d\n", AnyHazard(FillThenCopy(instance, false)) ? 1 : 0);
}

// The runtime's synchronisation switch turns it on by itself, on a layer
// that predates layer settings.
TEST(VulkanValidation, RuntimeSwitchTurnsSyncValidationOn) {
    const struct {
        const char* sync_switch;
        const char* printed;
    } cases[] = {
        {"QUARN_VK_VALIDATION_SYNC=1", "hazard reported: 1"},
        {"QUARN_VK_VALIDATION_SYNC=0", "hazard reported: 0"},
    };
    for (const auto& c : cases) {
        // An empty VK_LAYER_ENABLES keeps the environment from enabling it.
        const ::Test::ChildResult child = ::Test::RunChild(
            {"/proc/self/exe", "--gtest_also_run_disabled_tests",
             "--gtest_filter=VulkanValidation.DISABLED_HazardOnRuntimeInstance"},
            {c.sync_switch, "VK_LAYER_ENABLES="}, 120);
        EXPECT_TRUE(child.exited && child.status == 0) << child.out << child.err;
        EXPECT_NE(child.out.find(c.printed), std::string::npos) << c.sync_switch << child.out;
    }
}

} // namespace
