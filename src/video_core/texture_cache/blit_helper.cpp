/*
 * Copies images by drawing: a colour image into a multisampled depth image, or one colour image
 * into another whose sample count may differ. Each copy checks the sample counts, makes views,
 * begins rendering on the target, looks up a pipeline and passes them to Draw, which records the
 * draw, ends the rendering and keeps the views alive. Shader modules and the one pipeline layout
 * are made at construction; pipelines are built at first use and kept by key, so the first copy of
 * a new kind also pays for a pipeline creation.
 */
#include "video_core/texture_cache/blit_helper.h"

#include <algorithm>
#include <array>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "blit_helper_shaders/color_to_ms_depth_frag.h"
#include "blit_helper_shaders/fs_tri_vert.h"
#include "blit_helper_shaders/ms_image_blit_frag.h"
#include "blit_helper_shaders/ms_image_blit_msaa_frag.h"

namespace VideoCore {

namespace {

// A colour texel has four channels to hand out to samples.
constexpr u32 kMaxDepthSamplesFromColor = 4;

} // namespace

// Turns a plain count into the Vulkan flag of the same value. Counts outside the listed powers of
// two, such as 0, 3 or 32, end in the unreachable branch, so callers must pass a count from this
// list.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples) {
    switch (num_samples) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", num_samples);
    }
}

// Both steps must be done before the first copy, since CreatePipeline reads the modules and the
// layout. No pipeline is built here, because the sample count and format are known only at a copy.
BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    CreateShaders();
    CreatePipelineLayouts();
}

// The shader modules are plain handles that nothing else releases, so they are destroyed by hand.
// Vulkan lets a module go while pipelines made from it still exist, so it does no harm that the
// pipelines are released afterwards.
BlitHelper::~BlitHelper() {
    const vk::Device device = instance.GetDevice();
    for (const vk::ShaderModule module :
         {fs_tri_vert, color_to_ms_depth_frag, ms_image_blit_msaa_frag, ms_image_blit_frag}) {
        device.destroyShaderModule(module);
    }
    // The pipelines, then the layouts, go with the members, in reverse order.
}

void BlitHelper::CreateShaders() {
    const vk::Device device = instance.GetDevice();
    fs_tri_vert = Vulkan::CompileSPV(Shaders::kFsTriVert, device);
    color_to_ms_depth_frag = Vulkan::CompileSPV(Shaders::kColorToMsDepthFrag, device);
    ms_image_blit_msaa_frag = Vulkan::CompileSPV(Shaders::kMsImageBlitMsaaFrag, device);
    ms_image_blit_frag = Vulkan::CompileSPV(Shaders::kMsImageBlitFrag, device);
}

// Describes the single input shared by both kinds of copy: one sampled image at binding 0, read by
// the fragment stage. As a push descriptor layout it needs no descriptor pool or sets; Draw writes
// the image straight into the command buffer. Binding number, type and stage must stay in step
// with the fragment shaders and with the write in Draw.
void BlitHelper::CreatePipelineLayouts() {
    const vk::Device device = instance.GetDevice();
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eSampledImage,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    single_texture_descriptor_set_layout = Vulkan::Check<"create descriptor set layout">(
        device.createDescriptorSetLayoutUnique({
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = 1,
            .pBindings = &binding,
        }));
    // The create info takes a pointer to plain handles, so the handle is copied out of its owner
    // into a local that lives through the call.
    const vk::DescriptorSetLayout set_layout = *single_texture_descriptor_set_layout;
    auto [result, layout] = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(result));
    single_texture_pipeline_layout = std::move(layout);
    Vulkan::SetObjectName(device, *single_texture_pipeline_layout, "Single texture pipeline layout");
}

// Searches the list in order and builds the pipeline on a miss, so a key is built once. The list
// keeps ownership; the caller gets the bare handle, whose value does not depend on where the list
// stores its entry.
vk::Pipeline BlitHelper::ColorToMsDepthPipeline(const MsPipelineKey& key) {
    const auto it = std::ranges::find(color_to_ms_depth_pl, key, &PipelineList::value_type::first);
    if (it != color_to_ms_depth_pl.end()) {
        return *it->second;
    }
    return *color_to_ms_depth_pl.emplace_back(key, CreateColorToMSDepthPipeline(key)).second;
}

// Works like ColorToMsDepthPipeline but on its own list. The lists must stay apart, because the
// key does not say which kind of copy it is for: equal keys would otherwise return a pipeline with
// the wrong shader and attachments.
vk::Pipeline BlitHelper::MsCopyPipeline(const MsPipelineKey& key) {
    const auto it = std::ranges::find(ms_image_copy_pl, key, &PipelineList::value_type::first);
    if (it != ms_image_copy_pl.end()) {
        return *it->second;
    }
    return *ms_image_copy_pl.emplace_back(key, CreateMsCopyPipeline(key)).second;
}

