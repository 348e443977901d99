#include "host/plain_vulkan_scene.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <glslang/Public/ShaderLang.h>
#include <vulkan/vulkan.h>

#include "common/glsl_compiler.h"
#include "demo_scene.h"

namespace PlainVulkan {

namespace {

namespace Scene = Host::DemoScene;

constexpr VkFormat kColorFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;

// What each draw pushes: its rectangle in NDC (x, y, width, height), its
// flat colour and its depth.
struct Quad {
    float rect[4];
    float color[4];
    float depth;
};

constexpr const char* kVertexGlsl = R"(#version 450
layout(push_constant) uniform Quad { vec4 rect; vec4 color; float depth; } quad;
layout(location = 0) out vec2 uv;
void main() {
    vec2 corner = vec2(gl_VertexIndex & 1, gl_VertexIndex >> 1);
    uv = corner;
    gl_Position = vec4(quad.rect.xy + corner * quad.rect.zw, quad.depth, 1.0);
}
)";

constexpr const char* kFlatGlsl = R"(#version 450
layout(push_constant) uniform Quad { vec4 rect; vec4 color; float depth; } quad;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() {
    color = quad.color;
}
)";

constexpr const char* kTexturedGlsl = R"(#version 450
layout(binding = 0) uniform sampler2D tex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() {
    color = texture(tex, uv);
}
)";

void Check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) {
        throw std::runtime_error(std::string{what} + " failed: " + std::to_string(result));
    }
}


VKAPI_ATTR VkBool32 VKAPI_CALL CountMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                            VkDebugUtilsMessageTypeFlagsEXT,
                                            const VkDebugUtilsMessengerCallbackDataEXT* data,
                                            void* counter) {
    ++*static_cast<std::uint32_t*>(counter);
    std::fprintf(stderr, "plain Vulkan: validation: %s\n", data->pMessage);
    return VK_FALSE;
}

// A rectangle of the scene in NDC.
Quad QuadOver(const Scene::Rect& rect, const Scene::Color& color, float depth) {
    constexpr float kWidth = Scene::kWidth;
    constexpr float kHeight = Scene::kHeight;
    return {{2.0f * rect.x / kWidth - 1.0f, 2.0f * rect.y / kHeight - 1.0f,
             2.0f * rect.width / kWidth, 2.0f * rect.height / kHeight},
            {color[0], color[1], color[2], color[3]},
            depth};
}

} // namespace

// Every Vulkan object of the program; the destructor releases them in reverse.
struct SceneRenderer::Objects {
    std::uint32_t messages = 0;
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t family = 0;
    std::vector<VkDeviceMemory> memories;
    VkImage color = VK_NULL_HANDLE;
    VkImageView color_view = VK_NULL_HANDLE;
    VkImage depth = VK_NULL_HANDLE;
    VkImageView depth_view = VK_NULL_HANDLE;
    VkImage texture = VK_NULL_HANDLE;
    VkImageView texture_view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkBuffer host_buffer = VK_NULL_HANDLE;
    void* host_data = nullptr;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline flat = VK_NULL_HANDLE;
    VkPipeline textured = VK_NULL_HANDLE;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;

    ~Objects() {
        if (device != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(device);
            vkDestroyFence(device, fence, nullptr);
            vkDestroyCommandPool(device, command_pool, nullptr);
            vkDestroyPipeline(device, textured, nullptr);
            vkDestroyPipeline(device, flat, nullptr);
            vkDestroyPipelineLayout(device, layout, nullptr);
            vkDestroyDescriptorPool(device, pool, nullptr);
            vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
            vkDestroyBuffer(device, host_buffer, nullptr);
            vkDestroySampler(device, sampler, nullptr);
            vkDestroyImageView(device, texture_view, nullptr);
            vkDestroyImage(device, texture, nullptr);
            vkDestroyImageView(device, depth_view, nullptr);
            vkDestroyImage(device, depth, nullptr);
            vkDestroyImageView(device, color_view, nullptr);
            vkDestroyImage(device, color, nullptr);
            for (const VkDeviceMemory memory : memories) {
                vkFreeMemory(device, memory, nullptr);
            }
            vkDestroyDevice(device, nullptr);
        }
        if (messenger != VK_NULL_HANDLE) {
            const auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            destroy(instance, messenger, nullptr);
        }
        if (instance != VK_NULL_HANDLE) {
            vkDestroyInstance(instance, nullptr);
        }
    }

