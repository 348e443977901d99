/*
 * Reads a presented offscreen image back to host memory and saves it as a PPM file at a path taken
 * from the environment. Write records a copy between two layout transitions, finishes the
 * scheduler's work, and only then converts the pixels and replaces the file, all before it
 * returns. The path is fixed at construction; Write does not test it for being empty, so Wanted()
 * has to be asked first.
 */
#include "video_core/renderer_vulkan/presenter/vk_headless_picture.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// The broad stage and access masks let one helper serve both directions, into the transfer layout
// and back. It covers only mip 0 of layer 0.
vk::ImageMemoryBarrier2 PictureBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to) {
    return vk::ImageMemoryBarrier2{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
}

// Binary PPM: a short text header, then the pixels' red, green and blue.
bool WritePpm(const std::string& path, const u8* rgba, vk::Extent2D extent) {
    // Alpha is dropped, so four source bytes become three: pixel 2 is read from bytes 8 to 10 and
    // stored at 6 to 8.
    std::vector<u8> rgb(std::size_t{extent.width} * extent.height * 3);
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        rgb[i * 3] = rgba[i * 4];
        rgb[i * 3 + 1] = rgba[i * 4 + 1];
        rgb[i * 3 + 2] = rgba[i * 4 + 2];
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fprintf(file, "P6\n%u %u\n255\n", extent.width, extent.height) > 0 &&
                         std::fwrite(rgb.data(), 1, rgb.size(), file) == rgb.size();
    // Closing comes first in the expression so that the file is closed even after a failed write;
    // a failed close counts as failure too, since buffered data may be lost there.
    return std::fclose(file) == 0 && written;
}

} // namespace

HeadlessPicture::HeadlessPicture(const Instance& instance_) : instance{instance_} {
    // The null test matters because a std::string cannot be assigned a null pointer; an unset
    // variable leaves the path empty.
    if (const char* value = std::getenv("QUARN_HEADLESS_PICTURE")) {
        path = value;
    }
}

void HeadlessPicture::Write(Scheduler& scheduler, vk::Image image, vk::Extent2D extent) const {
    const VkBufferCreateInfo buffer_info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .size = u64{extent.width} * extent.height * 4,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
    };
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.flags =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    const VmaAllocator allocator = instance.GetAllocator();
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo allocated{};
    // The size is tested first, as Vulkan forbids empty buffers. Returning here leaves nothing
    // recorded and nothing to free.
    if (buffer_info.size == 0 || vmaCreateBuffer(allocator, &buffer_info, &allocation_info,
                                                 &buffer, &allocation, &allocated) != VK_SUCCESS) {
        LOG_WARNING("Render.Vulkan", "Headless picture: no host memory for {}x{}", extent.width,
                    extent.height);
        return;
    }
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::ImageMemoryBarrier2 to_source =
        PictureBarrier(image, vk::ImageLayout::eGeneral, vk::ImageLayout::eTransferSrcOptimal);
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_source});
    // The unset row length and height are zero, meaning tightly packed rows, as WritePpm expects.
    cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, vk::Buffer{buffer},
                             vk::BufferImageCopy{
                                 .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                 .imageExtent = {extent.width, extent.height, 1},
                             });
    const vk::ImageMemoryBarrier2 to_general =
        PictureBarrier(image, vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eGeneral);
    cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &to_general});
    // The copy must have completed before the CPU reads the buffer and before it is destroyed
    // below, which happens without deferral.
    scheduler.Finish();
    vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);

    // A reader never sees half a picture: the file is replaced by a rename.
    const std::string part = path + ".part";
    // If writing fails, the rename is skipped and the previous picture stays in place.
    if (!WritePpm(part, static_cast<const u8*>(allocated.pMappedData), extent) ||
        std::rename(part.c_str(), path.c_str()) != 0) {
        LOG_WARNING("Render.Vulkan", "Headless picture: {} not written", path);
    }
    vmaDestroyBuffer(allocator, buffer, allocation);
}

} // namespace Vulkan
