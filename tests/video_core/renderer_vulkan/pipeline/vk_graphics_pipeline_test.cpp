// Graphics pipelines built from keys and GCN stages (llvm-mc, recompiled),
// drawn on lavapipe with validation on.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphics_bed.h"
#include "lavapipe_profile.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "host/child_process.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_resource_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

using Shader::HwStage;
using Shader::SwStage;
using SpirvTest::GcnStage;
using Vulkan::GraphicsPipeline;
using Vulkan::GraphicsPipelineKey;

// Slots in the arrays of infos, runtime infos and modules that the pipeline is built from. Slots
// without a stage stay null.
constexpr std::size_t kFragmentStage = 0;
constexpr std::size_t kVertexStage = 3;
// Width and height of the targets. The squares' clip range of -0.5 to 0.5 lands on texels 4 to 12,
// since (-0.5 + 1) / 2 * 16 = 4 and (0.5 + 1) / 2 * 16 = 12.
constexpr u32 kFramebufferSize = 16;
// Primitive types as they go into the low five bits of the key's raster_flags; a value above 31
// would run into the polygon mode.
constexpr u32 kRectList = 0x11;
constexpr u32 kQuadList = 0x13;
constexpr u32 kTriangleList = 4;

// Corners from the vertex index, in clip space from -0.5 to 0.5: for rect
// lists the first three corners of the square in Z order, for quad lists
// and triangle strips around it.
constexpr const char* kRectVertices = R"(
v_and_b32 v1, 1, v0
v_cvt_f32_u32 v1, v1
v_subrev_f32 v1, 0.5, v1
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v2, v2
v_subrev_f32 v2, 0.5, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";
// The x bit is ((index + 1) >> 1) & 1 and the y bit is index >> 1, so indices 0 to 3 give (0,0),
// (1,0), (1,1), (0,1), a walk around the square. Subtracting 0.5 centres it.
constexpr const char* kQuadVertices = R"(
v_add_i32 v1, vcc, 1, v0
v_lshrrev_b32 v1, 1, v1
v_and_b32 v1, 1, v1
v_cvt_f32_u32 v1, v1
v_subrev_f32 v1, 0.5, v1
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v2, v2
v_subrev_f32 v2, 0.5, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// Exports (1, 0.25, 0.5, 1).
constexpr const char* kPixelShader = R"(
v_mov_b32 v0, 1.0
v_mov_b32 v1, 0.25
v_mov_b32 v2, 0.5
exp mrt0 v0, v1, v2, v0 done vm
s_endpgm
)";

// Has to match the constants in kPixelShader. The four values are exact in binary, which lets the
// float tests compare with == instead of a tolerance.
constexpr std::array<f32, 4> kDrawn{1.0f, 0.25f, 0.5f, 1.0f};

// The common starting point of the tests: one RGBA32F colour target, one sample, no depth and no
// blending. A test overwrites the fields it is about, and has to keep the key in step with the
// formats it passes to BuildStages and DrawBytes.
GraphicsPipelineKey BaseKey(u32 primitive) {
    GraphicsPipelineKey key{};
    // The primitive sits in the low five bits, the polygon mode in the two bits from bit 5, and
    // depth clip at bit 9. For a rect list this makes 0x11 | 0x40 | 0x200 = 0x251.
    key.raster_flags = primitive | (2u << 5) | (1u << 9);
    key.num_color_attachments = 1;
    key.color_targets[0].Set(static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32),
                             static_cast<u32>(AmdGpu::NumberFormat::Float), 0, 0);
    key.color_targets[0].swizzle = {4, 5, 6, 7};
    // One bit per component, so red, green, blue and alpha are written. A further colour target
    // needs its own mask in its own slot.
    key.write_masks[0] = 0xF;
    key.cb_shader_mask = 0xF;
    // The raster operation that copies the source unchanged. Its complement, 0x33, is the inverted
    // copy tried by the 8-bit target test.
    key.rop3 = 0xCC;
    // The three sample counts belong together: a test that wants four samples changes the general,
    // depth and colour counts alike.
    key.num_samples = 1;
    key.depth_samples = 1;
    key.color_samples[0] = 1;
    key.color_output_mask = 1;
    return key;
}

// The Vulkan objects are made once and shared by the whole suite, while stages, modules and the
// support record belong to a single test. A test calls BuildStages, then Make, then Draw or
// DrawBytes; Make takes its stages from the members that BuildStages last filled, so it has to
// come after it.
class GraphicsPipelineTest : public testing::Test {
protected:
    // The order matters: the profile is read from the instance, and the heap needs the semaphore
    // of a scheduler that already exists.
    static void SetUpTestSuite() {
        instance = VulkanTest::MakeInstance();
        profile = SpirvTest::ProfileFromInstance(*instance);
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        heap = std::make_unique<Vulkan::DescriptorHeap>(*instance, scheduler->GetMasterSemaphore(),
                                                        Vulkan::DescriptorHeapSizes, 64);
    }
    // Finishes the outstanding work, then releases in the reverse order of creation, with the
    // instance last because the others were made from it.
    static void TearDownTestSuite() {
        scheduler->Finish();
        heap.reset();
        scheduler.reset();
        instance.reset();
    }
    void TearDown() override {
        DestroyModules();
    }
    // Nulls each handle after destroying it, so that a second call finds nothing to do. That
    // happens in normal use, as both BuildStages and TearDown call this.
    void DestroyModules() {
        for (vk::ShaderModule& module : modules) {
            if (module) {
                instance->GetDevice().destroyShaderModule(module);
            }
            module = vk::ShaderModule{};
        }
    }

    // Builds the stages: a vertex stage and, unless `pixel_source` is null,
    // a pixel stage writing one RGBA32F target.
    bool BuildStages(const char* vertex_source, const char* pixel_source,
                     AmdGpu::DataFormat data_format = AmdGpu::DataFormat::Format32_32_32_32,
                     AmdGpu::NumberFormat num_format = AmdGpu::NumberFormat::Float) {
        // Tests call this repeatedly in a loop, so the modules of the previous round are released
        // here. Vulkan lets a module go once the pipelines made from it have been created.
        DestroyModules();
        // Cleared before the stages are replaced, because infos holds raw pointers into them.
        // Otherwise a build without a pixel stage would keep a pointer to the destroyed one.
        infos = {};
        runtime_infos = {};
        vertex_stage = std::make_unique<GcnStage>(SwStage::Vertex, HwStage::Vertex);
        pixel_stage = std::make_unique<GcnStage>(SwStage::Fragment, HwStage::Fragment);
        GcnStage& vertex = *vertex_stage;
        GcnStage& pixel = *pixel_stage;
        // One bindings object is handed to both builds, the vertex stage first and then the pixel
        // stage.
        Shader::Backend::Bindings bindings;
        // The hook runs on the new stage, before the translation that needs what it sets. Calling
        // it earlier would touch the stage that was just replaced. An empty hook is skipped.
        if (prepare_vertex) {
            prepare_vertex(vertex);
        }
        // A failure leaves the remaining slots null, and callers stop on the returned false.
        if (!vertex.Build(vertex_source, profile, bindings)) {
            return false;
        }
        infos[kVertexStage] = &vertex.info;
        runtime_infos[kVertexStage] = vertex.runtime_info;
        modules[kVertexStage] = Vulkan::CompileSPV(vertex.words, instance->GetDevice());
        // The fragment slot is still null from the reset above, which is how the pipeline learns
        // that there is no pixel stage.
        if (pixel_source == nullptr) {
            return true;
        }
        // The target is described before the pixel stage is built, since its runtime info is an
        // input of the build. It has to name the same format as the key's first colour target.
        auto& target = pixel.runtime_info.hw_info.fragment.targets[0];
        target.data_format = static_cast<u32>(data_format);
        target.num_format = static_cast<u32>(num_format);
        // The export stays at 32 bits per component whatever the target's format is, so the
        // integer tests can export whole 32-bit patterns.
        target.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
        target.swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                          AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
        if (!pixel.Build(pixel_source, profile, bindings)) {
            return false;
        }
        infos[kFragmentStage] = &pixel.info;
        runtime_infos[kFragmentStage] = pixel.runtime_info;
        modules[kFragmentStage] = Vulkan::CompileSPV(pixel.words, instance->GetDevice());
        return true;
    }

