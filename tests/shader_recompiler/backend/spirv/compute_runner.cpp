/*
 * Runs one compute shader on the device and waits for it, so that a test can read the results from
 * host memory straight afterwards. A test fills the mapped storage buffers, passes them with the
 * module's words, and reads the same mapping once the call returns. The short form of the call
 * turns a list of buffers into a dispatch description and hands it to the full form, which builds
 * every Vulkan object anew, submits, waits and destroys them again. The buffers belong to the
 * caller and must live through the call. Failed pipeline creation, submission or waiting is
 * recorded as a test failure rather than returned.
 */
#include "compute_runner.h"

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace SpirvTest {

// Makes a zero-filled buffer that stays mapped for its whole life. The allocator is borrowed from
// the instance and used again by the destructor, so the instance must outlive the buffer.
StorageBuffer::StorageBuffer(const Vulkan::Instance& instance, VkDeviceSize size_)
    : allocator{instance.GetAllocator()}, size{size_} {
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    // The second usage bit is what permits the address query at the end of the constructor; a
    // shader can then reach the buffer by address as well as through a descriptor.
    buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                        VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    VmaAllocationCreateInfo allocation_info{};
    // The mapped bit makes the allocation fill in pMappedData, and random host access asks for
    // memory that the host can read back as well as write. With an automatic memory usage, mapping
    // needs such a host access bit.
    allocation_info.flags =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VmaAllocationInfo info{};
    EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer, &allocation,
                              &info),
              VK_SUCCESS);
    mapped = info.pMappedData;
    // New memory has no defined content; clearing it means that words the shader leaves alone read
    // as zero.
    std::memset(mapped, 0, size);
    address = instance.GetDevice().getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = buffer});
}

// Frees the buffer and its memory together, which also ends the mapping. The device must be done
// with the buffer, as it is once RunCompute has returned.
StorageBuffer::~StorageBuffer() {
    vmaDestroyBuffer(allocator, buffer, allocation);
}

// A buffer's place in the span is its binding number, so the order must match the shader's
// bindings. The groups run along x only, and the descriptor type and push constants keep their
// defaults.
void RunCompute(const Vulkan::Instance& instance, std::span<const u32> words,
                std::span<const StorageBuffer* const> buffers, u32 groups) {
    ComputeDispatch dispatch{.words = words, .groups = {groups, 1, 1}};
    for (const StorageBuffer* buffer : buffers) {
        dispatch.descriptors.push_back(
            {.buffer = {.buffer = buffer->Handle(), .offset = 0, .range = VK_WHOLE_SIZE}});
    }
    RunCompute(instance, dispatch);
}

