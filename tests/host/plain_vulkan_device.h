#pragma once

// What the plain Vulkan programs of the benchmarks share: an instance (with
// the Khronos validation layer counting its messages when asked), a device
// with dynamic rendering and synchronisation 2 on its first graphics queue,
// memory, images, shaders, pipelines, and one command buffer that is
// recorded, submitted and waited for. Failures throw std::runtime_error.

#include <cstdint>
#include <vector>

#include <glslang/Public/ShaderLang.h>

// The records are filled as Vulkan-Hpp's aggregates, whose members the
// designated initialisers leave out are zero; the calls stay the C ones.
#define VULKAN_HPP_NO_CONSTRUCTORS
#include <vulkan/vulkan.hpp>

namespace PlainVulkan {

// The C record a Vulkan-Hpp record stands for.
template <typename T>
const typename T::NativeType* Native(const T& record) {
    return reinterpret_cast<const typename T::NativeType*>(&record);
}

// What differs between the pipelines of the programs.
struct PipelineShape {
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VkFormat color_format = VK_FORMAT_UNDEFINED;
    // VK_FORMAT_UNDEFINED: no depth target and no depth test.
    VkFormat depth_format = VK_FORMAT_UNDEFINED;
    // Source alpha over the target instead of replacing it.
    bool alpha_blend = false;
};

// One layout transition of a whole image, for the stages and accesses given.
void Transition(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect,
                VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src_stage,
                VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                VkAccessFlags2 dst_access);

void Check(VkResult result, const char* what);

// The device and what every program makes on it; the destructor waits for the
// device and releases what it made. Objects a program makes itself go before.
struct Device {
    // With `push_descriptors`, VK_KHR_push_descriptor is enabled too.
    Device(bool validation, bool push_descriptors = false);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    VkDeviceMemory Allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags);
    VkImage CreateImage(VkFormat format, std::uint32_t width, std::uint32_t height,
                        VkImageUsageFlags usage);
    VkImageView CreateView(VkImage image, VkFormat format, VkImageAspectFlags aspect);
    // A buffer in host-visible, coherent memory, mapped at `mapped`.
    VkBuffer CreateHostBuffer(VkDeviceSize size, VkBufferUsageFlags usage, void*& mapped);
    // The caller has initialised glslang.
    VkShaderModule CreateShader(EShLanguage stage, const char* source);
    VkPipeline CreatePipeline(const PipelineShape& shape);

    // Resets and begins the command buffer.
    void Begin();
    // Ends and submits the command buffer and waits until it is done.
    void SubmitAndWait();

    std::uint32_t messages = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    std::vector<VkDeviceMemory> memories;
    std::vector<VkBuffer> buffers;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

private:
    void CreateInstance(bool validation);
    void CreateDevice(bool push_descriptors);
    void CreateCommands();
};

} // namespace PlainVulkan