    // Builds a pipeline from the key and the stages left by BuildStages. The support member works
    // in both directions: a normal build fills it, and a preloading build takes its contents as
    // given.
    std::unique_ptr<GraphicsPipeline> Make(
        const GraphicsPipelineKey& key, bool preloading = false,
        std::optional<const Shader::Gcn::FetchShaderData> fetch = std::nullopt) {
        return std::make_unique<GraphicsPipeline>(*instance, *scheduler, *heap, profile, key,
                                                  vk::PipelineCache{}, infos, runtime_infos,
                                                  std::move(fetch), modules, support, preloading);
    }

    // Clears the RGBA32F target to zero, draws `vertex_count` vertices with
    // every dynamic state the pipeline leaves open, and reads it back.
    std::vector<std::array<f32, 4>> Draw(const GraphicsPipeline& pipeline, u32 vertex_count,
                                         vk::Format depth = vk::Format::eUndefined) {
        const std::vector<u8> bytes = DrawBytes({*pipeline.pipeline}, vertex_count,
                                                vk::Format::eR32G32B32A32Sfloat, 16, {}, depth);
        // Four floats make 16 bytes per texel, so the 4096 bytes of a 16 x 16 target become 256
        // texels, row after row.
        std::vector<std::array<f32, 4>> texels(bytes.size() / 16);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        return texels;
    }

