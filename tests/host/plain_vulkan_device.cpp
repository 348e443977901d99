/*
 * Sets up a small Vulkan 1.3 context with one graphics queue, one command buffer and one fence,
 * and builds images, host buffers, shaders and pipelines on it. Construction makes the instance,
 * then the device, then the command objects, each step using handles the one before stored. Work
 * is recorded between Begin and SubmitAndWait, which blocks until the GPU has finished, so a
 * single command buffer and fence are enough. Buffers and memory are recorded and released by the
 * destructor, while image, view, shader module and pipeline handles are only returned. Check turns
 * Vulkan error codes into std::runtime_error.
 */
#include "host/plain_vulkan_device.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "common/glsl_compiler.h"

namespace PlainVulkan {

namespace {

// Runs inside whichever Vulkan call triggered the message. The counter is the pUserData pointer
// set in CreateInstance, that is, the Device's messages field, so a caller can tell from a
// non-zero count that something was reported.
VKAPI_ATTR VkBool32 VKAPI_CALL CountMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                            VkDebugUtilsMessageTypeFlagsEXT,
                                            const VkDebugUtilsMessengerCallbackDataEXT* data,
                                            void* counter) {
    ++*static_cast<std::uint32_t*>(counter);
    std::fprintf(stderr, "plain Vulkan: validation: %s\n", data->pMessage);
    // VK_FALSE lets the Vulkan call that caused the message carry on; VK_TRUE would make it abort
    // with an error.
    return VK_FALSE;
}

} // namespace

// Throws on anything but VK_SUCCESS, which includes positive status codes such as VK_INCOMPLETE,
// so calls where those are acceptable have to test the result themselves. The text carries the
// numeric code: a lost device on submit reads "vkQueueSubmit failed: -4".
void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string{what} + " failed: " + std::to_string(result));
    }
}

// Records a layout change for a single-mip, single-layer image, which is the shape CreateImage
// makes. Work in src_stage finishes, and its src_access writes become available, before dst_stage
// may touch the image with dst_access. Passing VK_IMAGE_LAYOUT_UNDEFINED as the old layout permits
// the driver to discard the contents.
void Transition(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect,
                VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src_stage,
                VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                VkAccessFlags2 dst_access) {
    // Both queue family fields are IGNORED because no ownership moves between queues. The base mip
    // level and array layer stay at their default of zero.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlags2{src_stage},
        .srcAccessMask = vk::AccessFlags2{src_access},
        .dstStageMask = vk::PipelineStageFlags2{dst_stage},
        .dstAccessMask = vk::AccessFlags2{dst_access},
        .oldLayout = vk::ImageLayout{from},
        .newLayout = vk::ImageLayout{to},
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {.aspectMask = vk::ImageAspectFlags{aspect},
                             .levelCount = 1,
                             .layerCount = 1}};
    const vk::DependencyInfo dependency{.imageMemoryBarrierCount = 1,
                                        .pImageMemoryBarriers = &barrier};
    // This command needs the synchronization2 feature, which CreateDevice turns on.
    vkCmdPipelineBarrier2(commands, Native(dependency));
}

// The order is fixed: the device is picked from the instance, and the command pool needs both the
// device and the queue family found in CreateDevice.
Device::Device(bool validation, bool push_descriptors) {
    CreateInstance(validation);
    CreateDevice(push_descriptors);
    CreateCommands();
}

// Tears down in reverse order of creation, children before parents. The null checks skip the parts
// that were never created, such as the messenger when validation is off.
Device::~Device() {
    if (device != VK_NULL_HANDLE) {
        // Nothing below may be destroyed while the GPU still uses it, so all queues are drained
        // first.
        vkDeviceWaitIdle(device);
        vkDestroyFence(device, fence, nullptr);
        // Destroying the pool also frees the command buffer allocated from it.
        vkDestroyCommandPool(device, command_pool, nullptr);
        // Buffers go before the memory they are bound to. Freeing the memory also ends the
        // mappings made in CreateHostBuffer, so no explicit unmap is needed.
        for (const VkBuffer buffer : buffers) {
            vkDestroyBuffer(device, buffer, nullptr);
        }
        for (const VkDeviceMemory memory : memories) {
            vkFreeMemory(device, memory, nullptr);
        }
        vkDestroyDevice(device, nullptr);
    }
    if (messenger != VK_NULL_HANDLE) {
        // Debug utils entry points belong to an extension, so they are looked up through the
        // instance rather than called directly. This must happen while the instance still exists.
        const auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        destroy(instance, messenger, nullptr);
    }
    if (instance != VK_NULL_HANDLE) {
        vkDestroyInstance(instance, nullptr);
    }
}

