/*
 * Builds a synchronization2 image barrier and records it at once into the caller's command buffer.
 * The caller supplies stages, accesses and layouts, since nothing here tracks the layout an image
 * is in.
 */
#pragma once

#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// Records one image memory barrier for the range, with no queue family
// transfer.
inline void RecordImageBarrier(vk::CommandBuffer cmdbuf, vk::Image image,
                               vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                               vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                               vk::ImageLayout old_layout, vk::ImageLayout new_layout,
                               const vk::ImageSubresourceRange& range) {
    // old_layout must be the layout the range is really in, or eUndefined, which lets the driver
    // discard the contents.
    const vk::ImageMemoryBarrier2 barrier{.srcStageMask = src_stage,
                                          .srcAccessMask = src_access,
                                          .dstStageMask = dst_stage,
                                          .dstAccessMask = dst_access,
                                          .oldLayout = old_layout,
                                          .newLayout = new_layout,
                                          .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                          .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                          .image = image,
                                          .subresourceRange = range};
    // The barrier is read during this call, so a pointer to a local is enough.
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

} // namespace Vulkan