    // The same with `pipelines` drawn in turn into a target of `format`
    // cleared to `clear`, with a depth-stencil target of `depth` cleared to
    // 1.0 where it is given (the depth test then passes nearer fragments);
    // the colour target's bytes. A target of more than one sample is resolved
    // (averaged) into a single-sampled one, whose bytes are returned.
    std::vector<u8> DrawBytes(std::vector<vk::Pipeline> pipelines, u32 vertex_count,
                              vk::Format format, u32 texel_bytes, std::array<f32, 4> clear,
                              vk::Format depth = vk::Format::eUndefined, u32 samples = 1,
                              const std::function<void(vk::CommandBuffer)>& bind_vertices = {},
                              u32 instance_count = 1) {
        const vk::Device device = instance->GetDevice();
        // Serves as the template for the multisampled and depth images below, which copy it and
        // change format, usage or sample count. Extent, mip levels and layers thus agree between
        // the attachments.
        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = static_cast<VkFormat>(format);
        image_info.extent = {kFramebufferSize, kFramebufferSize, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = 1;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Transfer source usage is needed for the copy into the readback buffer at the end.
        image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
        // The image read back: the target itself, or the resolve of a
        // multisampled target.
        VkImage raw_image{};
        VmaAllocation allocation{};
        // A failed creation is reported without ending the function, because ASSERT needs a
        // function that returns void.
        EXPECT_EQ(vmaCreateImage(instance->GetAllocator(), &image_info, &allocation_info,
                                 &raw_image, &allocation, nullptr),
                  VK_SUCCESS);
        const vk::Image image{raw_image};
        // For colour images only: the aspect and the target's format are fixed here, so the depth
        // image creates its view separately.
        const auto make_view = [&](vk::Image of) {
            return device
                .createImageView({.image = of,
                                  .viewType = vk::ImageViewType::e2D,
                                  .format = format,
                                  .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0,
                                                       1}})
                .value;
        };
        const vk::ImageView view = make_view(image);
        const bool multisampled = samples > 1;
        VkImage raw_ms_image{};
        VmaAllocation ms_allocation{};
        vk::ImageView ms_view;
        if (multisampled) {
            VkImageCreateInfo ms_info = image_info;
            // Vulkan's sample count flags have the value of the count itself, 4 being the bit for
            // four samples, so the number can be cast. It has to be a power of two.
            ms_info.samples = static_cast<VkSampleCountFlagBits>(samples);
            // No transfer usage here, as this image is resolved into the single-sampled one and is
            // not copied itself.
            ms_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
            EXPECT_EQ(vmaCreateImage(instance->GetAllocator(), &ms_info, &allocation_info,
                                     &raw_ms_image, &ms_allocation, nullptr),
                      VK_SUCCESS);
            ms_view = make_view(raw_ms_image);
        }
        // Sized for tightly packed texels: 1024 bytes at 4 bytes per texel, 4096 at 16.
        VulkanTest::HostBuffer readback{*instance,
                                        kFramebufferSize * kFramebufferSize * texel_bytes};
        const bool has_depth = depth != vk::Format::eUndefined;
        // The two combined formats recognised here. Another format with stencil has to be added,
        // or its view, barrier and attachment would leave the stencil aspect out.
        const bool has_stencil =
            depth == vk::Format::eD32SfloatS8Uint || depth == vk::Format::eD16UnormS8Uint;
        const vk::ImageAspectFlags depth_aspects =
            has_stencil ? vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil
                        : vk::ImageAspectFlags{vk::ImageAspectFlagBits::eDepth};
        VkImage raw_depth{};
        VmaAllocation depth_allocation{};
        vk::ImageView depth_view;
        if (has_depth) {
            VkImageCreateInfo depth_info = image_info;
            depth_info.format = static_cast<VkFormat>(depth);
            depth_info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
            // The depth image has to have as many samples as the colour attachment it is rendered
            // with.
            depth_info.samples = static_cast<VkSampleCountFlagBits>(samples);
            EXPECT_EQ(vmaCreateImage(instance->GetAllocator(), &depth_info, &allocation_info,
                                     &raw_depth, &depth_allocation, nullptr),
                      VK_SUCCESS);
            depth_view = device
                             .createImageView({.image = raw_depth,
                                               .viewType = vk::ImageViewType::e2D,
                                               .format = depth,
                                               .subresourceRange = {depth_aspects, 0, 1, 0, 1}})
                             .value;
        }

        // The draw is recorded into a command buffer of its own and submitted straight to the
        // graphics queue, apart from the fixture's scheduler.
        const vk::CommandPool pool =
            device.createCommandPool({.queueFamilyIndex = instance->GetQueueFamilyIndex()}).value;
        const vk::CommandBuffer cmdbuf =
            device
                .allocateCommandBuffers({.commandPool = pool,
                                         .level = vk::CommandBufferLevel::ePrimary,
                                         .commandBufferCount = 1})
                .value[0];
        static_cast<void>(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // The old contents may be dropped, as the attachment is cleared on load, so the transition
        // starts from the undefined layout and waits for nothing. With several samples this image
        // is the resolve destination, whose writes count as colour attachment writes too, so the
        // same barrier fits.
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                               vk::PipelineStageFlagBits::eColorAttachmentOutput, {}, {}, {},
                               vk::ImageMemoryBarrier{
                                   .dstAccessMask = vk::AccessFlagBits::eColorAttachmentWrite |
                                                    vk::AccessFlagBits::eColorAttachmentRead,
                                   .oldLayout = vk::ImageLayout::eUndefined,
                                   .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                                   .image = image,
                                   .subresourceRange = range,
                               });
        // The image actually rendered to is a second one in this case and needs its own transition
        // out of the undefined layout.
        if (multisampled) {
            cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                                   vk::PipelineStageFlagBits::eColorAttachmentOutput, {}, {}, {},
                                   vk::ImageMemoryBarrier{
                                       .dstAccessMask = vk::AccessFlagBits::eColorAttachmentWrite |
                                                        vk::AccessFlagBits::eColorAttachmentRead,
                                       .oldLayout = vk::ImageLayout::eUndefined,
                                       .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                                       .image = raw_ms_image,
                                       .subresourceRange = range,
                                   });
        }
        // Depth can be tested and written both before and after the fragment shader, so the
        // barrier has to cover both test stages.
        if (has_depth) {
            cmdbuf.pipelineBarrier(
                vk::PipelineStageFlagBits::eTopOfPipe,
                vk::PipelineStageFlagBits::eEarlyFragmentTests |
                    vk::PipelineStageFlagBits::eLateFragmentTests,
                {}, {}, {},
                vk::ImageMemoryBarrier{
                    .dstAccessMask = vk::AccessFlagBits::eDepthStencilAttachmentWrite |
                                     vk::AccessFlagBits::eDepthStencilAttachmentRead,
                    .oldLayout = vk::ImageLayout::eUndefined,
                    .newLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
                    .image = raw_depth,
                    .subresourceRange = {depth_aspects, 0, 1, 0, 1},
                });
        }
        // Used for depth and, where the format has it, for stencil. Vulkan requires the two to
        // name the same view when both are given, and one clear value carries both parts.
        const vk::RenderingAttachmentInfo depth_attachment{
            .imageView = depth_view,
            .imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.depthStencil = {1.0f, 0}},
        };
        // With several samples the rendering goes to the multisampled view and the average ends up
        // in the single-sampled one, so a texel covered by two of four samples over a zero clear
        // reads back as half the colour.
        const vk::RenderingAttachmentInfo attachment{
            .imageView = multisampled ? ms_view : view,
            .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .resolveMode = multisampled ? vk::ResolveModeFlagBits::eAverage
                                        : vk::ResolveModeFlagBits::eNone,
            .resolveImageView = multisampled ? view : vk::ImageView{},
            .resolveImageLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.color = vk::ClearColorValue{clear}},
        };
        // The formats attached here have to be those the pipeline was created for, so a caller's
        // `depth` must agree with the key's depth_flags.
        cmdbuf.beginRendering({
            .renderArea = {{0, 0}, {kFramebufferSize, kFramebufferSize}},
            .layerCount = 1,
            .colorAttachmentCount = 1,
            .pColorAttachments = &attachment,
            .pDepthAttachment = has_depth ? &depth_attachment : nullptr,
            .pStencilAttachment = has_stencil ? &depth_attachment : nullptr,
        });
        const vk::Viewport viewport{0.0f, 0.0f, f32{kFramebufferSize}, f32{kFramebufferSize},
                                    0.0f, 1.0f};
        const vk::Rect2D scissor{{0, 0}, {kFramebufferSize, kFramebufferSize}};
        // A state the pipeline declares dynamic must have a value before the draw. They are set
        // once, ahead of the loop, since binding a pipeline leaves the states it keeps dynamic as
        // they were.
        cmdbuf.setViewportWithCount(viewport);
        cmdbuf.setScissorWithCount(scissor);
        cmdbuf.setBlendConstants(std::array{1.0f, 1.0f, 1.0f, 1.0f}.data());
        // Testing and writing depth are tied to the presence of a depth attachment.
        cmdbuf.setDepthTestEnable(has_depth);
        cmdbuf.setDepthWriteEnable(has_depth);
        // The depth target starts at 1.0 and the vertices have z = 0 and w = 1, which gives a
        // depth of 0 or 0.5 depending on the clip-space convention. Both are less than 1.0, so the
        // square passes.
        cmdbuf.setDepthCompareOp(vk::CompareOp::eLess);
        cmdbuf.setDepthBiasEnable(false);
        cmdbuf.setDepthBias(0.0f, 0.0f, 0.0f);
        // With the test off, a stencil attachment is bound and cleared but does not affect the
        // picture. The values below are there because the dynamic states still need them.
        cmdbuf.setStencilTestEnable(false);
        cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmdbuf.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                            vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
        // Nothing is culled, so the winding of a test's vertices does not matter.
        cmdbuf.setCullMode(vk::CullModeFlagBits::eNone);
        cmdbuf.setFrontFace(vk::FrontFace::eCounterClockwise);
        cmdbuf.setRasterizerDiscardEnable(false);
        cmdbuf.setLineWidth(1.0f);
        cmdbuf.setPrimitiveRestartEnable(false);
        if (instance->GetCoreFeatures().depthBounds) {
            cmdbuf.setDepthBoundsTestEnable(false);
            cmdbuf.setDepthBounds(0.0f, 1.0f);
        }
        // The command may be used only with both the extension and this feature of it, hence the
        // two conditions.
        if (instance->IsExtendedDynamicState3Supported() &&
            instance->GetDynamicState3Features().extendedDynamicState3ColorWriteMask) {
            const vk::ColorComponentFlags mask{0xF};
            cmdbuf.setColorWriteMaskEXT(0, mask);
        }
        // An empty vertex input suits the shaders that compute their corners from the vertex
        // index. Where the dynamic state is unsupported the call must be left out, and the
        // pipeline carries its vertex input itself.
        if (instance->IsVertexInputDynamicStateSupported()) {
            cmdbuf.setVertexInputEXT({}, {});
        }
        // Lets a caller bind vertex buffers. It runs once, so its buffers are shared by the
        // pipelines drawn below.
        if (bind_vertices) {
            bind_vertices(cmdbuf);
        }
        // There is no clear between the pipelines, so a later one blends with what the earlier
        // ones left. The test of the squaring pass relies on this order.
        for (const vk::Pipeline pipeline : pipelines) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
            cmdbuf.draw(vertex_count, instance_count, 0, 0);
        }
        cmdbuf.endRendering();
        // Makes the finished colour, or the resolved one, available to the copy and moves the
        // image to the layout the copy names.
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                               vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                               vk::ImageMemoryBarrier{
                                   .srcAccessMask = vk::AccessFlagBits::eColorAttachmentWrite,
                                   .dstAccessMask = vk::AccessFlagBits::eTransferRead,
                                   .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
                                   .newLayout = vk::ImageLayout::eTransferSrcOptimal,
                                   .image = image,
                                   .subresourceRange = range,
                               });
        // A buffer row length of zero means tightly packed, so texel (x, y) starts at byte (y * 16
        // + x) * texel_bytes. The tests index the result by this formula.
        cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback.Handle(),
                                 vk::BufferImageCopy{
                                     .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {kFramebufferSize, kFramebufferSize, 1},
                                 });
        // The fence alone tells that the copy has ended; this barrier is what makes its writes
        // visible to reads by the host.
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eHost, {},
                               vk::MemoryBarrier{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                                 .dstAccessMask = vk::AccessFlagBits::eHostRead},
                               {}, {});
        static_cast<void>(cmdbuf.end());
        const vk::Fence fence = device.createFence({}).value;
        const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
        EXPECT_EQ(instance->GetGraphicsQueue().submit(submit, fence), vk::Result::eSuccess);
        // Everything below destroys objects the submission uses, so the wait has to come first.
        // Without it the readback could also be read before the copy was done.
        EXPECT_EQ(device.waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
        device.destroyImageView(view);
        vmaDestroyImage(instance->GetAllocator(), raw_image, allocation);
        if (multisampled) {
            device.destroyImageView(ms_view);
            vmaDestroyImage(instance->GetAllocator(), raw_ms_image, ms_allocation);
        }
        if (has_depth) {
            device.destroyImageView(depth_view);
            vmaDestroyImage(instance->GetAllocator(), raw_depth, depth_allocation);
        }
        // Copied into a vector, because the readback buffer goes away when the function returns.
        const auto bytes = readback.As<u8>();
        return {bytes.begin(), bytes.end()};
    }

    // Expects the drawn colour exactly inside [lo, hi) in both directions
    // and the clear colour elsewhere.
    static void ExpectSquare(const std::vector<std::array<f32, 4>>& texels, u32 lo, u32 hi) {
        // The size is checked before indexing. A failed ASSERT leaves just this helper: the test
        // is marked as failed, but its next statement still runs.
        ASSERT_EQ(texels.size(), kFramebufferSize * kFramebufferSize);
        for (u32 y = 0; y < kFramebufferSize; ++y) {
            for (u32 x = 0; x < kFramebufferSize; ++x) {
                // The upper bound is exclusive: with lo = 4 and hi = 12, texels 4 to 11 are
                // inside, 64 in total.
                const bool inside = x >= lo && x < hi && y >= lo && y < hi;
                const std::array<f32, 4> expected = inside ? kDrawn : std::array<f32, 4>{};
                ASSERT_EQ(texels[y * kFramebufferSize + x], expected) << x << "," << y;
            }
        }
    }

    static inline std::unique_ptr<Vulkan::Instance> instance;
    static inline Shader::Profile profile{};
    static inline std::unique_ptr<Vulkan::Scheduler> scheduler;
    static inline std::unique_ptr<Vulkan::DescriptorHeap> heap;

    std::unique_ptr<GcnStage> vertex_stage;
    std::unique_ptr<GcnStage> pixel_stage;
    // Non-owning pointers into vertex_stage and pixel_stage, good until the next BuildStages
    // replaces those.
    std::array<const Shader::Info*, Vulkan::kMaxShaderStages> infos{};
    std::array<Shader::RuntimeInfo, Vulkan::kMaxShaderStages> runtime_infos{};
    std::array<vk::ShaderModule, Vulkan::kMaxShaderStages> modules{};
    // Survives from one Make to the next within a test, so a test that checks what a build wrote
    // has to reset it first.
    GraphicsPipeline::SerializationSupport support;
    // Sets up the vertex stage's user data and runtime facts before it is built.
    std::function<void(GcnStage&)> prepare_vertex;
};