    void CreateInstance(bool validation);
    void CreateDevice();
    VkDeviceMemory Allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags);
    VkImage CreateImage(VkFormat format, std::uint32_t width, std::uint32_t height,
                        VkImageUsageFlags usage);
    VkImageView CreateView(VkImage image, VkFormat format, VkImageAspectFlags aspect);
    void CreateTargetsAndTexture();
    void CreatePipelines();
    VkPipeline CreatePipeline(VkShaderModule vertex, VkShaderModule fragment);
    VkShaderModule CreateShader(EShLanguage stage, const char* source);
    void Begin();
    void SubmitAndWait();
    void UploadTexture();
};

void SceneRenderer::Objects::CreateInstance(bool validation) {
    const VkApplicationInfo application{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                        .pApplicationName = "plain Vulkan scene",
                                        .apiVersion = VK_API_VERSION_1_3};
    const char* layer = "VK_LAYER_KHRONOS_validation";
    const char* extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
    const VkDebugUtilsMessengerCreateInfoEXT messenger_info{
        .sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT,
        .messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT,
        .messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT,
        .pfnUserCallback = CountMessage,
        .pUserData = &messages};
    const VkInstanceCreateInfo info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                    .pNext = validation ? &messenger_info : nullptr,
                                    .pApplicationInfo = &application,
                                    .enabledLayerCount = validation ? 1u : 0u,
                                    .ppEnabledLayerNames = &layer,
                                    .enabledExtensionCount = validation ? 1u : 0u,
                                    .ppEnabledExtensionNames = &extension};
    Check(vkCreateInstance(&info, nullptr, &instance), "vkCreateInstance");
    if (validation) {
        const auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
        Check(create(instance, &messenger_info, nullptr, &messenger),
              "vkCreateDebugUtilsMessengerEXT");
    }
}

