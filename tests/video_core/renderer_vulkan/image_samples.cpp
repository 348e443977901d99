/*
 * Moves an image's samples to and from host memory with compute shaders, by way of a host-cached
 * buffer. ReadSamples and WriteSamples each fill the buffer, bring the image into the layout its
 * descriptor needs and hand over to RunPerPixel, which builds a pipeline for this one use, records
 * the dispatch and waits for it. The buffer, view, pipeline and layouts are all temporary, so that
 * wait has to come before any of them goes.
 */
#include "image_samples.h"

#include <cstring>

#include "runtime_test_shaders/read_samples_comp.h"
#include "runtime_test_shaders/write_samples_comp.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/image.h"

namespace VulkanTest {

namespace {

constexpr auto kCompute = vk::PipelineStageFlagBits2::eComputeShader;

// One invocation per pixel of a shader with a layer of the image at binding 0
// and the buffer at binding 1.
void RunPerPixel(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, std::span<const u32> code, VideoCore::Image& image,
                 vk::DescriptorType image_type, u32 layer, const VideoCore::Buffer& buffer,
                 vk::AccessFlags2 buffer_access) {
    const vk::Device device = instance.GetDevice();
    const bool depth = image.info.props.is_depth;
    const bool storage = image_type == vk::DescriptorType::eStorageImage;
    // A view takes on all of its image's usages by default, and its format would have to support
    // each of them. Naming the one usage needed here avoids that.
    const vk::ImageViewUsageCreateInfo usage{
        .usage = storage ? vk::ImageUsageFlagBits::eStorage : vk::ImageUsageFlagBits::eSampled};
    const vk::UniqueImageView view =
        device
            .createImageViewUnique({.pNext = &usage,
                                    .image = image.backing->image.Handle(),
                                    .viewType = vk::ImageViewType::e2D,
                                    .format = image.info.pixel_format,
                                    .subresourceRange = {depth ? vk::ImageAspectFlagBits::eDepth
                                                               : vk::ImageAspectFlagBits::eColor,
                                                         0, 1, layer, 1}})
            .value;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, image_type, 1, vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageBuffer, 1,
                                       vk::ShaderStageFlagBits::eCompute},
    };
    // With push descriptors the bindings are written straight into the command buffer, so there is
    // no pool or descriptor set to keep alive until the work ends.
    const vk::UniqueDescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayoutUnique(
                {.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                 .bindingCount = static_cast<u32>(bindings.size()),
                 .pBindings = bindings.data()})
            .value;
    const vk::UniquePipelineLayout layout =
        device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &*set_layout})
            .value;
    const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
    const vk::UniquePipeline pipeline =
        device
            .createComputePipelineUnique({}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                        .module = module,
                                                        .pName = "main"},
                                              .layout = *layout})
            .value;
    // Covers the whole buffer, and the flush comes before Record so that the barriers precede the
    // dispatch.
    runtime.AccessBuffer(&buffer, 0, buffer.SizeBytes(), kCompute, buffer_access);
    runtime.FlushBarriers();
    // Handles and sizes are captured by value, so the lambda does not depend on this function's
    // references whenever it runs. The Unique owners above keep the handles valid until the end of
    // the function.
    scheduler.Record([pipeline = *pipeline, layout = *layout, image_view = *view,
                      handle = buffer.Handle(), storage, width = image.info.width,
                      height = image.info.height](vk::CommandBuffer cmdbuf) {
        // The layout named here has to match the one the caller moved the image to: general for
        // writing, shader read-only for reading.
        const vk::DescriptorImageInfo image_info{
            .imageView = image_view,
            .imageLayout = storage ? vk::ImageLayout::eGeneral
                                   : vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorBufferInfo buffer_info{handle, 0, VK_WHOLE_SIZE};
        // The writes point at the two infos above, which only have to live until the push call
        // returns.
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = storage ? vk::DescriptorType::eStorageImage
                                                             : vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &image_info},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &buffer_info},
        };
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        // Starts one workgroup per pixel, which is one invocation per pixel as long as the
        // shader's local size is 1x1x1.
        cmdbuf.dispatch(width, height, 1);
    });
    // Has to come before the return, which destroys the view, pipeline and layouts, and before the
    // callers read or free the buffer. The module is a plain handle, so it is destroyed by hand.
    scheduler.Finish();
    device.destroyShaderModule(module);
}

} // namespace

// Returns the samples of one layer in the order the shader stores them, and leaves the image in
// the shader read-only layout.
std::vector<Sample> ReadSamples(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                                Vulkan::Runtime& runtime, VideoCore::Image& image, u32 layer) {
    // Vulkan's sample count flags have the count itself as their value, e4 being 4, so the cast
    // yields the number of samples.
    const u32 count = static_cast<u32>(image.backing->image.image_ci.samples);
    // Starting with a u64 keeps the product from being computed in 32 bits. A 16x16 image with 4
    // samples needs room for 1024 entries.
    const u64 size = u64{image.info.width} * image.info.height * count * sizeof(Sample);
    VideoCore::Buffer buffer{instance, 0, size, VideoCore::MemoryType::HostCached};
    // Entries the shader does not write come back as zeros instead of leftover memory. The flush
    // makes the zeros visible to the device before the shader's own writes.
    std::memset(buffer.MappedData(), 0, size);
    buffer.Flush(0, size);
    runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, kCompute,
                    vk::AccessFlagBits2::eShaderRead);
    RunPerPixel(instance, scheduler, runtime, TestShaders::kReadSamplesComp, image,
                vk::DescriptorType::eSampledImage, layer, buffer,
                vk::AccessFlagBits2::eShaderWrite);
    // On memory that is not coherent, the copy below could still see the old zeros in the host's
    // cache without this.
    buffer.Invalidate(0, size);
    std::vector<Sample> samples(size / sizeof(Sample));
    std::memcpy(samples.data(), buffer.MappedData(), size);
    return samples;
}

// Writes to layer 0 and leaves the image in the general layout. The buffer is exactly as large as
// `samples`, so the span has to cover every entry the shader reads, and it must not be empty
// because Vulkan allows no buffer of size zero.
void WriteSamples(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                  Vulkan::Runtime& runtime, VideoCore::Image& image,
                  std::span<const Sample> samples) {
    const u64 size = samples.size_bytes();
    VideoCore::Buffer buffer{instance, 0, size, VideoCore::MemoryType::HostCached};
    std::memcpy(buffer.MappedData(), samples.data(), size);
    buffer.Flush(0, size);
    // Storage images are written in the general layout, whereas the buffer is only read this time,
    // hence the opposite access flags in the call below.
    runtime.Transit(&image, vk::ImageLayout::eGeneral, kCompute, vk::AccessFlagBits2::eShaderWrite);
    RunPerPixel(instance, scheduler, runtime, TestShaders::kWriteSamplesComp, image,
                vk::DescriptorType::eStorageImage, 0, buffer, vk::AccessFlagBits2::eShaderRead);
}

} // namespace VulkanTest