// Rect and quad lists are drawn as patches through the auxiliary control and
// pass-through evaluation shaders; each covers exactly its square.
TEST_F(GraphicsPipelineTest, RectAndQuadListsCoverTheirSquares) {
    // The vertex count goes with the primitive: a rect needs three corners, its fourth being
    // implied, and a quad needs four.
    const struct {
        u32 primitive;
        const char* vertices;
        u32 count;
    } cases[] = {
        {kRectList, kRectVertices, 3},
        {kQuadList, kQuadVertices, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primitive);
        ASSERT_TRUE(BuildStages(c.vertices, kPixelShader));
        // Without the reset, the checks below could pass on shaders left behind by the previous
        // case.
        support = {};
        const auto pipeline = Make(BaseKey(c.primitive));
        ASSERT_TRUE(pipeline->pipeline);
        // The control and evaluation shaders appear in the support record when the pipeline had to
        // generate them. The discard fragment shader must be absent, as the test supplies a pixel
        // stage.
        EXPECT_FALSE(support.aux_tcs_spirv.empty());
        EXPECT_FALSE(support.aux_tes_spirv.empty());
        EXPECT_TRUE(support.discard_fs_spirv.empty());
        // The bounds are 16 / 4 = 4 and 16 * 3 / 4 = 12.
        ExpectSquare(Draw(*pipeline, c.count), kFramebufferSize / 4, kFramebufferSize * 3 / 4);
    }
}

// Keys of a float target with depth and stencil formats, provoking vertex,
// depth clip and clamp and clip-space settings: each pipeline draws with the
// attachments its key names, and the square comes out the same.
TEST_F(GraphicsPipelineTest, KeysOfAFloatTargetDrawTheirSquare) {
    // Built once, since the cases differ in the key alone.
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader));
    // In depth_flags the low two bits hold the depth format (1 goes with D16, 3 with D32 float), 4
    // adds stencil and 8 turns on depth clamp. The last column is the host format to attach for
    // that combination.
    const struct {
        const char* name;
        u32 depth_flags;
        u32 raster_flags;
        vk::Format depth;
    } cases[] = {
        {"no depth", 0, 0, vk::Format::eUndefined},
        {"depth 16", 1, 0, vk::Format::eD16Unorm},
        {"depth 32 float", 3, 0, vk::Format::eD32Sfloat},
        {"depth 32 float, stencil", 3 | 4, 0, vk::Format::eD32SfloatS8Uint},
        {"depth clamp without clip", 3 | 8, 0, vk::Format::eD32Sfloat},
        {"depth clamp with clip", 3 | 8, 1u << 9, vk::Format::eD32Sfloat},
        {"provoking vertex last, zero-to-one", 0, (1u << 8) | (1u << 7), vk::Format::eUndefined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsPipelineKey key = BaseKey(kRectList);
        key.depth_flags = c.depth_flags;
        // BaseKey sets bit 9, so bits 7 to 9 are cleared before the case's own are added. A case
        // with zero thus really runs without depth clip: 0x251 becomes 0x51.
        key.raster_flags = (key.raster_flags & ~((1u << 7) | (1u << 8) | (1u << 9))) |
                           c.raster_flags;
        const auto pipeline = Make(key);
        ASSERT_TRUE(pipeline->pipeline);
        // Attaches the format that the case's depth_flags stand for; a different one would not
        // match the pipeline.
        ExpectSquare(Draw(*pipeline, 3, c.depth), kFramebufferSize / 4, kFramebufferSize * 3 / 4);
    }
}

// A key whose depth pair has no format (z format 2 is a register value a
// game can write) gives a pipeline without a Vulkan pipeline and one error
// line, with and without stencil; the listed pairs still build.
TEST_F(GraphicsPipelineTest, UnlistedDepthFormatGivesNoPipeline) {
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader));
    // The low two bits are the depth format and 4 is stencil. Format 2 must be refused alone and
    // with stencil, while 1 with stencil, and stencil without a depth format, must build.
    const struct {
        u32 depth_flags;
        bool built;
    } cases[] = {{2, false}, {2 | 4, false}, {1 | 4, true}, {4, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth_flags);
        GraphicsPipelineKey key = BaseKey(kRectList);
        key.depth_flags = c.depth_flags;
        // Captured around Make alone, so the log holds the messages of this build and no others.
        testing::internal::CaptureStderr();
        const auto pipeline = Make(key);
        const std::string log = testing::internal::GetCapturedStderr();
        // The object is constructed either way, and the refusal shows as a null handle inside it.
        // The next check ties the message to the same condition, so a successful build must not
        // print it.
        EXPECT_EQ(static_cast<bool>(pipeline->pipeline), c.built);
        EXPECT_EQ(log.find("has no Vulkan format, its draws are skipped") != std::string::npos,
                  !c.built)
            << log;
    }
}

// A rebuild from a stored support record uses its auxiliary shaders and
// multisample state as stored.
TEST_F(GraphicsPipelineTest, PreloadingUsesTheStoredSupportRecord) {
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader));
    const GraphicsPipelineKey key = BaseKey(kRectList);
    // The pipeline itself is dropped at once; the call is made to have the support record filled.
    Make(key);
    // Copied before the record is altered below, to have something to compare the auxiliary
    // shaders with.
    const GraphicsPipeline::SerializationSupport stored = support;
    // A record that differs from what would be computed shows it is used.
    support.multisample_state.sampleShadingEnable = true;
    support.multisample_state.minSampleShading = 0.5f;
    // With preloading on, the altered record has to be taken as it is.
    const auto pipeline = Make(key, true);
    ASSERT_TRUE(pipeline->pipeline);
    EXPECT_EQ(support.aux_tcs_spirv, stored.aux_tcs_spirv);
    EXPECT_EQ(support.aux_tes_spirv, stored.aux_tes_spirv);
    // A build that worked out the multisample state afresh from this single-sampled key would have
    // overwritten the flag.
    EXPECT_TRUE(support.multisample_state.sampleShadingEnable);
    ExpectSquare(Draw(*pipeline, 3), kFramebufferSize / 4, kFramebufferSize * 3 / 4);
}

// A target format the device cannot render to leaves the slot without a
// format: the pipeline is valid, and the warning names the format.
TEST_F(GraphicsPipelineTest, UnrenderableTargetFormatGivesAValidPipeline) {
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader));
    GraphicsPipelineKey key = BaseKey(kTriangleList);
    key.num_color_attachments = 2;
    // A block-compressed format cannot be a colour attachment in Vulkan. It goes into the second
    // slot, so the first still has a format that can be rendered.
    key.color_targets[1].Set(static_cast<u32>(AmdGpu::DataFormat::FormatBc1),
                             static_cast<u32>(AmdGpu::NumberFormat::Unorm), 0, 0);
    key.write_masks[1] = 0xF;
    testing::internal::CaptureStderr();
    // This test stops at creation: nothing is drawn, and the pipeline has to exist in spite of the
    // warning.
    const auto pipeline = Make(key);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pipeline->pipeline);
    EXPECT_NE(log.find("does not support COLOR_ATTACHMENT_BIT"), std::string::npos) << log;
}

// Rounds to nearest, with halves going up: 0.25 gives 63.75 and so 64, and 0.5 gives 127.5 and so
// 128. Meant for values from 0 to 1, as the cast to a byte does not clamp.
u8 Unorm8(f32 value) {
    return static_cast<u8>(std::lround(value * 255.0f));
}
// The sRGB transfer function, linear near zero and a power curve above. For 0.25 the curve gives
// about 0.537, which is stored as 137, where a unorm target would hold 64.
u8 Srgb8(f32 linear) {
    const f32 encoded = linear <= 0.0031308f ? linear * 12.92f
                                             : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
    return Unorm8(encoded);
}

