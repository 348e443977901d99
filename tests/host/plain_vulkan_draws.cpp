/*
 * Records frames of small indexed rectangles into an off-screen colour image, pushing fresh
 * constants and a fresh vertex-buffer descriptor for each draw. Rect and Colour depend on nothing
 * but an index, so other code can reproduce the same picture. The constructor builds the device,
 * target, buffers and two pipelines in Objects; DrawFrame uses those handles and records into the
 * device's single command buffer. It waits for the frame before returning, so the next call may
 * reset that buffer.
 */
#include "host/plain_vulkan_draws.h"

#include <cstring>
#include <stdexcept>

#include "host/plain_vulkan_device.h"

namespace PlainVulkan {

namespace DrawFrames {

// Fills a 4 by 4 grid row by row, starting over at index 16. The inset of 0.0625 on each side
// keeps neighbours apart. Index 5 is column 1, row 1: its cell starts at (-0.5, -0.5) and the
// result is (-0.4375, -0.4375, -0.0625, -0.0625), 12 pixels square on the 64-pixel target.
std::array<float, 4> Rect(std::uint32_t index) {
    constexpr float kCell = 0.5f; // a quarter of the NDC width
    const float x = -1.0f + kCell * static_cast<float>(index % 4);
    const float y = -1.0f + kCell * static_cast<float>((index / 4) % 4);
    return {x + 0.0625f, y + 0.0625f, x + kCell - 0.0625f, y + kCell - 0.0625f};
}

// The remainders by 7, 5, 3 and 2 make the colours repeat only after 210 draws. Draw 8 gives (1/7,
// 3/5, 2/3, 1).
std::array<float, 4> Colour(std::uint32_t draw) {
    return {static_cast<float>(draw % 7) / 7.0f, static_cast<float>(draw % 5) / 5.0f,
            static_cast<float>(draw % 3) / 3.0f, draw % 2 == 0 ? 1.0f : 0.5f};
}

} // namespace DrawFrames

namespace {

constexpr VkFormat kColorFormat = VK_FORMAT_R8G8B8A8_UNORM;
// Vertex buffers lie this far apart, above any storage-buffer offset alignment.
constexpr VkDeviceSize kVertexStride = 256;

// The push-constant block each draw pushes whole, as the runtime's is.
struct DrawConstants {
    std::array<float, 4> colour;
    // The seven vec4 of `rest` in the shaders; the first float is the rectangle's depth.
    std::array<float, 28> rest;
};
// Vulkan guarantees at least 128 bytes of push constants, and the GLSL blocks below have this same
// size.
static_assert(sizeof(DrawConstants) == 128);

// Fetches corners from the storage buffer instead of vertex attributes. The vec2 array is packed
// at 8 bytes an element, matching the floats CreateTargetAndBuffers writes.
constexpr const char* kVertexGlsl = R"(#version 450
layout(push_constant) uniform Draw { vec4 colour; vec4 rest[7]; } draw;
layout(set = 0, binding = 0) readonly buffer Vertices { vec2 positions[]; };
void main() {
    gl_Position = vec4(positions[gl_VertexIndex], draw.rest[0].x, 1.0);
}
)";

constexpr const char* kColourGlsl = R"(#version 450
layout(push_constant) uniform Draw { vec4 colour; vec4 rest[7]; } draw;
layout(location = 0) out vec4 colour;
void main() {
    colour = draw.colour;
}
)";

// Swaps red and blue and keeps alpha, so the same constants give another colour than kColourGlsl.
constexpr const char* kSwizzledGlsl = R"(#version 450
layout(push_constant) uniform Draw { vec4 colour; vec4 rest[7]; } draw;
layout(location = 0) out vec4 colour;
void main() {
    colour = draw.colour.bgra;
}
)";

} // namespace

// The program's Vulkan objects; the destructor releases them before the device goes.
struct DrawRenderer::Objects {
    explicit Objects(bool validation) : device{validation, true} {}

