/*
 * Renders a two-quad scene, one textured and one flat, into an off-screen colour image with a
 * depth buffer, and copies chosen pixels back to the host. The constructor creates the images,
 * sampler and host buffer first, because the texture upload and the descriptor set both use them.
 * DrawFrame and ReadPixels share the device's one command buffer, and each waits for its work to
 * finish. The colour image's layout links them: DrawFrame leaves it as a colour attachment,
 * ReadPixels expects that and restores it, so a frame must be drawn before pixels are read.
 */
#include "host/plain_vulkan_scene.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "demo_scene.h"
#include "host/plain_vulkan_device.h"

namespace PlainVulkan {

namespace {

namespace Scene = Host::DemoScene;

// Being sRGB, the format decodes texels to linear when sampled and encodes colours when written.
// Shader outputs and the clear colour are thus linear values, while ReadPixels copies the encoded
// bytes.
constexpr VkFormat kColorFormat = VK_FORMAT_R8G8B8A8_SRGB;
constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;

// What each draw pushes: its rectangle in NDC (x, y, width, height), its
// flat colour and its depth.
struct Quad {
    float rect[4];
    float color[4];
    // Lies at byte 32, after two vec4, as in the GLSL blocks. The struct is 36 bytes, which is
    // also the size of the push-constant range, so a change here must be made in the shaders too.
    float depth;
};

// Needs no vertex buffer: the two low bits of the vertex index are the corner. Indices 0 to 3 give
// (0,0), (1,0), (0,1) and (1,1), the order a triangle strip needs for a rectangle. The same corner
// serves as texture coordinate, so the texture spans the whole quad.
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

// Takes its colour from the texture alone and ignores the pushed colour.
constexpr const char* kTexturedGlsl = R"(#version 450
layout(binding = 0) uniform sampler2D tex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() {
    color = texture(tex, uv);
}
)";

// A rectangle of the scene in NDC.
Quad QuadOver(const Scene::Rect& rect, const Scene::Color& color, float depth) {
    // Positions are scaled to the range 0 to 2 and shifted by -1; sizes are only scaled. A
    // rectangle over the whole target becomes (-1, -1, 2, 2), and one starting at a quarter of the
    // width gets x = 2 * 0.25 - 1 = -0.5. Y needs no flip, since Vulkan's NDC has -1 at the top.
    constexpr float kWidth = Scene::kWidth;
    constexpr float kHeight = Scene::kHeight;
    return {{2.0f * rect.x / kWidth - 1.0f, 2.0f * rect.y / kHeight - 1.0f,
             2.0f * rect.width / kWidth, 2.0f * rect.height / kHeight},
            {color[0], color[1], color[2], color[3]},
            depth};
}

} // namespace

// The scene's Vulkan objects; the destructor releases them before the device goes.
struct SceneRenderer::Objects {
    explicit Objects(bool validation) : device{validation} {}

    // Outlives the destructor's body, which still needs the VkDevice, because members are
    // destroyed after it.
    Device device;
    VkImage color = VK_NULL_HANDLE;
    VkImageView color_view = VK_NULL_HANDLE;
    VkImage depth = VK_NULL_HANDLE;
    VkImageView depth_view = VK_NULL_HANDLE;
    VkImage texture = VK_NULL_HANDLE;
    VkImageView texture_view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    VkBuffer host_buffer = VK_NULL_HANDLE;
    // The mapped address of host_buffer, written by UploadTexture and read by ReadPixels.
    void* host_data = nullptr;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline flat = VK_NULL_HANDLE;
    VkPipeline textured = VK_NULL_HANDLE;

    // Waits first, since nothing may be destroyed while the GPU uses it. Handles still null are
    // ignored, so an instance whose creation threw halfway is released too. The set goes with its
    // pool, and host_buffer is left to the device.
    ~Objects() {
        const VkDevice d = device.device;
        vkDeviceWaitIdle(d);
        vkDestroyPipeline(d, textured, nullptr);
        vkDestroyPipeline(d, flat, nullptr);
        vkDestroyPipelineLayout(d, layout, nullptr);
        vkDestroyDescriptorPool(d, pool, nullptr);
        vkDestroyDescriptorSetLayout(d, set_layout, nullptr);
        vkDestroySampler(d, sampler, nullptr);
        vkDestroyImageView(d, texture_view, nullptr);
        vkDestroyImage(d, texture, nullptr);
        vkDestroyImageView(d, depth_view, nullptr);
        vkDestroyImage(d, depth, nullptr);
        vkDestroyImageView(d, color_view, nullptr);
        vkDestroyImage(d, color, nullptr);
    }

