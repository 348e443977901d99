/*
 * Turns T# and S# descriptors into live Vulkan images and samplers, so that a translated shader
 * can run on a device with known texels. StageImages walks a stage's resources, builds one
 * TestImage or TestSampler for each, and hands out their bindings in the same order. Write and
 * Read move texels through a StagingBuffer that lasts for one call, while Submit records the
 * commands, runs them and waits. An image is cleared as it is built and rests in the General
 * layout between calls, so a transfer has to return the level it touched to that layout.
 */
#include "test_images.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace SpirvTest {

namespace {

// By this test 0x0004 is per level, while 0x0104 and 0x0000 are not.
bool IsPerLevel(const Shader::ImageResource& resource) {
    // The binding mode's low byte set and high byte clear: one array element
    // per level, as the back end declares it.
    return (resource.bind_mode & 0xFF) != 0 && (resource.bind_mode >> 8) == 0;
}

// Vulkan has no separate image type for cubes or arrays of 2D images: they are 2D images with
// several layers, which the default case relies on. The view type tells them apart later.
vk::ImageType ImageTypeOf(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        return vk::ImageType::e2D;
    }
}

// Each level halves the one before, and no side drops below one texel. An 8x2x1 image at level 2
// gives 2x1x1, since 2 >> 2 and 1 >> 2 are both zero and get raised to 1.
vk::Extent3D LevelExtent(const VideoCore::ImageInfo& info, u32 level) {
    return {std::max(info.width >> level, 1u), std::max(info.height >> level, 1u),
            std::max(info.depth >> level, 1u)};
}

// A host-visible transfer buffer that lives for one copy.
struct StagingBuffer {
    // A failed creation is recorded by EXPECT_EQ and the constructor goes on; the ASSERT forms
    // return from the function, which gtest does not allow in a constructor.
    StagingBuffer(VmaAllocator allocator_, VkDeviceSize size) : allocator{allocator_} {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = size;
        // Write uses the buffer as a copy source and Read as a destination, so one kind of buffer
        // serves both.
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo allocation_info{};
        // The mapped flag makes VMA keep the memory mapped for the buffer's whole life, so no map
        // and unmap calls are needed. Random host access is asked for because Read also reads the
        // memory back, which write-combined memory does slowly.
        allocation_info.flags =
            VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer,
                                  &allocation, &info),
                  VK_SUCCESS);
        mapped = static_cast<u8*>(info.pMappedData);
    }
    // The device must be done with the buffer by now. Submit's wait on its fence guarantees that
    // for Write and Read, whose buffers go out of scope after it returns.
    ~StagingBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    // The destructor frees the buffer, so a copy would free it a second time.
    StagingBuffer(const StagingBuffer&) = delete;
    StagingBuffer& operator=(const StagingBuffer&) = delete;

    VmaAllocator allocator;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    u8* mapped = nullptr;
};

// Moves one level and layer between General and a transfer layout.
void Transition(vk::CommandBuffer cmdbuf, VkImage image, u32 level, u32 layer,
                vk::ImageLayout from, vk::ImageLayout to) {
    // The old layout has to be the one the level is really in; naming it, rather than Undefined,
    // is what keeps the texels across the change. Other levels and layers keep their layouts. For
    // a volume, layer 0 covers all slices.
    const vk::ImageMemoryBarrier barrier{
        .srcAccessMask = vk::AccessFlagBits::eMemoryWrite,
        .dstAccessMask = vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                             .baseMipLevel = level,
                             .levelCount = 1,
                             .baseArrayLayer = layer,
                             .layerCount = 1}};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, barrier);
}

void FullBarrier(vk::CommandBuffer cmdbuf) {
    // A global barrier: it orders and makes visible all earlier device writes on the queue,
    // whichever image or buffer they went to, but changes no layout.
    const vk::MemoryBarrier barrier{
        .srcAccessMask = vk::AccessFlagBits::eMemoryWrite,
        .dstAccessMask = vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                           vk::PipelineStageFlagBits::eAllCommands, {}, barrier, {}, {});
}

} // Anonymous namespace