void Device::CreateInstance(bool validation) {
    const vk::ApplicationInfo application{.pApplicationName = "plain Vulkan program",
                                         .apiVersion = VK_API_VERSION_1_3};
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    // The instance keeps the address of messages for its callbacks, so the Device must stay at the
    // same address for as long as the instance lives.
    const vk::DebugUtilsMessengerCreateInfoEXT messenger_info{
        .messageSeverity = Severity::eWarning | Severity::eError,
        .messageType = Type::eGeneral | Type::eValidation | Type::ePerformance,
        .pfnUserCallback = CountMessage,
        .pUserData = &messages};
    // Chaining the messenger info here reports problems in vkCreateInstance and vkDestroyInstance
    // themselves, which the separate messenger cannot cover because it exists only in between.
    // With validation off both counts are 0 and the name pointers are ignored.
    const vk::InstanceCreateInfo info{.pNext = validation ? &messenger_info : nullptr,
                                      .pApplicationInfo = &application,
                                      .enabledLayerCount = validation ? 1u : 0u,
                                      .ppEnabledLayerNames = &layer,
                                      .enabledExtensionCount = validation ? 1u : 0u,
                                      .ppEnabledExtensionNames = &extension};
    Check(vkCreateInstance(Native(info), nullptr, &instance), "vkCreateInstance");
    if (validation) {
        const auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        Check(create(instance, Native(messenger_info), nullptr, &messenger),
              "vkCreateDebugUtilsMessengerEXT");
    }
}

void Device::CreateDevice(bool push_descriptors) {
    // Asking for at most one device takes the first one listed. When the system has more, the call
    // returns VK_INCOMPLETE with a valid handle, which is why that code is accepted below and
    // Check is not used.
    std::uint32_t count = 1;
    const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical);
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) {
        throw std::runtime_error("no Vulkan device");
    }
    std::uint32_t families = 0;
    // The first call only fetches the number of families, so that the vector can be sized for the
    // second.
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> properties(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, properties.data());
    // Stops at the first family with graphics support. With flags of compute, then graphics plus
    // compute, index 1 is chosen; reaching the end means that there is none.
    while (family < families && (properties[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) {
        ++family;
    }
    if (family == families) {
        throw std::runtime_error("no graphics queue");
    }
    const float priority = 1.0f;
    const vk::DeviceQueueCreateInfo queue_info{
        .queueFamilyIndex = family, .queueCount = 1, .pQueuePriorities = &priority};
    // Transition depends on synchronization2, and CreatePipeline on dynamicRendering because it
    // names no render pass.
    const vk::PhysicalDeviceVulkan13Features features13{.synchronization2 = VK_TRUE,
                                                        .dynamicRendering = VK_TRUE};
    const char* extension = VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME;
    // The push descriptor extension is enabled only on request; otherwise the count is 0 and the
    // name is not read.
    const vk::DeviceCreateInfo info{.pNext = &features13,
                                    .queueCreateInfoCount = 1,
                                    .pQueueCreateInfos = &queue_info,
                                    .enabledExtensionCount = push_descriptors ? 1u : 0u,
                                    .ppEnabledExtensionNames = &extension};
    Check(vkCreateDevice(physical, Native(info), nullptr, &device), "vkCreateDevice");
    vkGetDeviceQueue(device, family, 0, &queue);
}

void Device::CreateCommands() {
    // The reset flag is what allows Begin to reset the command buffer on its own instead of
    // resetting the whole pool.
    const vk::CommandPoolCreateInfo pool_info{
        .flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer, .queueFamilyIndex = family};
    Check(vkCreateCommandPool(device, Native(pool_info), nullptr, &command_pool),
          "vkCreateCommandPool");
    const vk::CommandBufferAllocateInfo allocate{.commandPool = command_pool,
                                                 .level = vk::CommandBufferLevel::ePrimary,
                                                 .commandBufferCount = 1};
    Check(vkAllocateCommandBuffers(device, Native(allocate), &commands),
          "vkAllocateCommandBuffers");
    // Created unsignalled, as vkQueueSubmit requires; SubmitAndWait restores that state after each
    // use.
    const vk::FenceCreateInfo fence_info{};
    Check(vkCreateFence(device, Native(fence_info), nullptr, &fence), "vkCreateFence");
}

// Makes a dedicated allocation for one resource, so callers bind at offset 0. It takes the first
// memory type that the resource allows and that has all the requested flags, and throws if none
// fits.
VkDeviceMemory Device::Allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags) {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(physical, &properties);
    for (std::uint32_t type = 0; type < properties.memoryTypeCount; ++type) {
        // Bit n of memoryTypeBits says whether type n is allowed. With bits 0b0110, type 0 is
        // skipped, and type 1 is taken if its properties contain every flag, otherwise type 2 is
        // tried. Extra properties do no harm.
        if ((needs.memoryTypeBits & (1u << type)) != 0 &&
            (properties.memoryTypes[type].propertyFlags & flags) == flags) {
            const vk::MemoryAllocateInfo info{.allocationSize = needs.size,
                                              .memoryTypeIndex = type};
            VkDeviceMemory memory = VK_NULL_HANDLE;
            Check(vkAllocateMemory(device, Native(info), nullptr, &memory), "vkAllocateMemory");
            // Recorded at once, so the memory is still released by the destructor if a later bind
            // or map throws.
            memories.push_back(memory);
            return memory;
        }
    }
    throw std::runtime_error("no fitting memory type");
}

