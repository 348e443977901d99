#include "compute_runner.h"

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace SpirvTest {

StorageBuffer::StorageBuffer(const Vulkan::Instance& instance, VkDeviceSize size_)
    : allocator{instance.GetAllocator()}, size{size_} {
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                        VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.flags =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VmaAllocationInfo info{};
    EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer, &allocation,
                              &info),
              VK_SUCCESS);
    mapped = info.pMappedData;
    std::memset(mapped, 0, size);
    address = instance.GetDevice().getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = buffer});
}

StorageBuffer::~StorageBuffer() {
    vmaDestroyBuffer(allocator, buffer, allocation);
}

void RunCompute(const Vulkan::Instance& instance, std::span<const u32> words,
                std::span<const StorageBuffer* const> buffers, u32 groups) {
    const vk::Device device = instance.GetDevice();
    std::vector<vk::DescriptorSetLayoutBinding> layout_bindings;
    for (u32 i = 0; i < buffers.size(); ++i) {
        layout_bindings.push_back({.binding = i,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .descriptorCount = 1,
                                   .stageFlags = vk::ShaderStageFlagBits::eCompute});
    }
    const vk::DescriptorSetLayout set_layout =
        device
            .createDescriptorSetLayout({.bindingCount = static_cast<u32>(layout_bindings.size()),
                                        .pBindings = layout_bindings.data()})
            .value;
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 128};
    const vk::PipelineLayout pipeline_layout =
        device
            .createPipelineLayout({.setLayoutCount = 1,
                                   .pSetLayouts = &set_layout,
                                   .pushConstantRangeCount = 1,
                                   .pPushConstantRanges = &push_range})
            .value;
    const vk::ShaderModule module = Vulkan::CompileSPV(words, device);
    const vk::ComputePipelineCreateInfo pipeline_info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = pipeline_layout};
    const auto [pipeline_result, pipeline] = device.createComputePipeline({}, pipeline_info);
    ASSERT_EQ(pipeline_result, vk::Result::eSuccess);

    const vk::DescriptorPoolSize pool_size{.type = vk::DescriptorType::eStorageBuffer,
                                           .descriptorCount = static_cast<u32>(buffers.size())};
    const vk::DescriptorPool pool =
        device.createDescriptorPool({.maxSets = 1, .poolSizeCount = 1, .pPoolSizes = &pool_size})
            .value;
    const vk::DescriptorSet set =
        device.allocateDescriptorSets({.descriptorPool = pool,
                                       .descriptorSetCount = 1,
                                       .pSetLayouts = &set_layout})
            .value[0];
    std::vector<vk::DescriptorBufferInfo> buffer_infos;
    for (const StorageBuffer* buffer : buffers) {
        buffer_infos.push_back({.buffer = buffer->Handle(), .offset = 0, .range = VK_WHOLE_SIZE});
    }
    std::vector<vk::WriteDescriptorSet> writes;
    for (u32 i = 0; i < buffers.size(); ++i) {
        writes.push_back({.dstSet = set,
                          .dstBinding = i,
                          .descriptorCount = 1,
                          .descriptorType = vk::DescriptorType::eStorageBuffer,
                          .pBufferInfo = &buffer_infos[i]});
    }
    device.updateDescriptorSets(writes, {});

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
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, set, {});
    const std::array<u8, 128> push{};
    cmdbuf.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, 128, push.data());
    cmdbuf.dispatch(groups, 1, 1);
    const vk::MemoryBarrier barrier{.srcAccessMask = vk::AccessFlagBits::eShaderWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader,
                           vk::PipelineStageFlagBits::eHost, {}, barrier, {}, {});
    static_cast<void>(cmdbuf.end());
    const vk::Fence fence = device.createFence({}).value;
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
    EXPECT_EQ(instance.GetGraphicsQueue().submit(submit, fence), vk::Result::eSuccess);
    EXPECT_EQ(device.waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);

    device.destroyFence(fence);
    device.destroyCommandPool(command_pool);
    device.destroyDescriptorPool(pool);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyDescriptorSetLayout(set_layout);
}

} // namespace SpirvTest
