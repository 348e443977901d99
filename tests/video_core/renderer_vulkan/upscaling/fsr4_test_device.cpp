/*
 * Gives the FSR 4 tests a Vulkan device, images and a backend context without a renderer around
 * them. Device owns one command buffer: a test calls Begin, records through Image::Prepare, the
 * passes and the copy functions, then SubmitAndWait, after which the results can be read by the
 * host. Images rest in the GENERAL layout between steps, and both the copy functions and the state
 * given to the backend rely on that. Description gathers the device handles, shaders and blobs
 * that Backend creates its context from. Images and backends must be destroyed before the Device
 * whose handles they use.
 */
#include "fsr4_test_device.h"

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_context.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Fsr4Test {
namespace {

const auto& Api() {
    return VULKAN_HPP_DEFAULT_DISPATCHER;
}

} // namespace

// Failures here are reported with EXPECT because gtest's ASSERT macros cannot be used in a
// constructor; the test goes on after them.
Device::Device() : instance{VulkanTest::MakeInstance()} {
    // The reset flag lets vkBeginCommandBuffer implicitly reset the one command buffer, so a test
    // can record many frames with it.
    const VkCommandPoolCreateInfo pool_info{
        .sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
        .pNext = nullptr,
        .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
        .queueFamilyIndex = instance->GetQueueFamilyIndex(),
    };
    EXPECT_EQ(Api().vkCreateCommandPool(Handle(), &pool_info, nullptr, &pool), VK_SUCCESS);
    const VkCommandBufferAllocateInfo allocate{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
        .pNext = nullptr,
        .commandPool = pool,
        .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
        .commandBufferCount = 1,
    };
    EXPECT_EQ(Api().vkAllocateCommandBuffers(Handle(), &allocate, &command_buffer), VK_SUCCESS);
}

// Destroying the pool also frees its command buffer. The instance member goes after this body, so
// the device is still there for the call.
Device::~Device() {
    Api().vkDestroyCommandPool(Handle(), pool, nullptr);
}

VkDevice Device::Handle() const {
    return instance->GetDevice();
}

VkPhysicalDevice Device::Physical() const {
    return instance->GetPhysicalDevice();
}

// A failed ASSERT leaves just this function, not the calling test.
void Device::Begin() {
    const VkCommandBufferBeginInfo begin{
        .sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
        .pNext = nullptr,
        .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT,
        .pInheritanceInfo = nullptr,
    };
    ASSERT_EQ(Api().vkBeginCommandBuffer(command_buffer, &begin), VK_SUCCESS);
}

// Waits for the queue to go idle instead of using a fence, so on success the command buffer can be
// begun again at once and no work still uses the test's images or buffers.
void Device::SubmitAndWait() {
    ASSERT_EQ(Api().vkEndCommandBuffer(command_buffer), VK_SUCCESS);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &command_buffer;
    const VkQueue queue = instance->GetGraphicsQueue();
    ASSERT_EQ(Api().vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_EQ(Api().vkQueueWaitIdle(queue), VK_SUCCESS);
}

void CopyImageOut(VkCommandBuffer command_buffer, VkImage image, std::uint32_t width,
                  std::uint32_t height, VkBuffer buffer) {
    // The copy must wait for the compute writes and needs them made available; the layout change
    // happens between the two.
    Fsr4::ImageBarrier(command_buffer, image, VK_IMAGE_LAYOUT_GENERAL,
                       VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT);
    // The zeroed row length and image height mean tightly packed rows, so the buffer needs width *
    // height texels from offset 0.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    Api().vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                 buffer, 1, &region);
    // Back in GENERAL for the next frame's passes, which write it again.
    Fsr4::ImageBarrier(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_IMAGE_LAYOUT_GENERAL, 0,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    // Waiting for the queue does not by itself make the copied bytes visible to the CPU; this
    // barrier does. Memory that is not host coherent needs an invalidate as well.
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    Api().vkCmdPipelineBarrier(command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// Creates the image in the UNDEFINED layout with one mip and one layer. Prepare has to be recorded
// before anything that expects GENERAL.
Image::Image(const Device& owner, VkFormat format, std::uint32_t width_, std::uint32_t height_)
    : allocator{owner.Instance().GetAllocator()}, device{owner.Handle()}, width{width_},
      height{height_} {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Sampled and storage use serve the passes, transfer destination the clear in Prepare, and
    // transfer source the copy in CopyImageOut.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    EXPECT_EQ(vmaCreateImage(allocator, &info, &allocation_info, &image, &allocation, nullptr),
              VK_SUCCESS);
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    EXPECT_EQ(Api().vkCreateImageView(device, &view_info, nullptr, &view), VK_SUCCESS);
}

// The view refers to the image, so it goes first. The GPU must have finished with both.
Image::~Image() {
    Api().vkDestroyImageView(device, view, nullptr);
    vmaDestroyImage(allocator, image, allocation);
}

// Starting from UNDEFINED discards the old contents, so this can be recorded again to reset an
// image to a flat colour.
void Image::Prepare(VkCommandBuffer command_buffer, const float colour[4]) const {
    Fsr4::ImageBarrier(command_buffer, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL,
                       0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue value{};
    std::copy_n(colour, 4, value.float32);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    Api().vkCmdClearColorImage(command_buffer, image, VK_IMAGE_LAYOUT_GENERAL, &value, 1, &range);
    // The layout stays the same; this barrier just orders the clear before the compute passes'
    // reads and writes.
    Fsr4::ImageBarrier(command_buffer, image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                       VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
}

void Image::CopyOut(VkCommandBuffer command_buffer, VkBuffer buffer) const {
    CopyImageOut(command_buffer, image, width, height, buffer);
}

// Describes the image to the backend by its view, with the handle carried as a 64-bit integer. The
// image stays owned by this object and must outlive the use of the registration.
Fsr4::Registration Image::Registration(std::uint32_t format_code, std::uint32_t state) const {
    Fsr4::Registration registration{};
    registration.handle = reinterpret_cast<std::uint64_t>(view);
    registration.type = 2;
    registration.format = format_code;
    registration.width = width;
    registration.height = height;
    registration.state = state;
    return registration;
}

// The entry and final states are equal, so a dispatch hands the image back in GENERAL at the
// compute stage and the next one can use the same description.
Fsr4::ExternalImageState Image::State(VkAccessFlags access) const {
    return Fsr4::ExternalImageState{
        .size = sizeof(Fsr4::ExternalImageState),
        .reserved = 0,
        .image = image,
        .view = view,
        .layout = VK_IMAGE_LAYOUT_GENERAL,
        .stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        .access = access,
        .final_layout = VK_IMAGE_LAYOUT_GENERAL,
        .final_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        .final_access = access,
    };
}

// The description borrows its pointers: shader words, blobs and memory belong to the caller. Blob
// sizes are converted from words to bytes, as size_bytes does for the shaders.
Fsr4::CreateDescription Description(const Device& device, const Assets& assets, void* memory,
                                    std::uint64_t memory_size) {
    Fsr4::CreateDescription description{};
    description.device = device.Handle();
    description.physical_device = device.Physical();
    for (std::uint32_t pass = 0; pass < Fsr4::kPassCount; ++pass) {
        description.shaders[pass] = {assets.passes[pass].data(), assets.passes[pass].size_bytes(),
                                     nullptr};
    }
    description.initializer = assets.initializer.data();
    description.initializer_size = assets.initializer.size() * 4;
    description.pre_weights = assets.pre_weights.data();
    description.pre_weights_size = assets.pre_weights.size() * 4;
    description.memory = memory;
    description.memory_size = memory_size;
    return description;
}

// The context lives in the block allocated here, so the block has to last as long as the context.
// The result is kept rather than checked, which leaves it to the test to decide what it expects.
Backend::Backend(const Device& device, const Assets& assets)
    : memory{new std::byte[Fsr4::kContextMemorySize]} {
    const Fsr4::CreateDescription description =
        Description(device, assets, memory.get(), Fsr4::kContextMemorySize);
    result = ffxFsr4VkCreateContext(&description, &table);
}

// A context that was not created must not be destroyed. The memory block is released after this
// body, once the context is gone.
Backend::~Backend() {
    if (result == VK_SUCCESS) {
        ffxFsr4VkDestroyContext(table.context);
    }
}

} // namespace Fsr4Test