void SceneRenderer::Objects::CreateDevice() {
    std::uint32_t count = 1;
    const VkResult listed = vkEnumeratePhysicalDevices(instance, &count, &physical);
    if ((listed != VK_SUCCESS && listed != VK_INCOMPLETE) || count == 0) {
        throw std::runtime_error("no Vulkan device");
    }
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> properties(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, properties.data());
    while (family < families && (properties[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) {
        ++family;
    }
    if (family == families) {
        throw std::runtime_error("no graphics queue");
    }
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue_info{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                             .queueFamilyIndex = family,
                                             .queueCount = 1,
                                             .pQueuePriorities = &priority};
    VkPhysicalDeviceVulkan13Features features13{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
        .synchronization2 = VK_TRUE,
        .dynamicRendering = VK_TRUE};
    const VkDeviceCreateInfo info{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                  .pNext = &features13,
                                  .queueCreateInfoCount = 1,
                                  .pQueueCreateInfos = &queue_info};
    Check(vkCreateDevice(physical, &info, nullptr, &device), "vkCreateDevice");
    vkGetDeviceQueue(device, family, 0, &queue);
}

VkDeviceMemory SceneRenderer::Objects::Allocate(const VkMemoryRequirements& needs,
                                                VkMemoryPropertyFlags flags) {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(physical, &properties);
    for (std::uint32_t type = 0; type < properties.memoryTypeCount; ++type) {
        if ((needs.memoryTypeBits & (1u << type)) != 0 &&
            (properties.memoryTypes[type].propertyFlags & flags) == flags) {
            const VkMemoryAllocateInfo info{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                            .allocationSize = needs.size,
                                            .memoryTypeIndex = type};
            VkDeviceMemory memory = VK_NULL_HANDLE;
            Check(vkAllocateMemory(device, &info, nullptr, &memory), "vkAllocateMemory");
            memories.push_back(memory);
            return memory;
        }
    }
    throw std::runtime_error("no fitting memory type");
}

VkImage SceneRenderer::Objects::CreateImage(VkFormat format, std::uint32_t width,
                                            std::uint32_t height, VkImageUsageFlags usage) {
    const VkImageCreateInfo info{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                 .imageType = VK_IMAGE_TYPE_2D,
                                 .format = format,
                                 .extent = {width, height, 1},
                                 .mipLevels = 1,
                                 .arrayLayers = 1,
                                 .samples = VK_SAMPLE_COUNT_1_BIT,
                                 .tiling = VK_IMAGE_TILING_OPTIMAL,
                                 .usage = usage,
                                 .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
    VkImage image = VK_NULL_HANDLE;
    Check(vkCreateImage(device, &info, nullptr, &image), "vkCreateImage");
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, image, &needs);
    Check(vkBindImageMemory(device, image, Allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT), 0),
          "vkBindImageMemory");
    return image;
}

VkImageView SceneRenderer::Objects::CreateView(VkImage image, VkFormat format,
                                               VkImageAspectFlags aspect) {
    const VkImageViewCreateInfo info{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                     .image = image,
                                     .viewType = VK_IMAGE_VIEW_TYPE_2D,
                                     .format = format,
                                     .subresourceRange = {aspect, 0, 1, 0, 1}};
    VkImageView view = VK_NULL_HANDLE;
    Check(vkCreateImageView(device, &info, nullptr, &view), "vkCreateImageView");
    return view;
}

void SceneRenderer::Objects::CreateTargetsAndTexture() {
    color = CreateImage(kColorFormat, Scene::kWidth, Scene::kHeight,
                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    color_view = CreateView(color, kColorFormat, VK_IMAGE_ASPECT_COLOR_BIT);
    depth = CreateImage(kDepthFormat, Scene::kWidth, Scene::kHeight,
                        VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    depth_view = CreateView(depth, kDepthFormat, VK_IMAGE_ASPECT_DEPTH_BIT);
    texture = CreateImage(kColorFormat, Scene::kTextureSize, Scene::kTextureSize,
                          VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    texture_view = CreateView(texture, kColorFormat, VK_IMAGE_ASPECT_COLOR_BIT);
    // Each texel covers a block of pixels, as the demo samples it.
    const VkSamplerCreateInfo sampler_info{.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO,
                                           .magFilter = VK_FILTER_NEAREST,
                                           .minFilter = VK_FILTER_NEAREST,
                                           .addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                           .addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                           .addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
                                           .maxLod = 0.0f};
    Check(vkCreateSampler(device, &sampler_info, nullptr, &sampler), "vkCreateSampler");

    // Host memory for the texture's upload and the read-back of pixels.
    const VkBufferCreateInfo buffer_info{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                         .size = Scene::kTextureSize * Scene::kTextureSize * 4,
                                         .usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                                  VK_BUFFER_USAGE_TRANSFER_DST_BIT};
    Check(vkCreateBuffer(device, &buffer_info, nullptr, &host_buffer), "vkCreateBuffer");
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, host_buffer, &needs);
    const VkDeviceMemory memory =
        Allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    Check(vkBindBufferMemory(device, host_buffer, memory, 0), "vkBindBufferMemory");
    Check(vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &host_data), "vkMapMemory");

    const VkCommandPoolCreateInfo pool_info{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                            .flags =
                                                VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                            .queueFamilyIndex = family};
    Check(vkCreateCommandPool(device, &pool_info, nullptr, &command_pool), "vkCreateCommandPool");
    const VkCommandBufferAllocateInfo allocate{.sType =
                                                   VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                               .commandPool = command_pool,
                                               .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                               .commandBufferCount = 1};
    Check(vkAllocateCommandBuffers(device, &allocate, &commands), "vkAllocateCommandBuffers");
    const VkFenceCreateInfo fence_info{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    Check(vkCreateFence(device, &fence_info, nullptr, &fence), "vkCreateFence");
}

// One layout transition of a whole image, for the stages and accesses given.
void Transition(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect,
                VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src_stage,
                VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage,
                VkAccessFlags2 dst_access) {
    const VkImageMemoryBarrier2 barrier{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2,
                                        .srcStageMask = src_stage,
                                        .srcAccessMask = src_access,
                                        .dstStageMask = dst_stage,
                                        .dstAccessMask = dst_access,
                                        .oldLayout = from,
                                        .newLayout = to,
                                        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                        .image = image,
                                        .subresourceRange = {aspect, 0, 1, 0, 1}};
    const VkDependencyInfo dependency{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                      .imageMemoryBarrierCount = 1,
                                      .pImageMemoryBarriers = &barrier};
    vkCmdPipelineBarrier2(commands, &dependency);
}

void SceneRenderer::Objects::Begin() {
    Check(vkResetCommandBuffer(commands, 0), "vkResetCommandBuffer");
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                         .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    Check(vkBeginCommandBuffer(commands, &begin), "vkBeginCommandBuffer");
}

void SceneRenderer::Objects::SubmitAndWait() {
    Check(vkEndCommandBuffer(commands), "vkEndCommandBuffer");
    const VkSubmitInfo submit{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                              .commandBufferCount = 1,
                              .pCommandBuffers = &commands};
    Check(vkQueueSubmit(queue, 1, &submit, fence), "vkQueueSubmit");
    Check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    Check(vkResetFences(device, 1, &fence), "vkResetFences");
}

void SceneRenderer::Objects::UploadTexture() {
    auto* texels = static_cast<std::uint8_t*>(host_data);
    for (std::uint32_t y = 0; y < Scene::kTextureSize; ++y) {
        for (std::uint32_t x = 0; x < Scene::kTextureSize; ++x) {
            const auto texel = Scene::Texel(x, y);
            std::memcpy(texels + (y * Scene::kTextureSize + x) * 4, texel.data(), 4);
        }
    }
    Begin();
    Transition(commands, texture, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE,
               VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkBufferImageCopy copy{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                 .imageExtent = {Scene::kTextureSize, Scene::kTextureSize, 1}};
    vkCmdCopyBufferToImage(commands, host_buffer, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           &copy);
    Transition(commands, texture, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
               VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    SubmitAndWait();
}

VkShaderModule SceneRenderer::Objects::CreateShader(EShLanguage stage, const char* source) {
    const std::vector<std::uint32_t> words = Test::CompileGlsl(stage, source);
    const VkShaderModuleCreateInfo info{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                        .codeSize = words.size() * 4,
                                        .pCode = words.data()};
    VkShaderModule module = VK_NULL_HANDLE;
    Check(vkCreateShaderModule(device, &info, nullptr, &module), "vkCreateShaderModule");
    return module;
}

VkPipeline SceneRenderer::Objects::CreatePipeline(VkShaderModule vertex, VkShaderModule fragment) {
    const VkPipelineShaderStageCreateInfo stages[] = {
        {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
         .stage = VK_SHADER_STAGE_VERTEX_BIT,
         .module = vertex,
         .pName = "main"},
        {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
         .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
         .module = fragment,
         .pName = "main"}};
    const VkPipelineVertexInputStateCreateInfo vertex_input{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    const VkPipelineInputAssemblyStateCreateInfo assembly{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
        .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP};
    const VkViewport viewport{0.0f, 0.0f, Scene::kWidth, Scene::kHeight, 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {Scene::kWidth, Scene::kHeight}};
    const VkPipelineViewportStateCreateInfo viewports{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
        .viewportCount = 1,
        .pViewports = &viewport,
        .scissorCount = 1,
        .pScissors = &scissor};
    const VkPipelineRasterizationStateCreateInfo raster{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
        .polygonMode = VK_POLYGON_MODE_FILL,
        .cullMode = VK_CULL_MODE_NONE,
        .lineWidth = 1.0f};
    const VkPipelineMultisampleStateCreateInfo multisample{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
        .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT};
    const VkPipelineDepthStencilStateCreateInfo depth_state{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO,
        .depthTestEnable = VK_TRUE,
        .depthWriteEnable = VK_TRUE,
        .depthCompareOp = VK_COMPARE_OP_LESS};
    const VkPipelineColorBlendAttachmentState attachment{.colorWriteMask = 0xF};
    const VkPipelineColorBlendStateCreateInfo blend{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
        .attachmentCount = 1,
        .pAttachments = &attachment};
    const VkPipelineRenderingCreateInfo rendering{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO,
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &kColorFormat,
        .depthAttachmentFormat = kDepthFormat};
    const VkGraphicsPipelineCreateInfo info{.sType =
                                                VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                            .pNext = &rendering,
                                            .stageCount = 2,
                                            .pStages = stages,
                                            .pVertexInputState = &vertex_input,
                                            .pInputAssemblyState = &assembly,
                                            .pViewportState = &viewports,
                                            .pRasterizationState = &raster,
                                            .pMultisampleState = &multisample,
                                            .pDepthStencilState = &depth_state,
                                            .pColorBlendState = &blend,
                                            .layout = layout};
    VkPipeline pipeline = VK_NULL_HANDLE;
    Check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline),
          "vkCreateGraphicsPipelines");
    return pipeline;
}

void SceneRenderer::Objects::CreatePipelines() {
    const VkDescriptorSetLayoutBinding binding{.binding = 0,
                                               .descriptorType =
                                                   VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                               .descriptorCount = 1,
                                               .stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT};
    const VkDescriptorSetLayoutCreateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .bindingCount = 1,
        .pBindings = &binding};
    Check(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
          "vkCreateDescriptorSetLayout");
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
    const VkDescriptorPoolCreateInfo pool_info{.sType =
                                                   VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO,
                                               .maxSets = 1,
                                               .poolSizeCount = 1,
                                               .pPoolSizes = &size};
    Check(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
    const VkDescriptorSetAllocateInfo allocate{.sType =
                                                   VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO,
                                               .descriptorPool = pool,
                                               .descriptorSetCount = 1,
                                               .pSetLayouts = &set_layout};
    Check(vkAllocateDescriptorSets(device, &allocate, &set), "vkAllocateDescriptorSets");
    const VkDescriptorImageInfo image{sampler, texture_view,
                                      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    const VkWriteDescriptorSet write{.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                                     .dstSet = set,
                                     .descriptorCount = 1,
                                     .descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                     .pImageInfo = &image};
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

    const VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                    sizeof(Quad)};
    const VkPipelineLayoutCreateInfo layout_info{.sType =
                                                     VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                 .setLayoutCount = 1,
                                                 .pSetLayouts = &set_layout,
                                                 .pushConstantRangeCount = 1,
                                                 .pPushConstantRanges = &range};
    Check(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");

    const VkShaderModule vertex = CreateShader(EShLangVertex, kVertexGlsl);
    const VkShaderModule flat_fragment = CreateShader(EShLangFragment, kFlatGlsl);
    const VkShaderModule textured_fragment = CreateShader(EShLangFragment, kTexturedGlsl);
    flat = CreatePipeline(vertex, flat_fragment);
    textured = CreatePipeline(vertex, textured_fragment);
    for (const VkShaderModule module : {vertex, flat_fragment, textured_fragment}) {
        vkDestroyShaderModule(device, module, nullptr);
    }
}

SceneRenderer::SceneRenderer(bool validation) : objects{std::make_unique<Objects>()} {
    glslang::InitializeProcess();
    objects->CreateInstance(validation);
    objects->CreateDevice();
    objects->CreateTargetsAndTexture();
    objects->UploadTexture();
    objects->CreatePipelines();
}

SceneRenderer::~SceneRenderer() {
    objects.reset();
    glslang::FinalizeProcess();
}

void SceneRenderer::DrawFrame(std::uint32_t frame) {
    Objects& o = *objects;
    o.Begin();
    // The whole target is drawn anew: nothing of the last frame is kept.
    Transition(o.commands, o.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    Transition(
        o.commands, o.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
        VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    const Scene::Color& background = Scene::kBackground;
    const VkRenderingAttachmentInfo color_attachment{
        .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
        .imageView = o.color_view,
        .imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
        .clearValue = {.color = {{background[0], background[1], background[2], background[3]}}}};
    const VkRenderingAttachmentInfo depth_attachment{
        .sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO,
        .imageView = o.depth_view,
        .imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
        .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
        .storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
        .clearValue = {.depthStencil = {1.0f, 0}}};
    const VkRenderingInfo rendering{.sType = VK_STRUCTURE_TYPE_RENDERING_INFO,
                                    .renderArea = {{0, 0}, {Scene::kWidth, Scene::kHeight}},
                                    .layerCount = 1,
                                    .colorAttachmentCount = 1,
                                    .pColorAttachments = &color_attachment,
                                    .pDepthAttachment = &depth_attachment};
    vkCmdBeginRendering(o.commands, &rendering);
    const VkShaderStageFlags pushed = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    const Quad quad = QuadOver(Scene::TexturedQuad(frame), {}, Scene::kQuadDepth);
    vkCmdBindPipeline(o.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.textured);
    vkCmdBindDescriptorSets(o.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 0, 1, &o.set, 0,
                            nullptr);
    vkCmdPushConstants(o.commands, o.layout, pushed, 0, sizeof(quad), &quad);
    vkCmdDraw(o.commands, 4, 1, 0, 0);
    const Quad panel = QuadOver(Scene::kPanel, Scene::kPanelColor, Scene::kPanelDepth);
    vkCmdBindPipeline(o.commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.flat);
    vkCmdPushConstants(o.commands, o.layout, pushed, 0, sizeof(panel), &panel);
    vkCmdDraw(o.commands, 4, 1, 0, 0);
    vkCmdEndRendering(o.commands);
    o.SubmitAndWait();
}

std::vector<std::array<std::uint8_t, 4>>
SceneRenderer::ReadPixels(const std::vector<Point>& points) {
    Objects& o = *objects;
    if (points.size() > Scene::kTextureSize * Scene::kTextureSize) {
        throw std::runtime_error("more pixels asked for than the host buffer holds");
    }
    o.Begin();
    Transition(o.commands, o.color, VK_IMAGE_ASPECT_COLOR_BIT,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_TRANSFER_READ_BIT);
    std::vector<VkBufferImageCopy> copies;
    for (const Point& point : points) {
        if (point[0] >= Scene::kWidth || point[1] >= Scene::kHeight) {
            throw std::runtime_error("a pixel outside the target");
        }
        copies.push_back({.bufferOffset = copies.size() * 4,
                          .imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                          .imageOffset = {static_cast<std::int32_t>(point[0]),
                                          static_cast<std::int32_t>(point[1]), 0},
                          .imageExtent = {1, 1, 1}});
    }
    vkCmdCopyImageToBuffer(o.commands, o.color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, o.host_buffer,
                           static_cast<std::uint32_t>(copies.size()), copies.data());
    // Back to what the last frame left, so that the next frame's transition holds.
    Transition(o.commands, o.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    const VkMemoryBarrier2 to_host{.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2,
                                   .srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT,
                                   .srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                   .dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT,
                                   .dstAccessMask = VK_ACCESS_2_HOST_READ_BIT};
    const VkDependencyInfo dependency{.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO,
                                      .memoryBarrierCount = 1,
                                      .pMemoryBarriers = &to_host};
    vkCmdPipelineBarrier2(o.commands, &dependency);
    o.SubmitAndWait();
    std::vector<std::array<std::uint8_t, 4>> pixels(points.size());
    std::memcpy(pixels.data(), o.host_data, pixels.size() * 4);
    return pixels;
}

std::uint32_t SceneRenderer::ValidationMessages() const {
    return objects->messages;
}

} // namespace PlainVulkan