// The key's attachment format is taken as a depth format here, and its src_msaa plays no part in
// the choice of shader.
vk::UniquePipeline BlitHelper::CreateColorToMSDepthPipeline(const MsPipelineKey& key) {
    vk::UniquePipeline pipeline = CreatePipeline(key, color_to_ms_depth_frag, true);
    Vulkan::SetObjectName(instance.GetDevice(), *pipeline, "Color to MS Depth {}", key.num_samples);
    return pipeline;
}

// A multisampled source needs a different fragment shader from a single-sampled one, which is why
// src_msaa belongs to the key beside the target's sample count.
vk::UniquePipeline BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    vk::UniquePipeline pipeline =
        CreatePipeline(key, key.src_msaa ? ms_image_blit_msaa_frag : ms_image_blit_frag, false);
    Vulkan::SetObjectName(instance.GetDevice(), *pipeline, "Non MS Image to MS Image {}",
                          key.num_samples);
    return pipeline;
}

// Builds a pipeline for dynamic rendering, without a render pass. The depth flag picks the target:
// when true, there is no colour attachment and the key's format is the depth format; when false,
// there is one colour attachment of that format and depth is neither tested nor written.
vk::UniquePipeline BlitHelper::CreatePipeline(const MsPipelineKey& key, vk::ShaderModule fragment,
                                              bool depth) {
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex,
            .module = fs_tri_vert,
            .pName = "main",
        },
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eFragment,
            .module = fragment,
            .pName = "main",
        },
    };
    // No vertex buffers or attributes: the vertex shader has to work out its three positions
    // without vertex input.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList,
    };
    // Left empty because the viewport and scissor counts are dynamic too; Vulkan requires both
    // counts to be zero here in that case. Draw must therefore set them before drawing.
    const vk::PipelineViewportStateCreateInfo viewport{};
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .lineWidth = 1.0f,
    };
    // Must equal the sample count of the target image, so the key carries the target's count, not
    // the source's.
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = ToSampleCount(key.num_samples),
    };
    // Vulkan writes depth only while the depth test is enabled, so the test is switched on
    // together with the writes, and the compare always passes to let each fragment's value
    // through.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = depth,
        .depthWriteEnable = depth,
        .depthCompareOp = vk::CompareOp::eAlways,
    };
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    // With a count of zero the attachment pointer is ignored, so it can be set in both cases.
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        .attachmentCount = depth ? 0u : 1u,
        .pAttachments = &blend_attachment,
    };
    const std::array dynamic_states{vk::DynamicState::eViewportWithCount,
                                    vk::DynamicState::eScissorWithCount};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    // These formats must match the attachments of the rendering that the draw runs in; the copy
    // functions use the same format for the target view and for the key.
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = depth ? 0u : 1u,
        .pColorAttachmentFormats = &key.attachment_format,
        .depthAttachmentFormat = depth ? key.attachment_format : vk::Format::eUndefined,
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
        .layout = *single_texture_pipeline_layout,
    };
    auto [result, pipeline] = instance.GetDevice().createGraphicsPipelineUnique({}, create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               vk::to_string(result));
    // The name comes from a structured binding, which is not moved implicitly on return, and a
    // unique handle cannot be copied, so the move has to be spelled out.
    return std::move(pipeline);
}

// Makes a 2D view of exactly one mip level and one array layer: mip 2 and layer 3 give the range
// {aspect, 2, 1, 3, 1}. The caller owns the view and must keep it until the GPU has finished with
// it.
vk::UniqueImageView BlitHelper::CreateView(vk::Image image, vk::Format format,
                                           vk::ImageAspectFlags aspect,
                                           vk::ImageUsageFlags usage, u32 mip,
                                           u32 layer) const {
    // Without this the view would inherit every usage of the image, and the view's format would
    // have to support them all. Naming the one usage needed lets a format differ from the image's
    // own more freely.
    const vk::ImageViewUsageCreateInfo usage_info{.usage = usage};
    auto [result, view] = instance.GetDevice().createImageViewUnique({
        .pNext = &usage_info,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {aspect, mip, 1, layer, 1},
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               vk::to_string(result));
    return std::move(view);
}

// Draws the colour image into the multisampled depth image. With 8 samples it returns false before
// anything is recorded; true means the copy was recorded, not that the GPU has run it. The source
// must be in the shader-read-only layout that Draw names when the commands run.
bool BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           vk::Format src_color_format,
                                           vk::Format dst_depth_format, vk::Image src_image,
                                           vk::Image dst_image) {
    if (num_samples > kMaxDepthSamplesFromColor) {
        LOG_WARNING("Render.Vulkan",
                    "Colour into depth of {} samples has channels for only {}; not copied",
                    num_samples, kMaxDepthSamplesFromColor);
        return false;
    }
    vk::UniqueImageView src_view = CreateView(src_image, src_color_format,
                                              vk::ImageAspectFlagBits::eColor,
                                              vk::ImageUsageFlagBits::eSampled);
    vk::UniqueImageView dst_view =
        CreateView(dst_image, dst_depth_format, vk::ImageAspectFlagBits::eDepth,
                   vk::ImageUsageFlagBits::eDepthStencilAttachment);
    Vulkan::RenderState state{};
    state.depth_image_view = *dst_view;
    // The layout the runtime brings depth attachments into.
    state.depth_layout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
    state.depth_clear = 0.0f;
    state.has_depth = 1;
    // The old depth is cleared, not loaded, so nothing of it survives the copy.
    state.depth_load_op = static_cast<u8>(vk::AttachmentLoadOp::eClear);
    // The render state holds the size in 16 bits, so width and height must not exceed 65535.
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = 1;
    scheduler.BeginRendering(state);
    // The last key field is fixed to false, so a sample count and format pair has just one entry.
    const vk::Pipeline pipeline = ColorToMsDepthPipeline({num_samples, dst_depth_format, false});
    Draw(pipeline, width, height, std::move(src_view), std::move(dst_view));
    return true;
}