    // Members are destroyed after the destructor's body, so the VkDevice is still alive while that
    // body uses it.
    Device device;
    VkImage color = VK_NULL_HANDLE;
    VkImageView color_view = VK_NULL_HANDLE;
    VkBuffer vertices = VK_NULL_HANDLE;
    VkBuffer indices = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::array<VkPipeline, 2> pipelines{};
    PFN_vkCmdPushDescriptorSetKHR push_descriptors = nullptr;

    // Handles not yet created are null, which the vkDestroy calls ignore, so this also works after
    // a Create method has thrown halfway. The buffers are left to the device.
    ~Objects() {
        const VkDevice d = device.device;
        vkDeviceWaitIdle(d);
        for (const VkPipeline pipeline : pipelines) {
            vkDestroyPipeline(d, pipeline, nullptr);
        }
        vkDestroyPipelineLayout(d, layout, nullptr);
        vkDestroyDescriptorSetLayout(d, set_layout, nullptr);
        vkDestroyImageView(d, color_view, nullptr);
        vkDestroyImage(d, color, nullptr);
    }

    void CreateTargetAndBuffers();
    void CreatePipelines();
};

void DrawRenderer::Objects::CreateTargetAndBuffers() {
    using DrawFrames::kSize;
    color = device.CreateImage(kColorFormat, kSize, kSize, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    color_view = device.CreateView(color, kColorFormat, VK_IMAGE_ASPECT_COLOR_BIT);
    void* vertex_data = nullptr;
    vertices = device.CreateHostBuffer(kVertexStride * DrawFrames::kRects,
                                       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vertex_data);
    for (std::uint32_t i = 0; i < DrawFrames::kRects; ++i) {
        const auto [x0, y0, x1, y1] = DrawFrames::Rect(i);
        // The index list below relies on this corner order. The four corners take 32 of the slot's
        // 256 bytes.
        const float corners[] = {x0, y0, x1, y0, x0, y1, x1, y1};
        std::memcpy(static_cast<char*>(vertex_data) + i * kVertexStride, corners, sizeof(corners));
    }
    void* index_data = nullptr;
    indices = device.CreateHostBuffer(16, VK_BUFFER_USAGE_INDEX_BUFFER_BIT, index_data);
    // Two triangles sharing the edge from corner 1 to corner 2. Every draw uses these indices; its
    // descriptor offset picks the rectangle.
    const std::uint16_t rect_indices[] = {0, 1, 2, 2, 1, 3};
    std::memcpy(index_data, rect_indices, sizeof(rect_indices));
}

void DrawRenderer::Objects::CreatePipelines() {
    const VkDevice d = device.device;
    const vk::DescriptorSetLayoutBinding binding{.binding = 0,
                                                 .descriptorType = vk::DescriptorType::eStorageBuffer,
                                                 .descriptorCount = 1,
                                                 .stageFlags = vk::ShaderStageFlagBits::eVertex};
    // With the push flag, descriptors are recorded into the command buffer, so no pool or set is
    // allocated.
    const vk::DescriptorSetLayoutCreateInfo set_info{
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = 1,
        .pBindings = &binding};
    Check(vkCreateDescriptorSetLayout(d, Native(set_info), nullptr, &set_layout),
          "vkCreateDescriptorSetLayout");
    const vk::DescriptorSetLayout layouts[] = {set_layout};
    const vk::PushConstantRange range{
        .stageFlags = vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment,
        .size = sizeof(DrawConstants)};
    const vk::PipelineLayoutCreateInfo layout_info{.setLayoutCount = 1,
                                                   .pSetLayouts = layouts,
                                                   .pushConstantRangeCount = 1,
                                                   .pPushConstantRanges = &range};
    Check(vkCreatePipelineLayout(d, Native(layout_info), nullptr, &layout),
          "vkCreatePipelineLayout");
    push_descriptors = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
        vkGetDeviceProcAddr(d, "vkCmdPushDescriptorSetKHR"));
    if (push_descriptors == nullptr) {
        throw std::runtime_error("no vkCmdPushDescriptorSetKHR");
    }

    // No depth format is given, so later draws land on top of earlier ones.
    PipelineShape shape{.vertex = device.CreateShader(EShLangVertex, kVertexGlsl),
                        .layout = layout,
                        .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                        .width = DrawFrames::kSize,
                        .height = DrawFrames::kSize,
                        .color_format = kColorFormat};
    const VkShaderModule colour = device.CreateShader(EShLangFragment, kColourGlsl);
    const VkShaderModule swizzled = device.CreateShader(EShLangFragment, kSwizzledGlsl);
    shape.fragment = colour;
    pipelines[0] = device.CreatePipeline(shape);
    shape.fragment = swizzled;
    shape.alpha_blend = true;
    pipelines[1] = device.CreatePipeline(shape);
    // Modules may go as soon as the pipelines are created from them.
    for (const VkShaderModule module : {shape.vertex, colour, swizzled}) {
        vkDestroyShaderModule(d, module, nullptr);
    }
}