// Keys of 8-bit targets: the drawn square holds the exported colour as the
// target's format and logic op store it, the rest the clear colour.
TEST_F(GraphicsPipelineTest, KeysOfEightBitTargetsDrawTheirPixels) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    const auto unorm = [](std::array<f32, 4> c) {
        return std::array{Unorm8(c[0]), Unorm8(c[1]), Unorm8(c[2]), Unorm8(c[3])};
    };
    const std::array<u8, 4> drawn = unorm(kDrawn);
    // The complement is taken on the stored bytes, so (255, 64, 128, 255) becomes (0, 191, 127,
    // 0). The casts are needed because ~ widens its operand to int.
    const std::array<u8, 4> inverted{u8(~drawn[0]), u8(~drawn[1]), u8(~drawn[2]), u8(~drawn[3])};
    // In the sRGB case alpha is expected as plain unorm, since the encoding applies to the colour
    // components alone. The inverted copy is expected only where the device has logic ops, and
    // otherwise the plain colour.
    const struct {
        const char* name;
        NF num_format;
        vk::Format format;
        u32 rop3;
        std::array<u8, 4> expected;
        int tolerance; // the device's sRGB encoding rounds its own way
    } cases[] = {
        {"unorm", NF::Unorm, vk::Format::eR8G8B8A8Unorm, 0xCC, drawn, 0},
        {"srgb", NF::Srgb, vk::Format::eR8G8B8A8Srgb, 0xCC,
         {Srgb8(kDrawn[0]), Srgb8(kDrawn[1]), Srgb8(kDrawn[2]), Unorm8(kDrawn[3])}, 1},
        {"unorm, copy inverted", NF::Unorm, vk::Format::eR8G8B8A8Unorm, 0x33,
         instance->GetCoreFeatures().logicOp ? inverted : drawn, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, because the pixel stage is built for the number format of its
        // target.
        ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader, DF::Format8_8_8_8, c.num_format));
        GraphicsPipelineKey key = BaseKey(kRectList);
        key.color_targets[0].Set(static_cast<u32>(DF::Format8_8_8_8),
                                 static_cast<u32>(c.num_format), 0, 0);
        key.rop3 = c.rop3;
        const auto pipeline = Make(key);
        ASSERT_TRUE(pipeline->pipeline);
        const std::vector<u8> bytes = DrawBytes({*pipeline->pipeline}, 3, c.format, 4, {});
        for (u32 y = 0; y < kFramebufferSize; ++y) {
            for (u32 x = 0; x < kFramebufferSize; ++x) {
                // The same square as in the float tests: texels 4 to 11 in both directions.
                const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
                const u8* texel = &bytes[(y * kFramebufferSize + x) * 4];
                for (u32 i = 0; i < 4; ++i) {
                    ASSERT_NEAR(texel[i], inside ? c.expected[i] : 0, c.tolerance)
                        << x << "," << y << " " << i;
                }
            }
        }
    }
}

// A pixel shader exporting the four 32-bit values as they are.
std::string ExportBits(const std::array<u32, 4>& values) {
    std::string source;
    // Writes the values as decimal literals. A negative number passed as u32(-3) appears as
    // 4294967293, which has the same 32 bits.
    for (u32 i = 0; i < 4; ++i) {
        source += "v_mov_b32 v" + std::to_string(i) + ", " + std::to_string(values[i]) + "\n";
    }
    return source + "exp mrt0 v0, v1, v2, v3 done vm\ns_endpgm\n";
}

// Keys of integer targets: the exported bits reach the target unconverted,
// cut to the width of its components.
TEST_F(GraphicsPipelineTest, KeysOfIntegerTargetsStoreTheExportedBits) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    // The values fit their component width, signed ones included, so cutting them to that width
    // keeps the number: u32(-3) is 0xFFFFFFFD and its low byte 0xFD is still -3.
    const struct {
        const char* name;
        DF data_format;
        NF num_format;
        vk::Format format;
        u32 component_bytes;
        std::array<u32, 4> values;
    } cases[] = {
        {"8-bit uint", DF::Format8_8_8_8, NF::Uint, vk::Format::eR8G8B8A8Uint, 1,
         {7, 200, 0x55, 255}},
        {"8-bit sint", DF::Format8_8_8_8, NF::Sint, vk::Format::eR8G8B8A8Sint, 1,
         {u32(-3), 100, u32(-128), 5}},
        {"16-bit sint", DF::Format16_16_16_16, NF::Sint, vk::Format::eR16G16B16A16Sint, 2,
         {u32(-30000), 1234, u32(-1), 32767}},
        {"32-bit uint", DF::Format32_32_32_32, NF::Uint, vk::Format::eR32G32B32A32Uint, 4,
         {0x12345678, 0x80000001, 7, 0xFFFFFFFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary string lives until the whole call has returned, long enough for
        // BuildStages to use the pointer.
        ASSERT_TRUE(BuildStages(kRectVertices, ExportBits(c.values).c_str(), c.data_format,
                                c.num_format));
        GraphicsPipelineKey key = BaseKey(kRectList);
        key.color_targets[0].Set(static_cast<u32>(c.data_format), static_cast<u32>(c.num_format),
                                 0, 0);
        const auto pipeline = Make(key);
        ASSERT_TRUE(pipeline->pipeline);
        const u32 texel_bytes = 4 * c.component_bytes;
        const std::vector<u8> bytes =
            DrawBytes({*pipeline->pipeline}, 3, c.format, texel_bytes, {});
        // The expected texel is put together from the low bytes of each value, which come first on
        // a little-endian host. For u32(-30000), that is 0xFFFF8AD0, a 16-bit component takes the
        // bytes D0 8A.
        std::vector<u8> drawn(texel_bytes);
        for (u32 i = 0; i < 4; ++i) {
            std::memcpy(&drawn[i * c.component_bytes], &c.values[i], c.component_bytes);
        }
        // DrawBytes clears with floats, but zero has the same bits as float and as integer, so the
        // zero clear holds for these formats too.
        const std::vector<u8> cleared(texel_bytes, 0);
        for (u32 y = 0; y < kFramebufferSize; ++y) {
            for (u32 x = 0; x < kFramebufferSize; ++x) {
                const bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
                const auto texel = bytes.begin() + (y * kFramebufferSize + x) * texel_bytes;
                // Compares raw bytes, so one loop serves component widths of 1, 2 and 4 bytes.
                ASSERT_TRUE(std::equal(texel, texel + texel_bytes,
                                       inside ? drawn.begin() : cleared.begin()))
                    << x << "," << y;
            }
        }
    }
}

// The lower-left half of the square as one triangle.
constexpr u32 kInteriorX = 6;
// Texel (6, 6) has its centre at (6.5, 6.5). The triangle has corners (4, 4), (12, 4) and (4, 12),
// so this centre is more than two texels away from the three edges, and a line or point drawn
// there does not reach it.
constexpr u32 kInteriorY = 6;

// Texels of the drawn colour; every other texel must hold the clear colour.
u32 CountDrawn(const std::vector<std::array<f32, 4>>& texels) {
    // A texel that is neither drawn nor clear fails the test but does not stop the count.
    u32 drawn = 0;
    for (const std::array<f32, 4>& texel : texels) {
        if (texel == kDrawn) {
            ++drawn;
        } else {
            EXPECT_EQ(texel, (std::array<f32, 4>{}));
        }
    }
    return drawn;
}

// Polygon modes of the key: a filled triangle covers its inside, its edges
// alone leave the inside clear, and its corners as points draw a few texels.
TEST_F(GraphicsPipelineTest, PolygonModesDrawFacesEdgesOrCorners) {
    // Line and point modes need this device feature; without it the keys could not be drawn as
    // asked.
    ASSERT_TRUE(instance->GetCoreFeatures().fillModeNonSolid);
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader));
    // The fill limits follow from the triangle's legs of 8 texels. Eight texel centres lie exactly
    // on the slanted edge: without them 7 + 6 + ... + 1 = 28 texels are covered, with them 8 + 7 +
    // ... + 1 = 36. The limits for lines and points are kept loose.
    const struct {
        const char* name;
        AmdGpu::PolygonMode mode;
        bool inside;
        u32 min_drawn;
        u32 max_drawn;
    } cases[] = {
        {"fill", AmdGpu::PolygonMode::Fill, true, 28, 36},
        {"line", AmdGpu::PolygonMode::Line, false, 12, 29},
        {"point", AmdGpu::PolygonMode::Point, false, 1, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsPipelineKey key = BaseKey(kTriangleList);
        // Clears the two mode bits that BaseKey set before putting in the case's mode; a plain OR
        // would mix the two values.
        key.raster_flags = (key.raster_flags & ~(3u << 5)) | (static_cast<u32>(c.mode) << 5);
        const auto pipeline = Make(key);
        ASSERT_TRUE(pipeline->pipeline);
        const std::vector<std::array<f32, 4>> texels = Draw(*pipeline, 3);
        const u32 drawn = CountDrawn(texels);
        EXPECT_GE(drawn, c.min_drawn);
        EXPECT_LE(drawn, c.max_drawn);
        // The count alone could not tell a thin fill from an outline, so the inside is looked at
        // as well.
        EXPECT_EQ(texels[kInteriorY * kFramebufferSize + kInteriorX] == kDrawn, c.inside);
    }
}