// Draws one mip level and layer of the source into the same level and layer of the target. The
// size is used as given, not scaled by mip, so it must be that level's size. Returns false, with
// nothing recorded, when a multisampled source has too few samples.
bool BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples, vk::Format format,
                                     u32 src_samples, vk::Image src_image, vk::Image dst_image,
                                     u32 mip, u32 layer) {
    // A count of 1 takes the single-sampled path and may fill a target of any supported count.
    // From 2 up the source needs at least the target's count: 4 into 2 is drawn, 2 into 4 is
    // turned down.
    const bool src_msaa = src_samples >= 2;
    if (src_msaa && src_samples < num_samples) {
        LOG_WARNING("Render.Vulkan", "Image of {} samples has none for {} samples; not copied",
                    src_samples, num_samples);
        return false;
    }
    vk::UniqueImageView src_view = CreateView(src_image, format, vk::ImageAspectFlagBits::eColor,
                                              vk::ImageUsageFlagBits::eSampled, mip, layer);
    vk::UniqueImageView dst_view = CreateView(dst_image, format, vk::ImageAspectFlagBits::eColor,
                                              vk::ImageUsageFlagBits::eColorAttachment, mip, layer);
    Vulkan::RenderState state{};
    state.color_attachments[0].image_view = *dst_view;
    state.color_attachments[0].image_layout = vk::ImageLayout::eColorAttachmentOptimal;
    state.color_attachments[0].clear = 1;
    state.num_color_attachments = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = 1;
    scheduler.BeginRendering(state);
    // The source's exact count is not in the key, only whether it is multisampled, so sources of 4
    // and 8 samples share a pipeline for the same target.
    const vk::Pipeline pipeline = MsCopyPipeline({num_samples, format, src_msaa});
    Draw(pipeline, width, height, std::move(src_view), std::move(dst_view));
    return true;
}

// Finishes a copy whose rendering the caller has already begun: records the draw, then ends that
// rendering. It takes over both views, so the caller must not use them afterwards.
void BlitHelper::Draw(vk::Pipeline pipeline, u32 width, u32 height, vk::UniqueImageView src_view,
                      vk::UniqueImageView dst_view) {
    // The lambda captures bare handles and sizes by value, so it relies on no local or member when
    // it runs. The source handle is read here, before the view itself is moved away below.
    scheduler.Record([pipeline, source = *src_view, width, height,
                      layout = *single_texture_pipeline_layout](vk::CommandBuffer cmdbuf) {
        const vk::DescriptorImageInfo image_info{
            .imageView = source,
            .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
        };
        const vk::WriteDescriptorSet write{
            .dstBinding = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampledImage,
            .pImageInfo = &image_info,
        };
        // A push descriptor write names no destination set; set 0 of the given layout is the
        // target, and that layout must be the one the pipeline was created with.
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0, write);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        // The origin and the minimum depth keep their defaults of 0, giving the full 0 to 1 depth
        // range.
        const vk::Viewport viewport{
            .width = static_cast<float>(width),
            .height = static_cast<float>(height),
            .maxDepth = 1.0f,
        };
        const vk::Rect2D scissor{.extent = {width, height}};
        cmdbuf.setViewportWithCount(viewport);
        cmdbuf.setScissorWithCount(scissor);
        // One instance of three vertices: a single triangle, with the scissor limiting it to the
        // target's size.
        cmdbuf.draw(3, 1, 0, 0);
    });
    scheduler.EndRendering();
    // The draw bound a pipeline and set viewport and scissor directly on the command buffer,
    // behind the tracked dynamic state, so values remembered from earlier draws no longer match
    // it.
    scheduler.GetDynamicState().Invalidate();
    // The views live until the GPU is past this work.
    scheduler.DeferOperation(
        [src = std::move(src_view), dst = std::move(dst_view)]() mutable {
            src.reset();
            dst.reset();
        });
}

} // namespace VideoCore
