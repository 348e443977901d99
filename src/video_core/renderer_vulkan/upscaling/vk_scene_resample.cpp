// The resampling draw that moves depth (and stencil) between a scene target
// and its proxy where a blit cannot: a full-screen triangle whose fragments
// fetch the nearest source texel and write it as their depth, and their
// stencil reference where the device exports it. Without the export, or in
// bits mode, a first draw writes depth and eight more draws put one stencil
// bit each in place.

#include <array>

#include "video_core/renderer_vulkan/upscaling/vk_scene_targets_impl.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include "blit_helper_shaders/fs_tri_vert.h"
#include "scene_resample_shaders/scene_depth_resample_frag.h"
#include "scene_resample_shaders/scene_depth_stencil_bits_frag.h"
#include "scene_resample_shaders/scene_depth_stencil_resample_frag.h"

namespace Vulkan {

namespace {

// The bits-mode passes: depth alone first, then one stencil bit each.
constexpr std::array<u32, 9> kStencilPasses{0, 1, 2, 4, 8, 16, 32, 64, 128};

// Wraps the raw module in a unique handle, whose deleter needs the device and the dynamic
// dispatcher to destroy it.
vk::UniqueShaderModule Compile(std::span<const u32> code, vk::Device device) {
    return vk::UniqueShaderModule{
        CompileSPV(code, device),
        vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>{device, nullptr,
                                                                 VULKAN_HPP_DEFAULT_DISPATCHER}};
}

} // namespace

// Must run before the first Resample, which relies on these modules and the pipeline layout.
void SceneTargetsImpl::CreateResampleResources() {
    const vk::Device device = instance.GetDevice();
    fs_tri_vert = Compile(VideoCore::Shaders::kFsTriVert, device);
    depth_resample_frag = Compile(Shaders::kSceneDepthResampleFrag, device);
    if (instance.IsShaderStencilExportSupported() && !stencil_bits_option) {
        depth_stencil_resample_frag = Compile(Shaders::kSceneDepthStencilResampleFrag, device);
    }
    // Exactly one of the two stencil shaders is compiled. The export shader needs device support,
    // so the bits shader takes over when that is missing or when the option asks for it.
    if (!depth_stencil_resample_frag) {
        depth_stencil_bits_frag = Compile(Shaders::kSceneDepthStencilBitsFrag, device);
    }

    // Binding 0 takes the depth view and binding 1 the stencil view. They are sampled images
    // without a sampler, as the fragments fetch texels directly. The binding numbers must agree
    // with the writes in Resample.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{
            .binding = 0,
            .descriptorType = vk::DescriptorType::eSampledImage,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eFragment,
        },
        vk::DescriptorSetLayoutBinding{
            .binding = 1,
            .descriptorType = vk::DescriptorType::eSampledImage,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eFragment,
        },
    };
    // Push descriptors let Resample put the views straight into the command buffer, so there is no
    // pool to manage and no set to keep alive.
    set_layout = Check(device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    }));
    const vk::DescriptorSetLayout layout = *set_layout;
    // Holds the stencil bit of the current pass. Only bits mode pushes it.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
        .offset = 0,
        .size = sizeof(u32),
    };
    pipeline_layout = Check(device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    }));
}

