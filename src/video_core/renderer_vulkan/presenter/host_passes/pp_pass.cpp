/*
 * Draws the input picture over a whole frame image with a single triangle and a fragment shader
 * that takes its settings as push constants. Create builds the sampler, layouts and pipeline once
 * for a given color format, and Render then records the draw for any frame size. Render expects
 * the input in the shader read-only layout and the frame image in the color attachment layout, and
 * it leaves the frame image in the general layout for later fragment shader reads.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/pp_pass.h"

#include <array>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "pp_pass_shaders/fs_tri_vert.h"
#include "pp_pass_shaders/post_process_frag.h"
#include "video_core/renderer_vulkan/presenter/vk_frame.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan::HostPasses {

// Without a device Create never ran and there is nothing to release. Otherwise the GPU must be
// done with these objects, as Vulkan does not allow destroying them while commands that use them
// are pending.
PostProcessingPass::~PostProcessingPass() {
    if (!device) {
        return;
    }
    if (sampler) {
        device.destroySampler(sampler);
    }
    if (desc_set_layout) {
        device.destroyDescriptorSetLayout(desc_set_layout);
    }
    if (pipeline_layout) {
        device.destroyPipelineLayout(pipeline_layout);
    }
    if (pipeline) {
        device.destroyPipeline(pipeline);
    }
}

// The color format becomes part of the pipeline, so frames given to Render need views of this same
// format. The handles are overwritten without being destroyed, so this expects a pass that has
// none yet.
void PostProcessingPass::Create(vk::Device device_, vk::Format surface_format) {
    device = device_;
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    // Push descriptors let Render name a different input view each time without a descriptor pool
    // or sets.
    desc_set_layout = Check<"create pp descriptor set layout">(
        device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = 1,
            .pBindings = &binding,
        }));

    const vk::ShaderModule vertex = CompileSPV(Shaders::kFsTriVert, device);
    ASSERT(vertex);
    SetObjectName(device, vertex, "fs_tri.vert");
    const vk::ShaderModule fragment = CompileSPV(Shaders::kPostProcessFrag, device);
    ASSERT(fragment);
    SetObjectName(device, fragment, "post_process.frag");

    // Render pushes Settings as raw bytes, so its memory layout has to match the push-constant
    // block of the fragment shader. A change to one needs the same change in the other.
    const vk::PushConstantRange push_range{.stageFlags = vk::ShaderStageFlagBits::eFragment,
                                           .offset = 0,
                                           .size = sizeof(Settings)};
    pipeline_layout = Check<"create pp pipeline layout">(
        device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
            .setLayoutCount = 1,
            .pSetLayouts = &desc_set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &push_range,
        }));

    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex, .module = vertex, .pName = "main"},
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eFragment, .module = fragment, .pName = "main"},
    };
    // Chained into the pipeline in place of a render pass object, because Render uses dynamic
    // rendering.
    const vk::PipelineRenderingCreateInfo rendering_ci{
        .viewMask = 0,
        .colorAttachmentCount = 1,
        .pColorAttachmentFormats = &surface_format,
    };
    // Left empty because no vertex buffer is bound; the vertex shader has to produce the positions
    // on its own.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList, .primitiveRestartEnable = VK_FALSE};
    // The 1x1 viewport and scissor only fill the structure. Both are dynamic state, so Vulkan
    // ignores these values and uses what Render sets.
    const vk::Viewport viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    const vk::Rect2D scissor{{0, 0}, {1, 1}};
    const vk::PipelineViewportStateCreateInfo viewport_state{
        .viewportCount = 1, .pViewports = &viewport, .scissorCount = 1, .pScissors = &scissor};
    // Back faces are culled and clockwise is the front, so a vertex shader that winds its triangle
    // the other way would draw nothing.
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .depthClampEnable = VK_FALSE,
        .rasterizerDiscardEnable = VK_FALSE,
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eBack,
        .frontFace = vk::FrontFace::eClockwise,
        .depthBiasEnable = VK_FALSE,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1, .sampleShadingEnable = VK_FALSE};
    // Blending is off and all four channels are written, so the result replaces the frame's
    // pixels, alpha included.
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = VK_FALSE,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        .logicOpEnable = VK_FALSE,
        .logicOp = vk::LogicOp::eCopy,
        .attachmentCount = 1,
        .pAttachments = &blend_attachment,
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };
    // Keeps the frame size out of the pipeline, so a resize does not call for a new one.
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data()};
    const vk::GraphicsPipelineCreateInfo pipeline_ci{
        .pNext = &rendering_ci,
        .stageCount = static_cast<u32>(stages.size()),
        .pStages = stages.data(),
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pViewportState = &viewport_state,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pDepthStencilState = nullptr,
        .pColorBlendState = &color_blend,
        .pDynamicState = &dynamic,
        .layout = pipeline_layout,
    };
    pipeline = Check<"create post process pipeline">(device.createGraphicsPipeline({}, pipeline_ci));
    device.destroyShaderModule(vertex);
    device.destroyShaderModule(fragment);

    // Clamping U and V stops filtering at the border from pulling in pixels of the opposite edge.
    // Both LOD limits are 0, so only the base level is read.
    sampler = Check<"create pp sampler">(device.createSampler(vk::SamplerCreateInfo{
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eRepeat,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .compareEnable = VK_FALSE,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .borderColor = vk::BorderColor::eFloatTransparentBlack,
        .unnormalizedCoordinates = VK_FALSE,
    }));
}

// The unnamed extent is not used: the drawn area comes from the frame alone, and the input is
// stretched or shrunk to it by the sampler.
void PostProcessingPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D,
                                Frame& frame, Settings settings) {
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(
            vk::DebugUtilsLabelEXT{.pLabelName = "Host/Post processing"});
    }
    const vk::Extent2D extent{frame.width, frame.height};
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    // Must be set in each recording, as the pipeline leaves both viewport and scissor dynamic.
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<float>(extent.width),
                                       static_cast<float>(extent.height), 0.0f, 1.0f});
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, extent});

    // This is the layout in which FsrPass leaves its output. An input that FsrPass passed through
    // has to be in it already.
    const vk::DescriptorImageInfo image_info{.sampler = sampler,
                                             .imageView = input,
                                             .imageLayout =
                                                 vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::WriteDescriptorSet write{.dstBinding = 0,
                                       .descriptorCount = 1,
                                       .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                                       .pImageInfo = &image_info};
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline_layout, 0, write);
    cmdbuf.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(Settings),
                         &settings);

    // Clearing means the frame's old pixels are never loaded, and any pixel the triangle missed
    // would be transparent black.
    const vk::RenderingAttachmentInfo attachment{
        .imageView = frame.image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = vk::ClearValue{vk::ClearColorValue{std::array{0.0f, 0.0f, 0.0f, 0.0f}}},
    };
    cmdbuf.beginRendering(vk::RenderingInfo{
        .renderArea = vk::Rect2D{{0, 0}, extent},
        .layerCount = 1,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    // Three vertices and one instance: one triangle large enough to cover the frame leaves no
    // diagonal seam, as two would.
    cmdbuf.draw(3, 1, 0, 0);
    cmdbuf.endRendering();

    // Recorded after endRendering because an attachment cannot change layout inside dynamic
    // rendering. Fragment shaders that read the frame later wait for the color writes; a reader in
    // another stage would need its own barrier.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eFragmentShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
        .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .newLayout = vk::ImageLayout::eGeneral,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = frame.image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmdbuf.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
}

} // namespace Vulkan::HostPasses