// Creates a 2D image in device-local memory, with one mip level, layer and sample. It starts in
// the undefined layout, so it needs a Transition before use. The memory is recorded by Allocate,
// but the image handle is not.
VkImage Device::CreateImage(VkFormat format, std::uint32_t width, std::uint32_t height,
                            VkImageUsageFlags usage) {
    const vk::ImageCreateInfo info{.imageType = vk::ImageType::e2D,
                                   .format = vk::Format{format},
                                   .extent = {width, height, 1},
                                   .mipLevels = 1,
                                   .arrayLayers = 1,
                                   .samples = vk::SampleCountFlagBits::e1,
                                   .tiling = vk::ImageTiling::eOptimal,
                                   .usage = vk::ImageUsageFlags{usage},
                                   .initialLayout = vk::ImageLayout::eUndefined};
    VkImage image = VK_NULL_HANDLE;
    Check(vkCreateImage(device, Native(info), nullptr, &image), "vkCreateImage");
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, image, &needs);
    Check(vkBindImageMemory(device, image, Allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0),
          "vkBindImageMemory");
    return image;
}

VkImageView Device::CreateView(VkImage image, VkFormat format, VkImageAspectFlags aspect) {
    const vk::ImageViewCreateInfo info{
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = vk::Format{format},
        .subresourceRange = {
            .aspectMask = vk::ImageAspectFlags{aspect}, .levelCount = 1, .layerCount = 1}};
    VkImageView view = VK_NULL_HANDLE;
    Check(vkCreateImageView(device, Native(info), nullptr, &view), "vkCreateImageView");
    return view;
}

// Creates a buffer that the CPU can access through mapped, which stays valid until the destructor
// frees the memory. Host-coherent memory makes flush and invalidate calls unnecessary, but the CPU
// must still not touch data that submitted work is using.
VkBuffer Device::CreateHostBuffer(VkDeviceSize size, VkBufferUsageFlags usage, void*& mapped) {
    const vk::BufferCreateInfo info{.size = size, .usage = vk::BufferUsageFlags{usage}};
    VkBuffer buffer = VK_NULL_HANDLE;
    Check(vkCreateBuffer(device, Native(info), nullptr, &buffer), "vkCreateBuffer");
    buffers.push_back(buffer);
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, buffer, &needs);
    const VkDeviceMemory memory =
        Allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    Check(vkBindBufferMemory(device, buffer, memory, 0), "vkBindBufferMemory");
    Check(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped), "vkMapMemory");
    return buffer;
}

VkShaderModule Device::CreateShader(EShLanguage stage, const char* source) {
    const std::vector<std::uint32_t> words = Test::CompileGlsl(stage, source);
    // codeSize is in bytes while the vector holds 32-bit words, so 10 words give 40.
    const vk::ShaderModuleCreateInfo info{.codeSize = words.size() * 4, .pCode = words.data()};
    VkShaderModule module = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(device, Native(info), nullptr, &module), "vkCreateShaderModule");
    return module;
}