// Finds or builds the pipeline for a format, with or without stencil. The bits mode is not part of
// the key, so it must not change once pipelines have been stored. A linear search does while the
// list stays short.
vk::Pipeline SceneTargetsImpl::ResamplePipeline(vk::Format format, bool stencil) {
    for (const auto& [key, pipeline] : pipelines) {
        if (key.first == format && key.second == stencil) {
            return *pipeline;
        }
    }
    const bool bits = stencil && StencilBitsMode();
    vk::ShaderModule fragment = *depth_resample_frag;
    if (stencil) {
        fragment = bits ? *depth_stencil_bits_frag : *depth_stencil_resample_frag;
    }
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex,
            .module = *fs_tri_vert,
            .pName = "main",
        },
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eFragment,
            .module = fragment,
            .pName = "main",
        },
    };
    // Left empty because the draws bind no vertex buffers.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList,
    };
    // The counts stay 0, as Vulkan demands when viewports and scissors are set dynamically along
    // with their count.
    const vk::PipelineViewportStateCreateInfo viewport{};
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1,
    };
    // Replace on every outcome writes the reference wherever a fragment arrives. With stencil
    // export the shader supplies that reference in place of the 0 here; in bits mode the dynamic
    // reference and write mask take over.
    const vk::StencilOpState stencil_op{
        .failOp = vk::StencilOp::eReplace,
        .passOp = vk::StencilOp::eReplace,
        .depthFailOp = vk::StencilOp::eReplace,
        .compareOp = vk::CompareOp::eAlways,
        .compareMask = 0xFF,
        .writeMask = 0xFF,
        .reference = 0,
    };
    // The depth test has to be on although it always passes, because Vulkan writes no depth with
    // the test disabled.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = true,
        .depthWriteEnable = true,
        .depthCompareOp = vk::CompareOp::eAlways,
        .stencilTestEnable = stencil,
        .front = stencil_op,
        .back = stencil_op,
    };
    const vk::PipelineColorBlendStateCreateInfo color_blend{};
    // The order matters: only the first two states are used outside bits mode, and all four within
    // it. The two stencil states must therefore stay last.
    std::array dynamic_states{vk::DynamicState::eViewportWithCount,
                              vk::DynamicState::eScissorWithCount,
                              vk::DynamicState::eStencilWriteMask,
                              vk::DynamicState::eStencilReference};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = bits ? 4u : 2u,
        .pDynamicStates = dynamic_states.data(),
    };
    // The pipeline is for dynamic rendering, so these formats must match the attachments that
    // Resample begins with. Without stencil the format is undefined, just as no stencil attachment
    // is given there.
    const vk::PipelineRenderingCreateInfo rendering{
        .depthAttachmentFormat = format,
        .stencilAttachmentFormat = stencil ? format : vk::Format::eUndefined,
    };
    const vk::GraphicsPipelineCreateInfo create_info{
        .pNext = &rendering,
        .stageCount = static_cast<u32>(stages.size()),
        .pStages = stages.data(),
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pDepthStencilState = &depth_stencil,
        .pColorBlendState = &color_blend,
        .pDynamicState = &dynamic,
        .layout = *pipeline_layout,
    };
    vk::UniquePipeline pipeline =
        Check(instance.GetDevice().createGraphicsPipelineUnique({}, create_info));
    // The list owns the pipeline and the caller gets the plain handle, which remains good if the
    // list grows.
    return *pipelines.emplace_back(std::pair{format, stencil}, std::move(pipeline)).second;
}