    void CreateTargetsAndTexture();
    void CreatePipelines();
    void UploadTexture();
};

void SceneRenderer::Objects::CreateTargetsAndTexture() {
    // TRANSFER_SRC lets ReadPixels copy from the target. The depth image below is not read back
    // and has no such usage.
    color = device.CreateImage(kColorFormat, Scene::kWidth, Scene::kHeight,
                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    color_view = device.CreateView(color, kColorFormat, VK_IMAGE_ASPECT_COLOR_BIT);
    depth = device.CreateImage(kDepthFormat, Scene::kWidth, Scene::kHeight,
                               VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    depth_view = device.CreateView(depth, kDepthFormat, VK_IMAGE_ASPECT_DEPTH_BIT);
    texture = device.CreateImage(kColorFormat, Scene::kTextureSize, Scene::kTextureSize,
                                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    texture_view = device.CreateView(texture, kColorFormat, VK_IMAGE_ASPECT_COLOR_BIT);
    // Each texel covers a block of pixels, as the demo samples it.
    using Address = vk::SamplerAddressMode;
    // Nearest filtering returns texels unmixed, and a maxLod of zero holds sampling to the base
    // level.
    const vk::SamplerCreateInfo sampler_info{.magFilter = vk::Filter::eNearest,
                                             .minFilter = vk::Filter::eNearest,
                                             .addressModeU = Address::eClampToEdge,
                                             .addressModeV = Address::eClampToEdge,
                                             .addressModeW = Address::eClampToEdge,
                                             .maxLod = 0.0f};
    Check(vkCreateSampler(device.device, Native(sampler_info), nullptr, &sampler),
          "vkCreateSampler");
    // Host memory for the texture's upload and the read-back of pixels.
    host_buffer = device.CreateHostBuffer(Scene::kTextureSize * Scene::kTextureSize * 4,
                                          VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                              VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                          host_data);
}

// Fills the host buffer row by row, then copies it to the texture and leaves that in the layout
// the descriptor set names. It waits for the copy, so the host buffer is free for ReadPixels
// afterwards.
void SceneRenderer::Objects::UploadTexture() {
    auto* texels = static_cast<std::uint8_t*>(host_data);
    for (std::uint32_t y = 0; y < Scene::kTextureSize; ++y) {
        for (std::uint32_t x = 0; x < Scene::kTextureSize; ++x) {
            const auto texel = Scene::Texel(x, y);
            // Rows follow each other without padding, which is what the copy's zero
            // bufferRowLength means. Texel (1, 2) lands at byte (2 * kTextureSize + 1) * 4.
            std::memcpy(texels + (y * Scene::kTextureSize + x) * 4, texel.data(), 4);
        }
    }
    device.Begin();
    const VkCommandBuffer commands = device.commands;
    // The source stage is NONE because no earlier GPU work touches the texture. The host's writes
    // to the buffer need no barrier either: submission makes earlier host writes visible to the
    // device.
    Transition(commands, texture, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE,
               VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const vk::BufferImageCopy copy{
        .imageSubresource = {.aspectMask = vk::ImageAspectFlagBits::eColor, .layerCount = 1},
        .imageExtent = {Scene::kTextureSize, Scene::kTextureSize, 1}};
    vkCmdCopyBufferToImage(commands, host_buffer, texture, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                           Native(copy));
    // Makes the copied texels visible to sampling in the fragment shader, also for the frames
    // submitted later.
    Transition(commands, texture, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
               VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    device.SubmitAndWait();
}

void SceneRenderer::Objects::CreatePipelines() {
    const VkDevice d = device.device;
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment};
    const vk::DescriptorSetLayoutCreateInfo set_info{.bindingCount = 1, .pBindings = &binding};
    Check(vkCreateDescriptorSetLayout(d, Native(set_info), nullptr, &set_layout),
          "vkCreateDescriptorSetLayout");
    const vk::DescriptorPoolSize size{.type = vk::DescriptorType::eCombinedImageSampler,
                                      .descriptorCount = 1};
    // Room for the single set, which is written once below and then only bound.
    const vk::DescriptorPoolCreateInfo pool_info{
        .maxSets = 1, .poolSizeCount = 1, .pPoolSizes = &size};
    Check(vkCreateDescriptorPool(d, Native(pool_info), nullptr, &pool), "vkCreateDescriptorPool");
    const vk::DescriptorSetLayout layouts[] = {set_layout};
    const vk::DescriptorSetAllocateInfo allocate{
        .descriptorPool = pool, .descriptorSetCount = 1, .pSetLayouts = layouts};
    Check(vkAllocateDescriptorSets(d, Native(allocate), &set), "vkAllocateDescriptorSets");
    // The layout must be the one UploadTexture leaves the texture in. Sampler and view already
    // exist, since CreateTargetsAndTexture has run.
    const vk::DescriptorImageInfo image{.sampler = sampler,
                                        .imageView = texture_view,
                                        .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{.dstSet = set,
                                       .descriptorCount = 1,
                                       .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                                       .pImageInfo = &image};
    vkUpdateDescriptorSets(d, 1, Native(write), 0, nullptr);

    // Both stages share one range: the vertex shader reads rectangle and depth, the flat fragment
    // shader the colour.
    const vk::PushConstantRange range{
        .stageFlags = vk::ShaderStageFlagBits::eVertex | vk::ShaderStageFlagBits::eFragment,
        .size = sizeof(Quad)};
    const vk::PipelineLayoutCreateInfo layout_info{.setLayoutCount = 1,
                                                   .pSetLayouts = layouts,
                                                   .pushConstantRangeCount = 1,
                                                   .pPushConstantRanges = &range};
    Check(vkCreatePipelineLayout(d, Native(layout_info), nullptr, &layout),
          "vkCreatePipelineLayout");

    // The topology stays at PipelineShape's default, the triangle strip that the vertex shader's
    // corner order expects. Both pipelines use one layout, so the flat one accepts the texture's
    // set without reading it.
    PipelineShape shape{.vertex = device.CreateShader(EShLangVertex, kVertexGlsl),
                        .layout = layout,
                        .width = Scene::kWidth,
                        .height = Scene::kHeight,
                        .color_format = kColorFormat,
                        .depth_format = kDepthFormat};
    const VkShaderModule flat_fragment = device.CreateShader(EShLangFragment, kFlatGlsl);
    const VkShaderModule textured_fragment = device.CreateShader(EShLangFragment, kTexturedGlsl);
    shape.fragment = flat_fragment;
    flat = device.CreatePipeline(shape);
    shape.fragment = textured_fragment;
    textured = device.CreatePipeline(shape);
    // The finished pipelines no longer need their shader modules.
    for (const VkShaderModule module : {shape.vertex, flat_fragment, textured_fragment}) {
        vkDestroyShaderModule(d, module, nullptr);
    }
}

SceneRenderer::SceneRenderer(bool validation) {
    // Has to come before CreatePipelines, whose shaders are compiled with glslang.
    glslang::InitializeProcess();
    objects = std::make_unique<Objects>(validation);
    objects->CreateTargetsAndTexture();
    objects->UploadTexture();
    objects->CreatePipelines();
}

SceneRenderer::~SceneRenderer() {
    // Done by hand so that the Vulkan objects go before glslang is finalised; the member itself
    // would be destroyed only after this body.
    objects.reset();
    glslang::FinalizeProcess();
}

void SceneRenderer::DrawFrame(std::uint32_t frame) {
    Objects& o = *objects;
    o.device.Begin();
    const VkCommandBuffer commands = o.device.commands;
    // The whole target is drawn anew: nothing of the last frame is kept.
    Transition(commands, o.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // The old depth is discarded as well. Early and late fragment tests are both named because
    // depth may be read and written in either stage.
    Transition(
        commands, o.depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
        VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
        VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
        VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT |
            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    const Scene::Color& background = Scene::kBackground;
    const vk::RenderingAttachmentInfo color_attachment{
        .imageView = o.color_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = {.color = {.float32 = std::array<float, 4>{background[0], background[1],
                                                                 background[2], background[3]}}}};
    // Cleared to 1.0, the far end of Vulkan's depth range. The contents are not stored, because
    // the next frame starts by clearing them again.
    const vk::RenderingAttachmentInfo depth_attachment{
        .imageView = o.depth_view,
        .imageLayout = vk::ImageLayout::eDepthAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eDontCare,
        .clearValue = {.depthStencil = {.depth = 1.0f}}};
    const vk::RenderingInfo rendering{.renderArea = {.extent = {Scene::kWidth, Scene::kHeight}},
                                      .layerCount = 1,
                                      .colorAttachmentCount = 1,
                                      .pColorAttachments = &color_attachment,
                                      .pDepthAttachment = &depth_attachment};
    vkCmdBeginRendering(commands, Native(rendering));
    const VkShaderStageFlags pushed = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // The frame number affects nothing but this rectangle. The colour is left at zero, as the
    // textured shader does not read it.
    const Quad quad = QuadOver(Scene::TexturedQuad(frame), {}, Scene::kQuadDepth);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.textured);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 0, 1, &o.set, 0,
                            nullptr);
    // Stages and size cover the layout's whole range; Vulkan requires every stage of an
    // overlapping range to be named.
    vkCmdPushConstants(commands, o.layout, pushed, 0, sizeof(quad), &quad);
    // Four vertices make one strip quad, with the vertex indices themselves as input.
    vkCmdDraw(commands, 4, 1, 0, 0);
    const Quad panel = QuadOver(Scene::kPanel, Scene::kPanelColor, Scene::kPanelDepth);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, o.flat);
    // Replaces the textured quad's constants. The earlier draw keeps its own values, since push
    // constants are captured in command order.
    vkCmdPushConstants(commands, o.layout, pushed, 0, sizeof(panel), &panel);
    vkCmdDraw(commands, 4, 1, 0, 0);
    vkCmdEndRendering(commands);
    o.device.SubmitAndWait();
}

std::vector<std::array<std::uint8_t, 4>>
SceneRenderer::ReadPixels(const std::vector<Point>& points) {
    Objects& o = *objects;
    // Checked before any recording. An empty list would leave copies.front() without an element
    // and the copy without a region; a longer list than this would run past the host buffer at
    // four bytes a pixel.
    if (points.empty() || points.size() > Scene::kTextureSize * Scene::kTextureSize) {
        throw std::runtime_error("no pixels, or more than the host buffer holds, asked for");
    }
    o.device.Begin();
    const VkCommandBuffer commands = o.device.commands;
    // Waits for the last frame's colour writes before the copy reads them. The old layout is the
    // one DrawFrame leaves.
    Transition(commands, o.color, VK_IMAGE_ASPECT_COLOR_BIT,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_TRANSFER_READ_BIT);
    std::vector<vk::BufferImageCopy> copies;
    for (const Point& point : points) {
        // A throw here leaves the commands unsubmitted, so the image is still in its attachment
        // layout, and the next Begin resets the command buffer.
        if (point[0] >= Scene::kWidth || point[1] >= Scene::kHeight) {
            throw std::runtime_error("a pixel outside the target");
        }
        // One region of a single pixel for each point. The offset is taken before the element is
        // added, so the fourth point goes to byte 12. Results therefore keep the order of the
        // points, and a repeated point gets a slot of its own.
        copies.push_back(
            {.bufferOffset = copies.size() * 4,
             .imageSubresource = {.aspectMask = vk::ImageAspectFlagBits::eColor, .layerCount = 1},
             .imageOffset = {static_cast<std::int32_t>(point[0]),
                             static_cast<std::int32_t>(point[1]), 0},
             .imageExtent = {1, 1, 1}});
    }
    vkCmdCopyImageToBuffer(commands, o.color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, o.host_buffer,
                           static_cast<std::uint32_t>(copies.size()), Native(copies.front()));
    // Back to what the last frame left, so that the next frame's transition holds.
    Transition(commands, o.color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
               VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
               VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // Waiting on the fence alone does not make the copy's writes visible to the host; this barrier
    // does. The memory is coherent, so no invalidation of the mapping is needed.
    const vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                                     .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                     .dstAccessMask = vk::AccessFlagBits2::eHostRead};
    const vk::DependencyInfo dependency{.memoryBarrierCount = 1, .pMemoryBarriers = &to_host};
    vkCmdPipelineBarrier2(commands, Native(dependency));
    o.device.SubmitAndWait();
    std::vector<std::array<std::uint8_t, 4>> pixels(points.size());
    // Read only after SubmitAndWait, when the copy is complete. Each element is four bytes in R,
    // G, B, A order, matching the regions' spacing.
    std::memcpy(pixels.data(), o.host_data, pixels.size() * 4);
    return pixels;
}

// The count also covers messages from creating the objects, since it belongs to the device and is
// not reset between frames.
std::uint32_t SceneRenderer::ValidationMessages() const {
    return objects->device.messages;
}

} // namespace PlainVulkan