// Builds the image over all its levels and layers, then the views over just the part the T#
// selects, then clears the image. Submit needs only the instance and the image, so it can already
// be called from here. The instance is kept by reference and must outlive this object.
TestImage::TestImage(const Vulkan::Instance& instance_, const AmdGpu::Image& sharp,
                     const Shader::ImageResource& resource, bool per_level_)
    : instance{instance_}, info{sharp, resource}, view_info{sharp, resource},
      storage{resource.written != 0 || resource.atomic != 0}, per_level{per_level_} {
    const bool multisampled = info.num_samples > 1;
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = static_cast<VkImageType>(ImageTypeOf(info.type));
    image_info.format = static_cast<VkFormat>(info.pixel_format);
    image_info.extent = {info.width, info.height, info.depth};
    image_info.mipLevels = info.mips;
    image_info.arrayLayers = info.layers;
    // Vulkan's sample count bits equal the counts themselves, so 4 samples cast directly to
    // VK_SAMPLE_COUNT_4_BIT.
    image_info.samples = static_cast<VkSampleCountFlagBits>(info.num_samples);
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                       VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Storage use of a multisampled image is an optional device feature, so such images go without
    // it. Write and Read do not serve them either, as Vulkan's buffer copies need a single-sampled
    // image.
    if (!multisampled) {
        image_info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    // A cube view needs this flag on its image, and Vulkan accepts the flag only for square images
    // with at least six layers. So 64x64 with 12 layers gets it, while 64x32 with 6 layers or
    // 64x64 with 8 layers does not.
    if (info.layers >= 6 && info.layers % 6 == 0 && info.width == info.height) {
        image_info.flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    }
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    EXPECT_EQ(vmaCreateImage(instance.GetAllocator(), &image_info, &allocation_info, &image,
                             &allocation, nullptr),
              VK_SUCCESS);

    const vk::Device device = instance.GetDevice();
    // Takes its layers from the view's range, and its levels from the caller. Views are appended
    // in call order, which becomes the order of the descriptor array in Binding.
    const auto make_view = [&](u32 base_level, u32 levels) {
        const vk::ImageViewCreateInfo view_create{
            .image = image,
            .viewType = VideoCore::ConvertImageViewType(view_info.type),
            .format = view_info.format,
            .components = view_info.mapping,
            .subresourceRange = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                 .baseMipLevel = base_level,
                                 .levelCount = levels,
                                 .baseArrayLayer = view_info.range.base_layer,
                                 .layerCount = view_info.range.layers}};
        views.push_back(device.createImageView(view_create).value);
    };
    // With base level 2 and three levels, the per-level form makes views of levels 2, 3 and 4, so
    // array element 0 is level 2 and not level 0 of the image. The other form makes one view of
    // all three.
    if (per_level) {
        for (u32 level = 0; level < view_info.range.levels; ++level) {
            make_view(view_info.range.base_level + level, 1);
        }
    } else {
        make_view(view_info.range.base_level, view_info.range.levels);
    }

    // Every texel starts as zero, in the layout it keeps.
    Submit([&](vk::CommandBuffer cmdbuf) {
        // The clear covers the whole image, not only the levels and layers in the views, so that
        // Write and Read may start from General on any of them.
        const vk::ImageSubresourceRange all{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                            .baseMipLevel = 0,
                                            .levelCount = info.mips,
                                            .baseArrayLayer = 0,
                                            .layerCount = info.layers};
        // A new image is in the Undefined layout and holds nothing worth keeping, so there is no
        // earlier access to wait for. It has to leave that layout before the clear.
        vk::ImageMemoryBarrier barrier{.srcAccessMask = {},
                                       .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
                                       .oldLayout = vk::ImageLayout::eUndefined,
                                       .newLayout = vk::ImageLayout::eTransferDstOptimal,
                                       .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                       .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                       .image = image,
                                       .subresourceRange = all};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                               vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, barrier);
        cmdbuf.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, vk::ClearColorValue{},
                               all);
        // The same barrier is reused for the second step: it waits for the clear's writes and
        // moves all levels to General, which Transition and Binding take for granted.
        barrier.srcAccessMask = vk::AccessFlagBits::eTransferWrite;
        barrier.dstAccessMask = vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite;
        barrier.oldLayout = vk::ImageLayout::eTransferDstOptimal;
        barrier.newLayout = vk::ImageLayout::eGeneral;
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, barrier);
    });
}