// Builds a pipeline for dynamic rendering with one color attachment and an optional depth
// attachment. No state is dynamic, so the viewport and scissor are fixed to the shape's width and
// height, and a different target size needs another pipeline.
VkPipeline Device::CreatePipeline(const PipelineShape& shape) {
    const vk::PipelineShaderStageCreateInfo stages[] = {
        {.stage = vk::ShaderStageFlagBits::eVertex, .module = shape.vertex, .pName = "main"},
        {.stage = vk::ShaderStageFlagBits::eFragment, .module = shape.fragment, .pName = "main"}};
    // Empty on purpose: no vertex attributes are fed in, so the vertex shader has to get its data
    // another way, for example from gl_VertexIndex or a descriptor.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{
        .topology = vk::PrimitiveTopology{shape.topology}};
    const vk::Viewport viewport{.width = static_cast<float>(shape.width),
                                .height = static_cast<float>(shape.height),
                                .maxDepth = 1.0f};
    const vk::Rect2D scissor{.extent = {shape.width, shape.height}};
    const vk::PipelineViewportStateCreateInfo viewports{
        .viewportCount = 1, .pViewports = &viewport, .scissorCount = 1, .pScissors = &scissor};
    const vk::PipelineRasterizationStateCreateInfo raster{.polygonMode = vk::PolygonMode::eFill,
                                                          .cullMode = vk::CullModeFlagBits::eNone,
                                                          .lineWidth = 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1};
    // VK_FORMAT_UNDEFINED means no depth attachment, and switches off both depth test and depth
    // write.
    const bool has_depth = shape.depth_format != VK_FORMAT_UNDEFINED;
    const vk::PipelineDepthStencilStateCreateInfo depth_state{
        .depthTestEnable = has_depth,
        .depthWriteEnable = has_depth,
        .depthCompareOp = vk::CompareOp::eLess};
    using Factor = vk::BlendFactor;
    // With blending on, color is mixed by source alpha: source 1.0 at alpha 0.25 over 0.5 gives
    // 0.25 + 0.375 = 0.625. The alpha factors are one and zero, so the stored alpha is simply the
    // source's, here 0.25.
    const vk::PipelineColorBlendAttachmentState attachment{
        .blendEnable = shape.alpha_blend,
        .srcColorBlendFactor = Factor::eSrcAlpha,
        .dstColorBlendFactor = Factor::eOneMinusSrcAlpha,
        .colorBlendOp = vk::BlendOp::eAdd,
        .srcAlphaBlendFactor = Factor::eOne,
        .dstAlphaBlendFactor = Factor::eZero,
        .alphaBlendOp = vk::BlendOp::eAdd,
        .colorWriteMask = vk::ColorComponentFlags{0xF}};
    const vk::PipelineColorBlendStateCreateInfo blend{.attachmentCount = 1,
                                                      .pAttachments = &attachment};
    const vk::Format color_format{shape.color_format};
    // Stands in for a render pass, so these formats must match the attachments bound when
    // rendering begins.
    const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                    .pColorAttachmentFormats = &color_format,
                                                    .depthAttachmentFormat =
                                                        vk::Format{shape.depth_format}};
    const vk::GraphicsPipelineCreateInfo info{.pNext = &rendering,
                                              .stageCount = 2,
                                              .pStages = stages,
                                              .pVertexInputState = &vertex_input,
                                              .pInputAssemblyState = &assembly,
                                              .pViewportState = &viewports,
                                              .pRasterizationState = &raster,
                                              .pMultisampleState = &multisample,
                                              .pDepthStencilState = &depth_state,
                                              .pColorBlendState = &blend,
                                              .layout = shape.layout};
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, Native(info), nullptr, &pipeline),
          "vkCreateGraphicsPipelines");
    return pipeline;
}

// Discards the previous recording and starts a new one. The command buffer must not be pending,
// which the wait in SubmitAndWait ensures.
void Device::Begin() {
    Check(vkResetCommandBuffer(commands, 0), "vkResetCommandBuffer");
    const vk::CommandBufferBeginInfo begin{
        .flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit};
    Check(vkBeginCommandBuffer(commands, Native(begin)), "vkBeginCommandBuffer");
}

void Device::SubmitAndWait() {
    Check(vkEndCommandBuffer(commands), "vkEndCommandBuffer");
    const vk::CommandBuffer submitted{commands};
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &submitted};
    Check(vkQueueSubmit(queue, 1, Native(submit), fence), "vkQueueSubmit");
    // Waits without a practical time limit. On return the GPU is done with the command buffer and
    // the resources it used.
    Check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    // The fence has to be unsignalled again before the next submit.
    Check(vkResetFences(device, 1, &fence), "vkResetFences");
}

} // namespace PlainVulkan