void RunCompute(const Vulkan::Instance& instance, const ComputeDispatch& dispatch) {
    const vk::Device device = instance.GetDevice();
    const auto& descriptors = dispatch.descriptors;
    std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
    std::vector<vk::DescriptorPoolSize> pool_sizes;
    // A storage buffer takes one descriptor, other types one for each image: three images form an
    // array of three at a single binding. The layout, the pool and the writes all use this count,
    // since they have to agree.
    const auto count_of = [](const Descriptor& d) {
        return d.type == vk::DescriptorType::eStorageBuffer
                   ? 1u
                   : static_cast<u32>(d.images.size());
    };
    for (u32 i = 0; i < descriptors.size(); ++i) {
        layout_bindings.push_back({.binding = i,
                                   .descriptorType = descriptors[i].type,
                                   .descriptorCount = count_of(descriptors[i]),
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute});
        // One entry for each binding, even where types repeat; Vulkan adds up the entries of the
        // same type.
        pool_sizes.push_back({.type = descriptors[i].type,
                              .descriptorCount = count_of(descriptors[i])});
    }
    const vk::DescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayout({.bindingCount = static_cast<u32>(layout_bindings.size()),
                                        .pBindings = layout_bindings.data()})
            .value;
    // The range is declared even for shaders without push constants, and its 128 bytes must match
    // the push below. Vulkan guarantees at least this much on every device.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 128};
    const vk::PipelineLayout pipeline_layout =
        device
            .createPipelineLayout({.setLayoutCount = 1,
                                   .pSetLayouts = &set_layout,
                                   .pushConstantRangeCount = 1,
                                   .pPushConstantRanges = &push_range})
            .value;
    const vk::ShaderModule module = Vulkan::CompileSPV(dispatch.words, device);
    const vk::ComputePipelineCreateInfo pipeline_info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = pipeline_layout};
    // A failure is only recorded here, so that the function still reaches its cleanup; the
    // dispatch is skipped further down.
    const auto [pipeline_result, pipeline] = device.createComputePipeline({}, pipeline_info);
    EXPECT_EQ(pipeline_result, vk::Result::eSuccess);

    // Both stay null when there are no descriptors, and the later bind and destroy steps are
    // skipped to match.
    vk::DescriptorPool pool{};
    vk::DescriptorSet set{};
    if (!descriptors.empty()) {
        pool = device
                   .createDescriptorPool({.maxSets = 1,
                                          .poolSizeCount = static_cast<u32>(pool_sizes.size()),
                                          .pPoolSizes = pool_sizes.data()})
                   .value;
        set = device
                  .allocateDescriptorSets(
                      {.descriptorPool = pool, .descriptorSetCount = 1, .pSetLayouts = &set_layout})
                  .value[0];
        std::vector<vk::WriteDescriptorSet> writes;
        for (u32 i = 0; i < descriptors.size(); ++i) {
            // This has to be a reference: the write keeps a pointer into the descriptor until the
            // update after the loop, and a local copy would be gone by then.
            const Descriptor& d = descriptors[i];
            vk::WriteDescriptorSet write{.dstSet = set,
                                         .dstBinding = i,
                                         .descriptorCount = count_of(d),
                                         .descriptorType = d.type};
            if (d.type == vk::DescriptorType::eStorageBuffer) {
                write.pBufferInfo = &d.buffer;
            } else {
                write.pImageInfo = d.images.data();
            }
            writes.push_back(write);
        }
        // Done before the set is bound, because changing a bound set would invalidate the command
        // buffer.
        device.updateDescriptorSets(writes, {});
    }

    // The pool's queue family has to be that of the queue the commands are submitted to.
    const vk::CommandPool command_pool =
        device.createCommandPool({.queueFamilyIndex = instance.GetQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmdbuf =
        device
            .allocateCommandBuffers({.commandPool = command_pool,
                                     .level = vk::CommandBufferLevel::ePrimary,
                                     .commandBufferCount = 1})
            .value[0];
    static_cast<void>(
        cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    if (pipeline_result == vk::Result::eSuccess) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        if (!descriptors.empty()) {
            cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, set,
                                      {});
        }
        cmdbuf.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, 128,
                             dispatch.push.data());
        cmdbuf.dispatch(dispatch.groups[0], dispatch.groups[1], dispatch.groups[2]);
    }
    // Waiting for the fence does not by itself make shader writes visible to the host; this
    // barrier does, for every buffer and image at once.
    const vk::MemoryBarrier barrier{.srcAccessMask = vk::AccessFlagBits::eShaderWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                           vk::PipelineStageFlagBits::eHost, {}, barrier, {}, {});
    static_cast<void>(cmdbuf.end());
    const vk::Fence fence = device.createFence({}).value;
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
    EXPECT_EQ(instance.GetGraphicsQueue().submit(submit, fence), vk::Result::eSuccess);
    // There is no time limit, so a shader that never ends can hold up the test here.
    EXPECT_EQ(device.waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);

    // Nothing may be destroyed before the wait above, as the submitted commands use these objects.
    // Destroying the pools also frees the command buffer and the descriptor set.
    device.destroyFence(fence);
    device.destroyCommandPool(command_pool);
    if (pool) {
        device.destroyDescriptorPool(pool);
    }
    // After a failed creation the handle is null, which Vulkan accepts and ignores here.
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
}

} // namespace SpirvTest