// Work that uses the image must have finished before this runs. The views go first, since they
// refer to the image.
TestImage::~TestImage() {
    for (const vk::ImageView view : views) {
        instance.GetDevice().destroyImageView(view);
    }
    vmaDestroyImage(instance.GetAllocator(), image, allocation);
}

// The format's bits as whole bytes: 32 bits give 4.
u32 TestImage::TexelSize() const {
    return info.num_bits / 8;
}

// Depth counts but layers do not: an 8x8x4 volume at level 1 has 4 * 4 * 2 = 32 texels. The
// product is 32 bits wide, so callers widen it before multiplying by the texel size.
u32 TestImage::LevelTexels(u32 level) const {
    const vk::Extent3D extent = LevelExtent(info, level);
    return extent.width * extent.height * extent.depth;
}

// Blocks until the device has finished, so the recording function may capture the caller's locals
// by reference and staging memory may be used or freed straight after.
void TestImage::Submit(const std::function<void(vk::CommandBuffer)>& record) {
    const vk::Device device = instance.GetDevice();
    // The pool is made for one call, with the instance's queue family, since command buffers may
    // only go to a queue of their pool's family.
    const vk::CommandPool pool =
        device.createCommandPool({.queueFamilyIndex = instance.GetQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmdbuf = device
                                         .allocateCommandBuffers({.commandPool = pool,
                                                                  .level =
                                                                      vk::CommandBufferLevel::ePrimary,
                                                                  .commandBufferCount = 1})
                                         .value[0];
    static_cast<void>(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    // The first barrier lets the commands see what earlier submissions wrote, such as a shader's
    // storage writes before a Read. The second lets later submissions see what these commands
    // wrote.
    FullBarrier(cmdbuf);
    record(cmdbuf);
    FullBarrier(cmdbuf);
    static_cast<void>(cmdbuf.end());
    const vk::Fence fence = device.createFence({}).value;
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
    EXPECT_EQ(instance.GetGraphicsQueue().submit(submit, fence), vk::Result::eSuccess);
    EXPECT_EQ(device.waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
    // Neither the fence nor the pool may be destroyed while the device still uses them, so both
    // wait until after the fence. Destroying the pool also frees its command buffer.
    device.destroyFence(fence);
    device.destroyCommandPool(pool);
}

void TestImage::Write(u32 level, u32 layer, std::span<const u8> texels) {
    // On a size mismatch this returns from Write alone, with the image unchanged and the failure
    // recorded; the calling test carries on.
    ASSERT_EQ(texels.size(), static_cast<std::size_t>(LevelTexels(level)) * TexelSize());
    StagingBuffer staging{instance.GetAllocator(), texels.size()};
    std::memcpy(staging.mapped, texels.data(), texels.size());
    Submit([&](vk::CommandBuffer cmdbuf) {
        // The row length and image height stay zero, which Vulkan reads as rows and slices packed
        // to the copy's extent. That is why the size check above is enough.
        const vk::BufferImageCopy copy{
            .imageSubresource = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                 .mipLevel = level,
                                 .baseArrayLayer = layer,
                                 .layerCount = 1},
            .imageExtent = LevelExtent(info, level)};
        Transition(cmdbuf, image, level, layer, vk::ImageLayout::eGeneral,
                   vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.copyBufferToImage(staging.buffer, image, vk::ImageLayout::eTransferDstOptimal,
                                 copy);
        Transition(cmdbuf, image, level, layer, vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::eGeneral);
    });
}

// Works like Write in the other direction. A level never written reads as zeros unless a shader
// has stored to it.
std::vector<u8> TestImage::Read(u32 level, u32 layer) {
    const std::size_t size = static_cast<std::size_t>(LevelTexels(level)) * TexelSize();
    StagingBuffer staging{instance.GetAllocator(), size};
    Submit([&](vk::CommandBuffer cmdbuf) {
        const vk::BufferImageCopy copy{
            .imageSubresource = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                 .mipLevel = level,
                                 .baseArrayLayer = layer,
                                 .layerCount = 1},
            .imageExtent = LevelExtent(info, level)};
        Transition(cmdbuf, image, level, layer, vk::ImageLayout::eGeneral,
                   vk::ImageLayout::eTransferSrcOptimal);
        cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, staging.buffer,
                                 copy);
        Transition(cmdbuf, image, level, layer, vk::ImageLayout::eTransferSrcOptimal,
                   vk::ImageLayout::eGeneral);
    });
    // The vector copies the bytes out before the staging buffer is destroyed at the end of the
    // scope.
    return {staging.mapped, staging.mapped + size};
}

// The descriptor holds plain handles, so the image must outlive any use of it. Sampled images are
// bound in General too, because that is the layout the image is actually in.
Descriptor TestImage::Binding() const {
    Descriptor descriptor{.type = storage ? vk::DescriptorType::eStorageImage
                                          : vk::DescriptorType::eSampledImage};
    for (const vk::ImageView view : views) {
        descriptor.images.push_back({.imageView = view, .imageLayout = vk::ImageLayout::eGeneral});
    }
    return descriptor;
}

TestSampler::TestSampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sharp)
    : device{instance.GetDevice()} {
    using namespace Vulkan::LiverpoolToVK;
    // Never stands for a sampler that does not compare: it turns comparison off instead of making
    // one that always fails.
    const bool compare = sharp.depth_compare_func != AmdGpu::DepthCompare::Never;
    // The border is transparent black whatever the S# asks for, and fields not set here, such as
    // anisotropy, keep Vulkan-Hpp's defaults.
    const vk::SamplerCreateInfo create{
        .magFilter = Filter(sharp.xy_mag_filter),
        .minFilter = Filter(sharp.xy_min_filter),
        .mipmapMode = MipFilter(sharp.mip_filter),
        .addressModeU = ClampMode(sharp.clamp_x),
        .addressModeV = ClampMode(sharp.clamp_y),
        .addressModeW = ClampMode(sharp.clamp_z),
        .mipLodBias = sharp.LodBias(),
        .compareEnable = compare,
        .compareOp = DepthCompare(sharp.depth_compare_func),
        .minLod = sharp.MinLod(),
        .maxLod = sharp.MaxLod(),
        .borderColor = vk::BorderColor::eFloatTransparentBlack};
    sampler = device.createSampler(create).value;
}

TestSampler::~TestSampler() {
    device.destroySampler(sampler);
}

Descriptor TestSampler::Binding() const {
    return {.type = vk::DescriptorType::eSampler,
            .images = {vk::DescriptorImageInfo{.sampler = sampler}}};
}

StageImages::StageImages(const Vulkan::Instance& instance, const Shader::Info& info) {
    for (const Shader::ImageResource& resource : info.images) {
        // The T# is resolved here, once; user data changed afterwards does not alter the image.
        // Images are held by pointer because they can be neither copied nor moved, which a growing
        // vector would need.
        images.push_back(std::make_unique<TestImage>(instance, resource.GetSharp(info), resource,
                                                     IsPerLevel(resource)));
    }
    for (const Shader::SamplerResource& resource : info.samplers) {
        samplers.push_back(std::make_unique<TestSampler>(instance, resource.GetSharp(info)));
    }
}

// Adds to the end and leaves what is there, so the caller puts the buffer bindings in first.
void StageImages::AppendBindings(std::vector<Descriptor>& descriptors) const {
    for (const auto& image : images) {
        descriptors.push_back(image->Binding());
    }
    for (const auto& sampler : samplers) {
        descriptors.push_back(sampler->Binding());
    }
}

} // namespace SpirvTest
