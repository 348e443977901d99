/*
 * Creates a single-mip 2D image with its view at construction and records two operations on it
 * through the scheduler: a layout change and a whole-image copy into a buffer. CopyTo names the
 * transfer-source layout, so a test renders, calls Transition into that layout and then copies.
 * Recorded commands hold the raw image handle, so the object has to outlive their execution on the
 * GPU.
 */
#pragma once

// A small single-sample image that tests render into and copy out.

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace VulkanTest {

inline constexpr u32 kImageSize = 16;

// An image the test renders into and copies out.
class TestImage {
public:
    TestImage(const Vulkan::Instance& instance, vk::Format format_, vk::ImageUsageFlags usage,
              vk::ImageAspectFlags aspect_)
        : allocator{instance.GetAllocator()}, device{instance.GetDevice()}, format{format_},
          aspect{aspect_} {
        // Transfer-source usage is added to whatever the caller asks for, because CopyTo needs it.
        // The type is the C struct since that is what the VMA call below takes.
        const VkImageCreateInfo image_info = vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {kImageSize, kImageSize, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = usage | vk::ImageUsageFlagBits::eTransferSrc,
        };
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkImage raw = VK_NULL_HANDLE;
        EXPECT_EQ(vmaCreateImage(allocator, &image_info, &allocation_info, &raw, &allocation,
                                 nullptr),
                  VK_SUCCESS);
        image = raw;
        view = device
                   .createImageView(vk::ImageViewCreateInfo{
                       .image = image,
                       .viewType = vk::ImageViewType::e2D,
                       .format = format,
                       .subresourceRange = {aspect, 0, 1, 0, 1},
                   })
                   .value;
    }
    // The view goes before the image it refers to. Nothing here waits for the GPU, so work that
    // uses the image must be finished by then.
    ~TestImage() {
        device.destroyImageView(view);
        vmaDestroyImage(allocator, static_cast<VkImage>(image), allocation);
    }

    // Records a layout change that waits for all earlier work.
    void Transition(Vulkan::Scheduler& scheduler, vk::ImageLayout from, vk::ImageLayout to) const {
        // Handle and aspect are captured by value, not through `this`, so the command does not
        // depend on the object's address when it runs.
        scheduler.Record([image = image, aspect = aspect, from, to](vk::CommandBuffer cmdbuf) {
            // Passing eUndefined as `from` lets the driver discard the old contents, which suits a
            // first use but not an image about to be copied out.
            const vk::ImageMemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                .dstAccessMask =
                    vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
                .oldLayout = from,
                .newLayout = to,
                .image = image,
                .subresourceRange = {aspect, 0, 1, 0, 1},
            };
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        });
    }

    void CopyTo(Vulkan::Scheduler& scheduler, vk::Buffer buffer) const {
        scheduler.Record([image = image, aspect = aspect, buffer](vk::CommandBuffer cmdbuf) {
            // Row length and image height stay zero, which Vulkan reads as tightly packed: texel
            // (x, y) lands at index y * 16 + x, so (3, 2) is texel 35.
            const vk::BufferImageCopy copy{
                .imageSubresource = {aspect, 0, 0, 1},
                .imageExtent = {kImageSize, kImageSize, 1},
            };
            cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, copy);
        });
    }

    vk::ImageView View() const {
        return view;
    }

private:
    VmaAllocator allocator;
    vk::Device device;
    vk::Format format;
    vk::ImageAspectFlags aspect;
    vk::Image image;
    VmaAllocation allocation = nullptr;
    vk::ImageView view;
};

} // namespace VulkanTest