// A key of four samples rasterises four per texel: resolved, the texels on
// the triangle's slanted edge hold a quarter, half or three quarters of the
// colour; with one sample every texel is all or nothing.
TEST_F(GraphicsPipelineTest, FourSampleKeysDrawPartialCoverage) {
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader));
    for (const u8 samples : {u8{1}, u8{4}}) {
        SCOPED_TRACE(samples);
        GraphicsPipelineKey key = BaseKey(kTriangleList);
        // The counts in the key have to agree with the `samples` passed to DrawBytes, which
        // creates the attachment with that many.
        key.num_samples = samples;
        key.depth_samples = samples;
        key.color_samples[0] = samples;
        const auto pipeline = Make(key);
        ASSERT_TRUE(pipeline->pipeline);
        const std::vector<u8> bytes =
            DrawBytes({*pipeline->pipeline}, 3, vk::Format::eR32G32B32A32Sfloat, 16, {},
                      vk::Format::eUndefined, samples);
        std::vector<std::array<f32, 4>> texels(bytes.size() / 16);
        std::memcpy(texels.data(), bytes.data(), bytes.size());
        u32 partial = 0;
        for (const std::array<f32, 4>& texel : texels) {
            // The share of covered samples, from the red channel (1.0 drawn).
            const f32 share = texel[0];
            // With four samples the share is a whole number of quarters: two covered samples give
            // 0.5 and so 2. With one sample it can be just 0 or 4.
            const f32 quarters = share * 4.0f;
            ASSERT_EQ(quarters, std::round(quarters)) << share;
            for (u32 i = 0; i < 4; ++i) {
                // The target is cleared to zero, so averaging scales the colour by the share. Half
                // coverage gives (0.5, 0.125, 0.25, 0.5), again exact in binary.
                ASSERT_EQ(texel[i], kDrawn[i] * share) << i;
            }
            partial += share > 0.0f && share < 1.0f ? 1 : 0;
        }
        // Partly covered texels must occur with four samples and must not occur with one.
        EXPECT_EQ(partial > 0, samples == 4) << partial;
        // Full coverage well inside the triangle and none beyond the square, whichever sample
        // count is used.
        EXPECT_EQ(texels[kInteriorY * kFramebufferSize + kInteriorX], kDrawn);
        EXPECT_EQ(texels[13 * kFramebufferSize + 13], (std::array<f32, 4>{}));
    }
}

// MIN of source and destination colour on a unorm target: the main pass
// keeps the smaller, the squaring pass multiplies it by itself.
TEST_F(GraphicsPipelineTest, MinOfColoursIsSquaredByTheSecondPass) {
    using DF = AmdGpu::DataFormat;
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader, DF::Format8_8_8_8,
                            AmdGpu::NumberFormat::Unorm));
    GraphicsPipelineKey key = BaseKey(kRectList);
    key.color_targets[0].Set(static_cast<u32>(DF::Format8_8_8_8), 0, 0, 0);
    // Source colour MIN destination colour, blending on.
    key.blend_controls[0] = 2u | (2u << 5) | (8u << 8) | (1u << 30);
    // Vulkan's MIN blend operation ignores the blend factors, so multiplying the result by a
    // colour takes a second pipeline, which must have been created along with the main one.
    const auto pipeline = Make(key);
    ASSERT_TRUE(pipeline->pipeline);
    ASSERT_TRUE(pipeline->squaring_pipeline);
    // As bytes this is (153, 32, 191, 128) against the drawn (255, 64, 128, 255). The minimum
    // takes blue from the source and the others from the destination, so both sides of MIN are
    // exercised.
    const std::array<f32, 4> destination{0.6f, 0.125f, 0.75f, 0.5f};
    // The main pipeline has to come first in the list, since the second one squares what it finds
    // in the target.
    const std::vector<u8> bytes =
        DrawBytes({*pipeline->pipeline, *pipeline->squaring_pipeline}, 3,
                  vk::Format::eR8G8B8A8Unorm, 4, destination);
    for (u32 i = 0; i < 4; ++i) {
        // The minimum is taken on rounded bytes, because that is what the first pass leaves for
        // the second to read. Red is 153 / 255 = 0.6, squared 0.36, and so 92.
        const f32 smaller =
            std::min(Unorm8(kDrawn[i]), Unorm8(destination[i])) / 255.0f;
        const int expected = Unorm8(smaller * smaller);
        // Texel (8, 8) lies inside the square. The second pass rounds once more, hence a tolerance
        // of 1.
        EXPECT_NEAR(bytes[(8 * kFramebufferSize + 8) * 4 + i], expected, 1) << i;
        // The first four bytes are texel (0, 0), outside the square, where neither pass may change
        // the clear colour.
        EXPECT_EQ(bytes[i], Unorm8(destination[i])) << i;
    }
}