// Draws source over the whole extent of destination. No layout is changed here: source must
// already be shader read-only and destination a depth-stencil attachment. Rendering must also be
// closed beforehand, since the recorded commands begin their own.
void SceneTargetsImpl::Resample(vk::Image source, vk::Image destination,
                                const VideoCore::Image& image, vk::Extent2D extent) {
    const bool stencil = static_cast<bool>(image.aspect_mask & vk::ImageAspectFlagBits::eStencil);
    const bool bits = stencil && StencilBitsMode();
    // Source and destination views both take this format, so both images must be compatible with
    // it.
    const vk::Format format = image.backing->image.image_ci.format;
    const vk::Device device = instance.GetDevice();
    const auto make_view = [&](vk::Image target, vk::ImageAspectFlags aspect,
                               vk::ImageUsageFlags usage) {
        // Narrows each view to the one usage it needs. Otherwise a view takes on all usages of its
        // image.
        const vk::ImageViewUsageCreateInfo usage_info{.usage = usage};
        return Check(device.createImageViewUnique({
            .pNext = &usage_info,
            .image = target,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {aspect, 0, 1, 0, 1},
        }));
    };
    vk::UniqueImageView source_depth =
        make_view(source, vk::ImageAspectFlagBits::eDepth, vk::ImageUsageFlagBits::eSampled);
    // A sampled view may cover depth or stencil but not both, so stencil gets its own view. It
    // stays null for depth-only images.
    vk::UniqueImageView source_stencil;
    if (stencil) {
        source_stencil =
            make_view(source, vk::ImageAspectFlagBits::eStencil, vk::ImageUsageFlagBits::eSampled);
    }
    vk::UniqueImageView target = make_view(destination, image.aspect_mask,
                                           vk::ImageUsageFlagBits::eDepthStencilAttachment);
    const vk::Pipeline pipeline = ResamplePipeline(format, stencil);

    // Plain handles are captured, because the unique ones move into the deferred operation below.
    scheduler.Record([target = *target, bits, extent, stencil, depth_view = *source_depth,
                      stencil_view = source_stencil ? *source_stencil : vk::ImageView{},
                      layout = *pipeline_layout, pipeline](vk::CommandBuffer cmdbuf) {
        // The old depth need not be loaded: the triangle covers the full area and the compare
        // always passes.
        const vk::RenderingAttachmentInfo depth_attachment{
            .imageView = target,
            .imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eDontCare,
            .storeOp = vk::AttachmentStoreOp::eStore,
        };
        // Bits mode can only set bits, so stencil has to start at 0; a bit left from before would
        // stay. With export the whole value is replaced and no clear is needed.
        const vk::RenderingAttachmentInfo stencil_attachment{
            .imageView = target,
            .imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
            .loadOp = bits ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eDontCare,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.depthStencil = {0.0f, 0}},
        };
        cmdbuf.beginRendering(vk::RenderingInfo{
            .renderArea = {{0, 0}, extent},
            .layerCount = 1,
            .pDepthAttachment = &depth_attachment,
            .pStencilAttachment = stencil ? &stencil_attachment : nullptr,
        });
        const std::array image_infos{
            vk::DescriptorImageInfo{.imageView = depth_view,
                                    .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal},
            vk::DescriptorImageInfo{.imageView = stencil_view,
                                    .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal},
        };
        const std::array writes{
            vk::WriteDescriptorSet{
                .dstBinding = 0,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eSampledImage,
                .pImageInfo = &image_infos[0],
            },
            vk::WriteDescriptorSet{
                .dstBinding = 1,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eSampledImage,
                .pImageInfo = &image_infos[1],
            },
        };
        // Without stencil the second write holds a null view, so only the first is pushed.
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0,
                                    stencil ? 2u : 1u, writes.data());
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        const vk::Viewport viewport{
            .width = static_cast<float>(extent.width),
            .height = static_cast<float>(extent.height),
            .minDepth = 0.0f,
            .maxDepth = 1.0f,
        };
        cmdbuf.setViewportWithCount(viewport);
        cmdbuf.setScissorWithCount(vk::Rect2D{{0, 0}, extent});
        if (!bits) {
            cmdbuf.draw(3, 1, 0, 0);
        } else {
            // Reference and write mask are the same bit, so a pass touches that bit alone and can
            // only set it. A texel with stencil 5 gets bit 1 and bit 4 from their passes: 0 + 1 +
            // 4 = 5. The leading 0 masks off all stencil writes and leaves depth alone. Depth
            // writes stay on in all nine draws, so the later ones must produce the same depth.
            for (const u32 bit : kStencilPasses) {
                // Constant, mask and reference must all be set before the draw, since each pass
                // needs its own values.
                cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eFragment, 0,
                                     sizeof(bit), &bit);
                cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmdbuf.draw(3, 1, 0, 0);
            }
        }
        cmdbuf.endRendering();
    });
    // The views live until the GPU is past this work.
    scheduler.DeferOperation([source_depth = std::move(source_depth),
                              source_stencil = std::move(source_stencil),
                              target = std::move(target)]() mutable {
        source_depth.reset();
        source_stencil.reset();
        target.reset();
    });
    // The commands above set viewport, scissor and stencil state without the scheduler's tracker
    // knowing. Invalidating it makes later draws set their state again instead of relying on stale
    // values.
    scheduler.GetDynamicState().Invalidate();
}

} // namespace Vulkan