DrawRenderer::DrawRenderer(bool validation) {
    // CreateShader needs glslang initialised, so this precedes CreatePipelines.
    glslang::InitializeProcess();
    objects = std::make_unique<Objects>(validation);
    objects->CreateTargetAndBuffers();
    objects->CreatePipelines();
}

DrawRenderer::~DrawRenderer() {
    // Reset by hand, since the unique_ptr would otherwise release the objects only after glslang
    // is finalised.
    objects.reset();
    glslang::FinalizeProcess();
}

void DrawRenderer::DrawFrame(std::uint32_t draws) {
    Objects& o = *objects;
    o.device.Begin();
    const VkCommandBuffer commands = o.device.commands;
    Transition(commands, o.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // The clear value is left out and therefore zero: transparent black.
    const vk::RenderingAttachmentInfo color_attachment{
        .imageView = o.color_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore};
    const vk::RenderingInfo rendering{
        .renderArea = {.extent = {DrawFrames::kSize, DrawFrames::kSize}},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &color_attachment};
    vkCmdBeginRendering(commands, Native(rendering));
    vkCmdBindIndexBuffer(commands, o.indices, 0, VK_INDEX_TYPE_UINT16);
    const VkShaderStageFlags pushed = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // Begin resets the command buffer, so no binding survives from the last frame and the first
    // draw must bind.
    VkPipeline bound = VK_NULL_HANDLE;
    for (std::uint32_t draw = 0; draw < draws; ++draw) {
        // Draws 0 to 15 take pipeline 0, 16 to 31 pipeline 1, then pipeline 0 again. Rectangles
        // also repeat every 16 draws, so draw 17 blends with alpha 0.5 over what draw 1 left.
        const VkPipeline pipeline = o.pipelines[(draw / DrawFrames::kDrawsPerPipeline) % 2];
        if (pipeline != bound) {
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            bound = pipeline;
        }
        const vk::DescriptorBufferInfo buffer{
            .buffer = o.vertices,
            .offset = (draw % DrawFrames::kRects) * kVertexStride,
            .range = kVertexStride};
        // No dstSet is named: a pushed write goes to the set number passed in the call, here 0.
        const vk::WriteDescriptorSet write{.dstBinding = 0,
                                           .descriptorCount = 1,
                                           .descriptorType = vk::DescriptorType::eStorageBuffer,
                                           .pBufferInfo = &buffer};
        o.push_descriptors(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 0, 1,
                           Native(write));
        const DrawConstants constants{.colour = DrawFrames::Colour(draw), .rest = {}};
        // The flags must name both stages of the layout's range. The whole block is pushed, its
        // unused part as zeros.
        vkCmdPushConstants(commands, o.layout, pushed, 0, sizeof(constants), &constants);
        vkCmdDrawIndexed(commands, 6, 1, 0, 0, 0);
    }
    vkCmdEndRendering(commands);
    o.device.SubmitAndWait();
}

std::uint32_t DrawRenderer::ValidationMessages() const {
    return objects->device.messages;
}

} // namespace PlainVulkan