// The fetch shader's attributes as static and dynamic vertex input
// descriptions: formats as the host reads them, strides, and instance step
// rates by index mode.
TEST_F(GraphicsPipelineTest, VertexInputsFollowTheFetchShader) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader));
    // Index mode 0 steps per vertex, 1 and 2 step per instance at the two step rates given to
    // GetVertexInputs (3 and 5), and 3 steps with each instance. Some formats are expected as
    // plain unsigned integers, such as 8_8_8_8 uscaled as R8G8B8A8Uint.
    const struct {
        DF data_format;
        NF num_format;
        u32 stride;
        u8 index_mode;
        vk::Format format;
        vk::VertexInputRate rate;
        u32 divisor;
    } cases[] = {
        {DF::Format32_32_32_32, NF::Float, 16, 0, vk::Format::eR32G32B32A32Sfloat,
         vk::VertexInputRate::eVertex, 1},
        {DF::Format11_11_10, NF::Float, 4, 1, vk::Format::eB10G11R11UfloatPack32,
         vk::VertexInputRate::eInstance, 3},
        {DF::Format32, NF::Unorm, 8, 2, vk::Format::eR32Uint, vk::VertexInputRate::eInstance, 5},
        {DF::Format8_8_8_8, NF::Uscaled, 12, 3, vk::Format::eR8G8B8A8Uint,
         vk::VertexInputRate::eInstance, 1},
        {DF::Format8, NF::Float, 2, 0, vk::Format::eR8Uint, vk::VertexInputRate::eVertex, 1},
    };
    constexpr u32 kCount = static_cast<u32>(std::size(cases));
    std::array<AmdGpu::Buffer, kCount> table{};
    Shader::Gcn::FetchShaderData fetch;
    for (u32 i = 0; i < kCount; ++i) {
        // Each V# gets its own address, 0x1000, 0x2000 and so on, so that the check of the
        // returned buffers would notice a mix-up. Nothing is drawn from them here.
        table[i].base_address = 0x1000 * (i + 1);
        table[i].stride = cases[i].stride;
        table[i].num_records = 64;
        table[i].data_format = static_cast<u32>(cases[i].data_format);
        table[i].num_format = static_cast<u32>(cases[i].num_format);
        // The input index starts at 1 while the table starts at 0, so a mistaken use of one for
        // the other shows up. A V# takes four dwords, so attribute 2 is found at table dword 8.
        fetch.attributes.push_back({.input_index = static_cast<u8>(i + 1),
                                    .component_count = 4,
                                    .table_sgpr = 2,
                                    .table_dword = static_cast<u8>(4 * i),
                                    .index_vgpr = cases[i].index_mode});
    }
    // The table's address goes into user data 2, which the attributes name as table_sgpr. It is
    // set after BuildStages, which creates the stage, and before the vertex inputs are asked for.
    vertex_stage->SetPointer(2, SpirvTest::PlaceVertexTable(table));
    const auto pipeline = Make(BaseKey(kRectList), false, fetch);

    Vulkan::VertexInputList<vk::VertexInputAttributeDescription> attributes;
    Vulkan::VertexInputList<vk::VertexInputBindingDescription> bindings;
    Vulkan::VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    Vulkan::VertexInputList<AmdGpu::Buffer> buffers;
    // The last two arguments are the step rates; they have to come back as the divisors of index
    // modes 1 and 2.
    pipeline->GetVertexInputs(attributes, bindings, divisors, buffers, 3, 5);
    Vulkan::VertexInputList<vk::VertexInputAttributeDescription2EXT> attributes2;
    Vulkan::VertexInputList<vk::VertexInputBindingDescription2EXT> bindings2;
    Vulkan::VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors2;
    Vulkan::VertexInputList<AmdGpu::Buffer> buffers2;
    // The same query in the types of the dynamic vertex input extension, whose binding description
    // has the divisor built in. The separate list is therefore expected to stay empty.
    pipeline->GetVertexInputs(attributes2, bindings2, divisors2, buffers2, 3, 5);

    ASSERT_EQ(attributes.size(), kCount);
    ASSERT_EQ(bindings.size(), kCount);
    ASSERT_EQ(attributes2.size(), kCount);
    ASSERT_EQ(bindings2.size(), kCount);
    EXPECT_TRUE(divisors2.empty());
    // The separate list has entries for the per-instance bindings alone, so it needs its own
    // position: cases 1, 2 and 3 use entries 0, 1 and 2, with divisors 3, 5 and 1.
    std::size_t divisor_at = 0;
    for (u32 i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        EXPECT_EQ(attributes[i].location, i + 1);
        EXPECT_EQ(attributes[i].binding, i + 1);
        EXPECT_EQ(attributes[i].format, c.format);
        EXPECT_EQ(attributes[i].offset, 0u);
        EXPECT_EQ(bindings[i].binding, i + 1);
        EXPECT_EQ(bindings[i].stride, c.stride);
        EXPECT_EQ(bindings[i].inputRate, c.rate);
        EXPECT_EQ(attributes2[i].format, c.format);
        EXPECT_EQ(bindings2[i].stride, c.stride);
        EXPECT_EQ(bindings2[i].inputRate, c.rate);
        EXPECT_EQ(bindings2[i].divisor, c.divisor);
        EXPECT_EQ(buffers[i].base_address, table[i].base_address);
        if (c.rate == vk::VertexInputRate::eInstance) {
            // Checked before indexing, in case the list is shorter than expected.
            ASSERT_LT(divisor_at, divisors.size());
            EXPECT_EQ(divisors[divisor_at].binding, i + 1);
            EXPECT_EQ(divisors[divisor_at].divisor, c.divisor);
            ++divisor_at;
        }
    }
    // Catches surplus entries, such as one for a per-vertex binding.
    EXPECT_EQ(divisor_at, divisors.size());
}

// The fetch shader of the static vertex input test: a position per vertex
// (v0), and two offsets per instance at step rates 0 (v1) and 1 (v2), from
// the V# table in user data 2-3.
constexpr const char* kFetchThreeStreams = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_load_dwordx4 s[16:19], s[2:3], 0x8
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
buffer_load_format_xyzw v[8:11], v1, s[12:15], 0 idxen
buffer_load_format_xyzw v[12:15], v2, s[16:19], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// Calls the fetch shader (user data 4-5) and moves the vertex by both offsets.
constexpr const char* kOffsetVertices = R"(
s_swappc_b64 s[0:1], s[4:5]
v_add_f32 v4, v4, v8
v_add_f32 v5, v5, v9
v_add_f32 v4, v4, v12
v_add_f32 v5, v5, v13
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// A host-visible vertex buffer holding the given float4 records.
class VertexBuffer {
public:
    // Expects at least one record, as Vulkan does not allow a buffer of size zero.
    VertexBuffer(const Vulkan::Instance& instance, const std::vector<std::array<f32, 4>>& records)
        : allocator{instance.GetAllocator()} {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = records.size() * sizeof(records[0]);
        buffer_info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        VmaAllocationCreateInfo allocation_info{};
        // The first flag keeps the memory mapped from creation, which is what fills in pMappedData
        // for the copy below. The second asks for memory the host can access.
        allocation_info.flags =
            VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer, &allocation,
                                  &info),
                  VK_SUCCESS);
        std::memcpy(info.pMappedData, records.data(), buffer_info.size);
        // Needed where the memory is not host-coherent, as the device might otherwise not see the
        // records.
        vmaFlushAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
    }
    // The buffer must outlive the draw that reads it. DrawBytes waits for its submission, so it
    // may go once that has returned.
    ~VertexBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    // A copy would hold the same handles, and they would then be destroyed twice.
    VertexBuffer(const VertexBuffer&) = delete;
    VertexBuffer& operator=(const VertexBuffer&) = delete;

    vk::Buffer Handle() const {
        return vk::Buffer{buffer};
    }

private:
    VmaAllocator allocator;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
};

// Run in a child by the test below, with the vertex-input dynamic state
// hidden: the pipeline carries the fetch shader's inputs, divisors included.
// Four instances of a 4 x 4 texel square: instance i moves by the record
// i / 2 of the step-rate-0 stream (rows) and i of the step-rate-1 stream
// (columns), so the squares drawn show which records were read.
TEST_F(GraphicsPipelineTest, DISABLED_StaticVertexInputChild) {
    // If the extension were still visible, the pipeline could leave its vertex input dynamic and
    // the test would not cover the static path.
    ASSERT_FALSE(instance->IsVertexInputDynamicStateSupported());
    constexpr u32 kStepRate0 = 2;
    constexpr u32 kStepRate1 = 1;
    constexpr f32 kCell = 0.5f; // a quarter of the target in clip space
    // Two triangles over clip space -1 to -0.5, which is texels 0 to 3 in both directions: the
    // corner cell from which the instances are moved.
    const std::vector<std::array<f32, 4>> square{
        {-1, -1, 0, 1}, {-0.5f, -1, 0, 1}, {-1, -0.5f, 0, 1},
        {-1, -0.5f, 0, 1}, {-0.5f, -1, 0, 1}, {-0.5f, -0.5f, 0, 1}};
    // Rows 0 and 2; the records past them would put squares in row 3.
    const std::vector<std::array<f32, 4>> rows{
        {0, 0, 0, 0}, {0, 2 * kCell, 0, 0}, {0, 3 * kCell, 0, 0}, {0, 3 * kCell, 0, 0}};
    // One cell further for each instance, so a step rate other than 1 would put squares in the
    // wrong columns.
    const std::vector<std::array<f32, 4>> columns{
        {0, 0, 0, 0}, {kCell, 0, 0, 0}, {2 * kCell, 0, 0, 0}, {3 * kCell, 0, 0, 0}};
    const u32* const fetch_in_guest =
        SpirvTest::PlaceFetchShader(RecompilerTest::AssembleGcn(kFetchThreeStreams));
    // The order is that of the V#s in the table, and so of the loads in the fetch shader: v0
    // indexes the square, v1 the rows and v2 the columns.
    const std::array<const std::vector<std::array<f32, 4>>*, 3> streams{&square, &rows, &columns};
    std::array<AmdGpu::Buffer, 3> table{};
    for (u32 i = 0; i < 3; ++i) {
        table[i].base_address = reinterpret_cast<uintptr_t>(streams[i]->data());
        table[i].stride = 16;
        table[i].num_records = static_cast<u32>(streams[i]->size());
        table[i].data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        table[i].num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        table[i].dst_sel_x = 4, table[i].dst_sel_y = 5, table[i].dst_sel_z = 6,
        table[i].dst_sel_w = 7;
    }
    // Captures locals by reference, so it must not outlive this test; BuildStages calls it below.
    // The pointers go where the shaders expect them: the table in user data 2-3, the fetch shader
    // in 4-5.
    prepare_vertex = [&](GcnStage& vertex) {
        vertex.SetPointer(2, SpirvTest::PlaceVertexTable(table));
        vertex.SetPointer(4, fetch_in_guest);
        vertex.runtime_info.vgpr_comp_count = 3;
        vertex.runtime_info.sw_info.vertex.step_rate_0 = kStepRate0;
        vertex.runtime_info.sw_info.vertex.step_rate_1 = kStepRate1;
    };
    ASSERT_TRUE(BuildStages(kOffsetVertices, kPixelShader));
    // The attributes are recovered from the built vertex stage, one for each of the three buffer
    // loads.
    const auto fetch = Shader::Gcn::ParseFetchShader(vertex_stage->info);
    ASSERT_TRUE(fetch);
    ASSERT_EQ(fetch->attributes.size(), 3u);
    const auto pipeline = Make(BaseKey(kTriangleList), false, *fetch);
    ASSERT_TRUE(pipeline->pipeline);
    // Three bindings but two divisors: the rows and the columns step per instance, the square per
    // vertex.
    ASSERT_EQ(support.vertex_bindings.size(), 3u);
    ASSERT_EQ(support.binding_divisors.size(), 2u);

    std::vector<std::unique_ptr<VertexBuffer>> buffers;
    std::vector<vk::Buffer> handles(support.vertex_bindings.size());
    std::vector<vk::DeviceSize> offsets(handles.size(), 0);
    std::vector<vk::DeviceSize> strides(handles.size(), 16);
    // Starts at the largest value so that the first comparison replaces it. The lowest binding
    // number is searched for rather than taken to be zero.
    u32 first_binding = ~0u;
    for (u32 i = 0; i < 3; ++i) {
        buffers.push_back(std::make_unique<VertexBuffer>(*instance, *streams[i]));
        const u32 binding = support.vertex_bindings[i].binding;
        first_binding = std::min(first_binding, binding);
    }
    // Slots count from the lowest binding: with bindings 1, 2 and 3 the handles go to slots 0, 1
    // and 2. The three numbers have to be consecutive, as there are just three slots. This needs
    // first_binding, hence a second loop.
    for (u32 i = 0; i < 3; ++i) {
        handles[support.vertex_bindings[i].binding - first_binding] = buffers[i]->Handle();
    }
    const auto bind = [&](vk::CommandBuffer cmdbuf) {
        // The stride of 16 is one float4 record, as in the V#s.
        cmdbuf.bindVertexBuffers2(first_binding, handles, offsets, {}, strides);
    };
    // Six vertices for the two triangles, and four instances.
    const std::vector<u8> bytes =
        DrawBytes({*pipeline->pipeline}, 6, vk::Format::eR32G32B32A32Sfloat, 16, {},
                  vk::Format::eUndefined, 1, bind, 4);
    std::vector<std::array<f32, 4>> texels(bytes.size() / 16);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    // Column and row of the four squares. Instance 2 reads row record 2 / 2 = 1, two cells down,
    // and column record 2, two cells across, so it fills cell (2, 2). Had the row stream advanced
    // with each instance, it would be in row 3.
    const std::array<std::array<u32, 2>, 4> cells{{{0, 0}, {1, 0}, {2, 2}, {3, 2}}};
    for (u32 y = 0; y < kFramebufferSize; ++y) {
        for (u32 x = 0; x < kFramebufferSize; ++x) {
            const bool inside = std::ranges::any_of(cells, [&](const std::array<u32, 2>& cell) {
                // A cell is 4 texels wide, so x / 4 is the column and y / 4 the row.
                return x / 4 == cell[0] && y / 4 == cell[1];
            });
            const std::array<f32, 4> expected = inside ? kDrawn : std::array<f32, 4>{};
            ASSERT_EQ(texels[y * kFramebufferSize + x], expected) << x << "," << y;
        }
    }
    // Tells the parent that the picture was really checked; a failed ASSERT above returns before
    // reaching it.
    std::printf("static vertex input drawn\n");
}

// The test binary starts itself with a filter for the one disabled test. A separate process is
// needed because the extension has to be hidden before the instance is created. Outside the
// fixture, this test does not need a device of its own.
TEST(GraphicsPipelineStaticInput, FetchShaderInputsReadTheirVerticesAndInstances) {
    const ::Test::ChildResult child = ::Test::RunChild(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=GraphicsPipelineTest.DISABLED_StaticVertexInputChild"},
        {"QUARN_HIDE_EXTENSIONS=VK_EXT_vertex_input_dynamic_state"}, 120);
    EXPECT_TRUE(child.exited && child.status == 0) << child.out << child.err;
    // The exit status is not enough, since a filter that matches no test also ends with success.
    EXPECT_NE(child.out.find("static vertex input drawn"), std::string::npos) << child.out;
}

// Run in a child by the test below: builds four pipelines and says which
// ended with one.
TEST_F(GraphicsPipelineTest, DISABLED_RefusalChild) {
    // The stages and the key stay the same for the four builds, so a build that differs does so
    // because of its number.
    ASSERT_TRUE(BuildStages(kRectVertices, kPixelShader));
    for (int i = 1; i <= 4; ++i) {
        const auto pipeline = Make(BaseKey(kTriangleList));
        // An absent pipeline is printed rather than treated as a failure, which leaves the verdict
        // to the parent and lets the child exit with 0 in both of its cases.
        std::printf("pipeline %d: %s\n", i, pipeline->pipeline ? "present" : "absent");
        // Output to a pipe is buffered in blocks, so without the flush, lines could be lost if a
        // later build ended the process.
        std::fflush(stdout);
    }
}

// The environment variable picks the third build in both cases. With 3 it is refused once and then
// succeeds without the pipeline cache; with -3 the second attempt is refused too, and the pipeline
// stays absent.
TEST(GraphicsPipelineRefusal, TheNumberedConstructionIsRefusedOnceOrTwice) {
    const struct {
        const char* value;
        const char* line_end;
        const char* third;
    } cases[] = {
        {"3", "created without the pipeline cache", "pipeline 3: present"},
        {"-3", "refused again: its draws are skipped", "pipeline 3: absent"},
    };
    for (const auto& c : cases) {
        const ::Test::ChildResult child = ::Test::RunChild(
            {"/proc/self/exe", "--gtest_also_run_disabled_tests",
             "--gtest_filter=GraphicsPipelineTest.DISABLED_RefusalChild"},
            {std::string{"QUARN_TEST_PIPELINE_FAIL="} + c.value}, 120);
        EXPECT_TRUE(child.exited && child.status == 0) << child.out << child.err;
        const std::string line = std::string{"GPU: the driver refused graphics pipeline 0x"};
        const auto at = child.out.find(line);
        // Has to stop the test on failure, as substr below would throw for a position that was not
        // found.
        ASSERT_NE(at, std::string::npos) << child.out;
        // Searching on from the next character shows that the message was printed just once, even
        // when both attempts were refused.
        EXPECT_EQ(child.out.find(line, at + 1), std::string::npos) << child.out;
        // Cut at the end of the line, so that the reason and the outcome must stand in the same
        // message and not somewhere later in the output.
        const std::string rest = child.out.substr(at, child.out.find('\n', at) - at);
        EXPECT_NE(rest.find(std::string{"(ErrorInitializationFailed); "} + c.line_end),
                  std::string::npos)
            << rest;
        EXPECT_NE(child.out.find(c.third), std::string::npos) << child.out;
        // The refusal must stay with the third build: the two before it and the one after it
        // succeed in both cases.
        for (const char* other : {"pipeline 1: present", "pipeline 2: present",
                                  "pipeline 4: present"}) {
            EXPECT_NE(child.out.find(other), std::string::npos) << child.out;
        }
    }
}

} // namespace
