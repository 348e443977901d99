/*
 * Draws a vertex and a pixel program with Vulkan, and computes the picture the same two programs
 * should give on the IR evaluator. GcnStage::Build has to run first for both stages: it leaves
 * SPIR-V words, which Draw compiles into a pipeline, and the translated program, which Evaluate
 * runs. Both roads find the vertex data through the fetch shader and its V#s in guest memory. Draw
 * records, submits and waits before it reads the targets back; Evaluate runs the vertices,
 * rasterises the triangles on the CPU and runs the pixel program over the fragments. Tessellation
 * stages come as finished SPIR-V in the setup and take part only in Draw.
 */
#include "graphics_bed.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "guest_memory.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "spirv_check.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace SpirvTest {

namespace {

using Shader::IR::Attribute;
using GcnTestEval::Wave;

// Float targets keep the pixel program's outputs without rounding to a narrower format, and their
// texels are read back directly as Texel.
constexpr vk::Format kTargetFormat = vk::Format::eR32G32B32A32Sfloat;
constexpr u32 kTexelBytes = sizeof(Texel);
// One f32 per pixel, which is how Draw sizes and reads the depth readback.
constexpr vk::Format kDepthFormat = vk::Format::eD32Sfloat;

// The vertex formats the bed's fetch shaders read: 32-bit floats.
vk::Format VertexFormat(const AmdGpu::Buffer& sharp) {
    // A failed expectation is recorded and the function goes on, so the format is still chosen
    // from the component count alone.
    EXPECT_EQ(sharp.num_format, static_cast<u32>(AmdGpu::NumberFormat::Float));
    switch (static_cast<AmdGpu::DataFormat>(sharp.data_format)) {
    case AmdGpu::DataFormat::Format32:
        return vk::Format::eR32Sfloat;
    case AmdGpu::DataFormat::Format32_32:
        return vk::Format::eR32G32Sfloat;
    case AmdGpu::DataFormat::Format32_32_32:
        return vk::Format::eR32G32B32Sfloat;
    case AmdGpu::DataFormat::Format32_32_32_32:
        return vk::Format::eR32G32B32A32Sfloat;
    default:
        ADD_FAILURE() << "vertex data format " << sharp.data_format;
        return vk::Format::eUndefined;
    }
}

// The evaluator's counterpart to VertexFormat: how many components come from memory before the
// defaults take over. Formats outside the listed three count as four.
u32 ComponentsOf(const AmdGpu::Buffer& sharp) {
    switch (static_cast<AmdGpu::DataFormat>(sharp.data_format)) {
    case AmdGpu::DataFormat::Format32:
        return 1;
    case AmdGpu::DataFormat::Format32_32:
        return 2;
    case AmdGpu::DataFormat::Format32_32_32:
        return 3;
    default:
        return 4;
    }
}

// The guest memory a V# names, as the host sees it.
std::span<const u8> SharpMemory(const AmdGpu::Buffer& sharp) {
    const u64 address = sharp.base_address;
    // A stride of 0 means the records are bytes, so the size is then num_records itself: 3 records
    // of stride 16 and 48 records of stride 0 both span 48 bytes. Widening to u64 first keeps the
    // product from wrapping at 32 bits. The span only borrows the memory.
    return {reinterpret_cast<const u8*>(static_cast<uintptr_t>(address)),
            u64{sharp.num_records} * std::max<u32>(sharp.stride, 1)};
}

// A host-visible buffer of one usage, filled from `bytes`.
class UploadBuffer {
public:
    UploadBuffer(const Vulkan::Instance& instance, std::span<const u8> bytes,
                 VkBufferUsageFlags usage)
        : allocator{instance.GetAllocator()} {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // Vulkan does not allow a buffer of size 0, so an empty V# still gets 16 bytes.
        buffer_info.size = std::max<size_t>(bytes.size(), 16);
        buffer_info.usage = usage;
        VmaAllocationCreateInfo allocation_info{};
        // The mapped flag makes VMA fill in info.pMappedData, which the copy below writes through
        // without a separate map and unmap.
        allocation_info.flags =
            VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
        VmaAllocationInfo info{};
        EXPECT_EQ(vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer, &allocation,
                                  &info),
                  VK_SUCCESS);
        std::memcpy(info.pMappedData, bytes.data(), bytes.size());
        // Needed where the chosen memory is not host-coherent, as the device might otherwise not
        // see the copied bytes.
        vmaFlushAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
    }
    ~UploadBuffer() {
        vmaDestroyBuffer(allocator, buffer, allocation);
    }
    // The destructor frees the buffer, so a copy would free it a second time.
    UploadBuffer(const UploadBuffer&) = delete;
    UploadBuffer& operator=(const UploadBuffer&) = delete;

    vk::Buffer Handle() const {
        return vk::Buffer{buffer};
    }

private:
    // Borrowed from the instance, which therefore has to outlive the buffer.
    VmaAllocator allocator;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
};

// One colour target and the view drawn through.
class ColourTarget {
public:
    // Serves for depth as well: passing kDepthFormat switches the usage flag and the view's
    // aspect, and any other format is treated as colour.
    ColourTarget(const Vulkan::Instance& instance, u32 width, u32 height,
                 vk::Format format = kTargetFormat)
        : device{instance.GetDevice()}, allocator{instance.GetAllocator()} {
        const bool is_depth = format == kDepthFormat;
        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = static_cast<VkFormat>(format);
        image_info.extent = {width, height, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = 1;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Besides being drawn to, the image is the source of the copy into the readback buffer,
        // which needs the transfer usage.
        image_info.usage = (is_depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                     : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) |
                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
        EXPECT_EQ(vmaCreateImage(allocator, &image_info, &allocation_info, &image, &allocation,
                                 nullptr),
                  VK_SUCCESS);
        view = device
                   .createImageView({.image = image,
                                     .viewType = vk::ImageViewType::e2D,
                                     .format = format,
                                     .subresourceRange = {is_depth
                                                              ? vk::ImageAspectFlagBits::eDepth
                                                              : vk::ImageAspectFlagBits::eColor,
                                                          0, 1, 0, 1}})
                   .value;
    }
    ~ColourTarget() {
        // The view refers to the image, so it goes first.
        device.destroyImageView(view);
        vmaDestroyImage(allocator, image, allocation);
    }
    ColourTarget(const ColourTarget&) = delete;
    ColourTarget& operator=(const ColourTarget&) = delete;

    vk::Image Image() const {
        return vk::Image{image};
    }
    vk::ImageView View() const {
        return view;
    }

private:
    vk::Device device;
    VmaAllocator allocator;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    vk::ImageView view;
};

// The vertex inputs of the fetch shader: one binding per attribute, holding
// the memory of its V# from the attribute's offset on.
struct VertexInputs {
    // The three lists grow together, and an index into buffers is also the binding number that
    // Record binds it to.
    std::vector<vk::VertexInputBindingDescription> bindings;
    std::vector<vk::VertexInputAttributeDescription> attributes;
    // The command buffer refers to these while it executes, so they have to live until Submit has
    // returned.
    std::vector<std::unique_ptr<UploadBuffer>> buffers;
};

} // namespace

namespace {

// Copies the bytes to an address in guest memory, where the programs' pointers have to lead. The
// copy is independent of the caller's array, and nothing in this file releases it again. Throws if
// guest memory cannot be mapped or has run out.
void* PlaceInGuest(const void* bytes, std::size_t size) {
    // The mapping is tried once, on the first call, and its outcome is kept: after a failure each
    // later call throws too.
    static const bool mapped = Host::MapGuestMemory();
    if (!mapped) {
        throw std::runtime_error("no guest memory for the fetch shader and its table");
    }
    const u64 address = Host::AllocateGuest(size, 0x100);
    if (address == 0) {
        throw std::runtime_error("guest memory is used up");
    }
    std::memcpy(reinterpret_cast<void*>(address), bytes, size);
    return reinterpret_cast<void*>(address);
}

} // namespace

// The returned address can go straight into GcnStage::SetPointer; the span's own memory is not
// needed afterwards.
const u32* PlaceFetchShader(std::span<const u32> code) {
    return static_cast<const u32*>(PlaceInGuest(code.data(), code.size_bytes()));
}

// The pointer is not const, so a test can still change the V#s in the table after placing them.
AmdGpu::Buffer* PlaceVertexTable(std::span<const AmdGpu::Buffer> sharps) {
    return static_cast<AmdGpu::Buffer*>(PlaceInGuest(sharps.data(), sharps.size_bytes()));
}

namespace {

// Turns the fetch shader's attributes into Vulkan vertex input state. The attributes are found
// through the stage's info, so the fetch shader and the V# table must be in place before the call.
// Without a fetch shader the lists stay empty and the draw has no vertex buffers.
VertexInputs MakeVertexInputs(const Vulkan::Instance& instance, const GcnStage& vertex) {
    VertexInputs inputs;
    const auto fetch = Shader::Gcn::ParseFetchShader(vertex.info);
    if (!fetch) {
        return inputs;
    }
    for (const Shader::Gcn::VertexAttribute& attribute : fetch->attributes) {
        const AmdGpu::Buffer sharp = attribute.GetSharp(vertex.info);
        const u32 binding = static_cast<u32>(inputs.bindings.size());
        // An attribute indexed by VGPR 0 advances with the vertex; one indexed by another VGPR
        // advances with the instance.
        inputs.bindings.push_back({.binding = binding,
                                   .stride = static_cast<u32>(sharp.stride),
                                   .inputRate = attribute.index_vgpr == 0
                                                    ? vk::VertexInputRate::eVertex
                                                    : vk::VertexInputRate::eInstance});
        // The offset is 0 because each attribute has its own buffer that starts at its first
        // element. Attributes interleaved in one guest block are thus uploaded once each. The
        // location is the input index, which the evaluator uses as the Param number.
        inputs.attributes.push_back({.location = attribute.input_index,
                                     .binding = binding,
                                     .format = VertexFormat(sharp),
                                     .offset = 0});
        inputs.buffers.push_back(std::make_unique<UploadBuffer>(
            instance, SharpMemory(sharp), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
    }
    return inputs;
}

// One past the highest slot in use, not the number of slots in use: targets 0 and 2 give 3, with
// slot 1 as a hole. No target gives 0. The pipeline, the attachments and the readbacks are all
// sized by it, so their indices agree.
u32 TargetCount(const DrawSetup& setup) {
    u32 count = 0;
    for (u32 k = 0; k < setup.targets.size(); ++k) {
        if (setup.targets[k]) {
            count = k + 1;
        }
    }
    return count;
}

// Both stages are required; with only one of them the draw is an ordinary triangle list.
bool HasTessellation(const DrawSetup& setup) {
    return !setup.tess_control.empty() && !setup.tess_eval.empty();
}

// Modules: vertex, pixel, then the control and evaluation stages if any.
vk::Pipeline MakePipeline(vk::Device device, vk::PipelineLayout layout,
                          const std::vector<vk::ShaderModule>& modules,
                          const VertexInputs& inputs, const DrawSetup& setup) {
    // The indices rely on the order in which Draw compiles the modules: vertex, pixel, then
    // control and evaluation.
    std::vector<vk::PipelineShaderStageCreateInfo> stages{
        {.stage = vk::ShaderStageFlagBits::eVertex, .module = modules[0], .pName = "main"},
        {.stage = vk::ShaderStageFlagBits::eFragment, .module = modules[1], .pName = "main"}};
    const bool tessellated = HasTessellation(setup);
    if (tessellated) {
        stages.push_back({.stage = vk::ShaderStageFlagBits::eTessellationControl,
                          .module = modules[2],
                          .pName = "main"});
        stages.push_back({.stage = vk::ShaderStageFlagBits::eTessellationEvaluation,
                          .module = modules[3],
                          .pName = "main"});
    }
    const vk::PipelineTessellationStateCreateInfo tessellation{
        .patchControlPoints = setup.patch_control_points};
    // The comparison passes for any depth, so the attachment records the depth of the last
    // fragment written rather than the nearest one. It is attached to the pipeline only when the
    // setup asks for depth.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = true,
        .depthWriteEnable = true,
        .depthCompareOp = vk::CompareOp::eAlways};
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .vertexBindingDescriptionCount = static_cast<u32>(inputs.bindings.size()),
        .pVertexBindingDescriptions = inputs.bindings.data(),
        .vertexAttributeDescriptionCount = static_cast<u32>(inputs.attributes.size()),
        .pVertexAttributeDescriptions = inputs.attributes.data()};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = tessellated ? vk::PrimitiveTopology::ePatchList
                                : vk::PrimitiveTopology::eTriangleList};
    const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
    // The defaults fill polygons and cull nothing, so triangles of either winding are drawn, as
    // Rasterise also accepts both.
    const vk::PipelineRasterizationStateCreateInfo rasterization{.lineWidth = 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1};
    const u32 count = TargetCount(setup);
    // A hole keeps an undefined format and an empty write mask, so the slots after it keep their
    // numbers and the shader's output to it goes nowhere.
    std::vector<vk::Format> formats(count, vk::Format::eUndefined);
    std::vector<vk::PipelineColorBlendAttachmentState> blends(count);
    for (u32 k = 0; k < count; ++k) {
        if (setup.targets[k]) {
            formats[k] = kTargetFormat;
            blends[k].colorWriteMask =
                vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
        }
    }
    const vk::PipelineColorBlendStateCreateInfo blend{.attachmentCount = count,
                                                      .pAttachments = blends.data()};
    // Size-dependent state is left out of the pipeline; Record has to set the viewport and scissor
    // before the draw.
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data()};
    // Dynamic rendering uses no render pass object, so the attachment formats are given here and
    // must match the views that Record passes to beginRendering.
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = count,
        .pColorAttachmentFormats = formats.data(),
        .depthAttachmentFormat = setup.depth ? kDepthFormat : vk::Format::eUndefined};
    const vk::GraphicsPipelineCreateInfo info{.pNext = &rendering,
                                              .stageCount = static_cast<u32>(stages.size()),
                                              .pStages = stages.data(),
                                              .pVertexInputState = &vertex_input,
                                              .pInputAssemblyState = &input_assembly,
                                              .pTessellationState =
                                                  tessellated ? &tessellation : nullptr,
                                              .pViewportState = &viewport,
                                              .pRasterizationState = &rasterization,
                                              .pMultisampleState = &multisample,
                                              .pDepthStencilState =
                                                  setup.depth ? &depth_stencil : nullptr,
                                              .pColorBlendState = &blend,
                                              .pDynamicState = &dynamic,
                                              .layout = layout};
    const auto [result, pipeline] = device.createGraphicsPipeline({}, info);
    EXPECT_EQ(result, vk::Result::eSuccess);
    // A null pipeline tells Draw to submit nothing; the failed expectation has already marked the
    // test.
    return result == vk::Result::eSuccess ? pipeline : vk::Pipeline{};
}

// Records the whole draw: images into attachment layouts, the draw itself, images into transfer
// layouts, copies into the readbacks and a last barrier for the host. The lists targets and
// readbacks are parallel, with null in both for a hole. The two depth pointers are either both set
// or both null.
void Record(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline, vk::PipelineLayout layout,
            const VertexInputs& inputs, const DrawSetup& setup,
            const std::vector<std::unique_ptr<ColourTarget>>& targets,
            const std::vector<std::unique_ptr<VulkanTest::HostBuffer>>& readbacks,
            const ColourTarget* depth, const VulkanTest::HostBuffer* depth_readback) {
    const vk::ImageSubresourceRange depth_range{vk::ImageAspectFlagBits::eDepth, 0, 1, 0, 1};
    const vk::RenderingAttachmentInfo depth_attachment{
        .imageView = depth ? depth->View() : vk::ImageView{},
        .imageLayout = vk::ImageLayout::eDepthAttachmentOptimal,
        .loadOp = vk::AttachmentLoadOp::eClear,
        .storeOp = vk::AttachmentStoreOp::eStore,
        .clearValue = {.depthStencil = {.depth = 1.0f, .stencil = 0}}};
    if (depth) {
        // Starting from the undefined layout discards the image's contents, which is fine because
        // the load operation clears it.
        const vk::ImageMemoryBarrier to_depth{
            .srcAccessMask = {},
            .dstAccessMask = vk::AccessFlagBits::eDepthStencilAttachmentWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eDepthAttachmentOptimal,
            .image = depth->Image(),
            .subresourceRange = depth_range};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                               vk::PipelineStageFlagBits::eEarlyFragmentTests |
                                   vk::PipelineStageFlagBits::eLateFragmentTests,
                               {}, {}, {}, to_depth);
    }
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    std::vector<vk::ImageMemoryBarrier> to_attachment;
    // Entries for holes stay default-constructed with a null view, which dynamic rendering accepts
    // as an unused attachment.
    std::vector<vk::RenderingAttachmentInfo> attachments(TargetCount(setup));
    for (u32 k = 0; k < attachments.size(); ++k) {
        if (!targets[k]) {
            continue;
        }
        to_attachment.push_back({.srcAccessMask = {},
                                 .dstAccessMask = vk::AccessFlagBits::eColorAttachmentWrite,
                                 .oldLayout = vk::ImageLayout::eUndefined,
                                 .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
                                 .image = targets[k]->Image(),
                                 .subresourceRange = range});
        attachments[k] = {.imageView = targets[k]->View(),
                          .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
                          .loadOp = vk::AttachmentLoadOp::eClear,
                          .storeOp = vk::AttachmentStoreOp::eStore,
                          .clearValue = vk::ClearColorValue{setup.clear}};
    }
    // The layout change has to be finished before the clear and the colour writes, which happen in
    // the colour output stage.
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                           vk::PipelineStageFlagBits::eColorAttachmentOutput, {}, {}, {},
                           to_attachment);
    cmdbuf.beginRendering({.renderArea = {{0, 0}, {setup.width, setup.height}},
                           .layerCount = 1,
                           .colorAttachmentCount = static_cast<u32>(attachments.size()),
                           .pColorAttachments = attachments.data(),
                           .pDepthAttachment = depth ? &depth_attachment : nullptr});
    cmdbuf.setViewport(0, vk::Viewport{0.0f, 0.0f, static_cast<f32>(setup.width),
                                       static_cast<f32>(setup.height), 0.0f, 1.0f});
    cmdbuf.setScissor(0, vk::Rect2D{{0, 0}, {setup.width, setup.height}});
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    for (u32 i = 0; i < inputs.buffers.size(); ++i) {
        cmdbuf.bindVertexBuffers(i, inputs.buffers[i]->Handle(), vk::DeviceSize{0});
    }
    // The stage flags have to cover the same stages as the push constant range in Draw's pipeline
    // layout, which is why both name all graphics stages.
    cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eAllGraphics, 0,
                         sizeof(Shader::PushData), &setup.push);
    cmdbuf.draw(setup.vertex_count, setup.instance_count, setup.first_vertex, 0);
    cmdbuf.endRendering();

    // The copies may read only after the colour writes are finished and visible, and only from an
    // image in a transfer layout.
    std::vector<vk::ImageMemoryBarrier> to_transfer;
    for (const auto& target : targets) {
        if (target) {
            to_transfer.push_back({.srcAccessMask = vk::AccessFlagBits::eColorAttachmentWrite,
                                   .dstAccessMask = vk::AccessFlagBits::eTransferRead,
                                   .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
                                   .newLayout = vk::ImageLayout::eTransferSrcOptimal,
                                   .image = target->Image(),
                                   .subresourceRange = range});
        }
    }
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eColorAttachmentOutput,
                           vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_transfer);
    for (u32 k = 0; k < targets.size(); ++k) {
        if (!targets[k]) {
            continue;
        }
        // A row length left at 0 means tightly packed rows, so pixel (x, y) lands at index y *
        // width + x, the index Evaluate uses for its colours.
        const vk::BufferImageCopy copy{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {setup.width, setup.height, 1}};
        cmdbuf.copyImageToBuffer(targets[k]->Image(), vk::ImageLayout::eTransferSrcOptimal,
                                 readbacks[k]->Handle(), copy);
    }
    if (depth) {
        const vk::ImageMemoryBarrier depth_to_transfer{
            .srcAccessMask = vk::AccessFlagBits::eDepthStencilAttachmentWrite,
            .dstAccessMask = vk::AccessFlagBits::eTransferRead,
            .oldLayout = vk::ImageLayout::eDepthAttachmentOptimal,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .image = depth->Image(),
            .subresourceRange = depth_range};
        // Depth stores take place in the late fragment tests, so the copy has to wait for that
        // stage rather than for colour output.
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eLateFragmentTests,
                               vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                               depth_to_transfer);
        const vk::BufferImageCopy copy{
            .imageSubresource = {vk::ImageAspectFlagBits::eDepth, 0, 0, 1},
            .imageExtent = {setup.width, setup.height, 1}};
        cmdbuf.copyImageToBuffer(depth->Image(), vk::ImageLayout::eTransferSrcOptimal,
                                 depth_readback->Handle(), copy);
    }
    // The copies and the shaders' own writes through device addresses.
    const vk::MemoryBarrier to_host{.srcAccessMask = vk::AccessFlagBits::eTransferWrite |
                                                     vk::AccessFlagBits::eShaderWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer |
                               vk::PipelineStageFlagBits::eVertexShader |
                               vk::PipelineStageFlagBits::eFragmentShader,
                           vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
}

// Records through the callback, submits and blocks until the GPU has finished. After it returns,
// the readbacks can be read and whatever the commands referred to can be destroyed.
void Submit(const Vulkan::Instance& instance,
            const std::function<void(vk::CommandBuffer)>& record) {
    const vk::Device device = instance.GetDevice();
    // A pool of its own for one command buffer; destroying the pool at the end frees the command
    // buffer too.
    const vk::CommandPool pool =
        device.createCommandPool({.queueFamilyIndex = instance.GetQueueFamilyIndex()}).value;
    const vk::CommandBuffer cmdbuf = device
                                         .allocateCommandBuffers(
                                             {.commandPool = pool,
                                              .level = vk::CommandBufferLevel::ePrimary,
                                              .commandBufferCount = 1})
                                         .value[0];
    static_cast<void>(cmdbuf.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    record(cmdbuf);
    static_cast<void>(cmdbuf.end());
    const vk::Fence fence = device.createFence({}).value;
    const vk::SubmitInfo submit{.commandBufferCount = 1, .pCommandBuffers = &cmdbuf};
    EXPECT_EQ(instance.GetGraphicsQueue().submit(submit, fence), vk::Result::eSuccess);
    // Waits without a practical time limit. The fence and the pool below may only be destroyed
    // once the GPU no longer uses them.
    EXPECT_EQ(device.waitForFences(fence, true, UINT64_MAX), vk::Result::eSuccess);
    device.destroyFence(fence);
    device.destroyCommandPool(pool);
}

} // Anonymous namespace

// The stage kinds go into both info and runtime_info, as translation takes both and emission reads
// runtime_info.
GcnStage::GcnStage(Shader::SwStage sw, Shader::HwStage hw) {
    info.sw_stage = sw;
    info.hw_stage = hw;
    info.program_hash = 0x9e0;
    info.ud_words = user_data;
    runtime_info.sw_stage = sw;
    runtime_info.hw_stage = hw;
    // The whole array counts as user SGPRs, including registers the test never sets.
    runtime_info.user_sgpr_count = static_cast<u32>(user_data.size());
}

// Splits the address over two registers, low half first: 0x1234567800 puts 0x34567800 into reg and
// 0x12 into reg + 1. The checked access throws when the pair runs past the end of the user data.
void GcnStage::SetPointer(u32 reg, const void* pointer) {
    const auto address = static_cast<u64>(reinterpret_cast<uintptr_t>(pointer));
    user_data.at(reg) = static_cast<u32>(address);
    user_data.at(reg + 1) = static_cast<u32>(address >> 32);
}

// Assembles, translates, emits and validates one stage, keeping each result in the object: program
// for the evaluator, words for the device. The return value reflects the validator alone; an
// unexpected buffer fails the test through its expectation but does not change the result.
bool GcnStage::Build(std::string_view source, const Shader::Profile& profile,
                     Shader::Backend::Bindings& bindings) {
    code = RecompilerTest::AssembleGcn(std::string{source});
    program.emplace(Shader::TranslateProgram(code, pools, info, runtime_info, profile));
    words = Shader::Backend::SPIRV::EmitSPIRV(profile, runtime_info, *program, bindings);
    // The validator's messages are empty for a valid module, so comparing with an empty string
    // prints them on failure.
    const std::string messages = Validate(words);
    EXPECT_EQ(messages, "");
    // The vertex stage always declares the user clip-plane buffer; with no
    // plane enabled it reads nothing from it, so the bed binds no buffers.
    for (const Shader::BufferResource& buffer : info.buffers) {
        EXPECT_TRUE(buffer.binding_kind == Shader::BufferType::UserClipPlanes &&
                    runtime_info.hw_info.vertex.clip_plane_enable == 0)
            << "the graphics bed binds no buffers";
    }
    return messages.empty();
}

// Builds the pipeline objects, draws once and returns the texels of each target, indexed by slot.
// Slots without a target stay empty, and so does the whole result if the pipeline could not be
// made. Both stages must have been built, as their words are compiled here.
DrawResult Draw(const Vulkan::Instance& instance, GcnStage& vertex, GcnStage& pixel,
                const DrawSetup& setup, std::vector<f32>* depth_out) {
    const vk::Device device = instance.GetDevice();
    const VertexInputs inputs = MakeVertexInputs(instance, vertex);
    const vk::PushConstantRange push_range{.stageFlags = vk::ShaderStageFlagBits::eAllGraphics,
                                           .offset = 0,
                                           .size = sizeof(Shader::PushData)};
    // An empty set layout: Build expects stages to use no buffers that need a binding, so Record
    // has no descriptor set to bind.
    const vk::DescriptorSetLayout set_layout = device.createDescriptorSetLayout({}).value;
    const vk::PipelineLayout layout = device
                                          .createPipelineLayout({.setLayoutCount = 1,
                                                                 .pSetLayouts = &set_layout,
                                                                 .pushConstantRangeCount = 1,
                                                                 .pPushConstantRanges = &push_range})
                                          .value;
    // MakePipeline picks modules by position, so vertex and pixel come first and the tessellation
    // stages follow in this order.
    std::vector<vk::ShaderModule> modules{Vulkan::CompileSPV(vertex.words, device),
                                          Vulkan::CompileSPV(pixel.words, device)};
    if (HasTessellation(setup)) {
        modules.push_back(Vulkan::CompileSPV(setup.tess_control, device));
        modules.push_back(Vulkan::CompileSPV(setup.tess_eval, device));
    }
    const vk::Pipeline pipeline = MakePipeline(device, layout, modules, inputs, setup);

    // Slots without a target keep a null pointer here and in readbacks, which Record and the loop
    // below test for.
    std::vector<std::unique_ptr<ColourTarget>> targets(TargetCount(setup));
    std::vector<std::unique_ptr<VulkanTest::HostBuffer>> readbacks(targets.size());
    for (u32 k = 0; k < targets.size(); ++k) {
        if (setup.targets[k]) {
            targets[k] = std::make_unique<ColourTarget>(instance, setup.width, setup.height);
            readbacks[k] = std::make_unique<VulkanTest::HostBuffer>(
                instance, VkDeviceSize{setup.width} * setup.height * kTexelBytes);
        }
    }
    std::unique_ptr<ColourTarget> depth;
    std::unique_ptr<VulkanTest::HostBuffer> depth_readback;
    if (setup.depth) {
        depth = std::make_unique<ColourTarget>(instance, setup.width, setup.height, kDepthFormat);
        depth_readback = std::make_unique<VulkanTest::HostBuffer>(
            instance, VkDeviceSize{setup.width} * setup.height * sizeof(f32));
    }
    DrawResult result;
    if (pipeline) {
        Submit(instance, [&](vk::CommandBuffer cmdbuf) {
            Record(cmdbuf, pipeline, layout, inputs, setup, targets, readbacks, depth.get(),
                   depth_readback.get());
        });
        // Depth is handed out only if the caller asked for it and the setup has a depth target;
        // otherwise the vector is left as it was.
        if (depth_out && depth_readback) {
            const auto texels = depth_readback->As<f32>();
            depth_out->assign(texels.begin(), texels.end());
        }
        for (u32 k = 0; k < readbacks.size(); ++k) {
            if (readbacks[k]) {
                const auto texels = readbacks[k]->As<Texel>();
                result[k].assign(texels.begin(), texels.end());
            }
        }
    }
    // Submit has waited for the GPU, so nothing is in use any more. Destroying a null pipeline is
    // allowed, which covers the failed case.
    device.destroyPipeline(pipeline);
    for (const vk::ShaderModule module : modules) {
        device.destroyShaderModule(module);
    }
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    return result;
}

namespace {

// Collects one lane's four components of an output. A component the program did not write stays 0.
Texel TexelOf(const Wave& wave, Attribute attribute, int lane) {
    Texel texel{};
    for (u32 c = 0; c < 4; ++c) {
        const auto it = wave.outputs.find(Wave::AttributeKey(attribute, c));
        if (it != wave.outputs.end()) {
            texel[c] = GcnTestEval::F32Of(it->second[lane]);
        }
    }
    return texel;
}

// The vertex program per vertex: inputs fetched from the V#s' memory.
void EvaluateVertices(GcnStage& vertex, const DrawSetup& setup, ExpectedDraw& out) {
    const auto fetch = Shader::Gcn::ParseFetchShader(vertex.info);
    // The last wave is run at full width even when fewer vertices remain: the ids go on past the
    // end, and the loop after RunProgram drops the surplus lanes.
    for (u32 first = 0; first < setup.vertex_count; first += GcnTestEval::kLanes) {
        Wave wave;
        GcnTestEval::Lanes ids{};
        for (int l = 0; l < GcnTestEval::kLanes; ++l) {
            ids[l] = setup.first_vertex + first + l;
        }
        wave.lane_attributes[Wave::AttributeKey(Attribute::VertexId, 0)] = ids;
        // The instance id is zero in every lane, so the vertices are those of the first instance.
        wave.lane_attributes[Wave::AttributeKey(Attribute::InstanceId, 0)] = {};
        for (const Shader::Gcn::VertexAttribute& attribute :
             fetch ? fetch->attributes : std::vector<Shader::Gcn::VertexAttribute>{}) {
            const AmdGpu::Buffer sharp = attribute.GetSharp(vertex.info);
            const std::span<const u8> bytes = SharpMemory(sharp);
            for (u32 c = 0; c < 4; ++c) {
                GcnTestEval::Lanes lanes{};
                for (int l = 0; l < GcnTestEval::kLanes; ++l) {
                    const u64 offset = ids[l] * sharp.stride + 4 * c;
                    // Components missing from the format default to 0, 0, 0, 1, as Vulkan fills
                    // them for the device: a two-component attribute reads x, y, 0, 1.
                    u32 bits = c == 3 ? GcnTestEval::BitsOf(1.0f) : 0;
                    // The bounds check also covers surplus lanes of the last wave, whose ids may
                    // lie beyond the vertex data; they take the defaults instead of reading
                    // outside the span.
                    if (c < ComponentsOf(sharp) && offset + 4 <= bytes.size()) {
                        std::memcpy(&bits, bytes.data() + offset, 4);
                    }
                    lanes[l] = bits;
                }
                // The evaluator's parameter number equals the location given to the Vulkan
                // attribute, so both sides feed the same shader input.
                wave.lane_attributes[Wave::AttributeKey(
                    Attribute::Param0 + static_cast<int>(attribute.input_index), c)] = lanes;
            }
        }
        GcnTestEval::RunProgram(wave, *vertex.program);
        for (u32 l = 0; l < GcnTestEval::kLanes && first + l < setup.vertex_count; ++l) {
            out.positions.push_back(TexelOf(wave, Attribute::Position0, l));
            out.params.push_back(TexelOf(wave, Attribute::Param0, l));
        }
    }
}

struct Fragment {
    // Row-major index, y * width + x, into the covered flags and the expected colours.
    u32 pixel;
    Texel param;
};

// Pixel centres inside each triangle, the first triangle that covers a pixel
// taking it; parameters interpolated with perspective-corrected barycentrics.
std::vector<Fragment> Rasterise(const ExpectedDraw& draw, const DrawSetup& setup) {
    std::vector<Fragment> fragments;
    std::vector<bool> taken(setup.width * setup.height, false);
    // Three consecutive positions make a triangle, as in a triangle list; one or two left over at
    // the end are ignored.
    for (size_t t = 0; t + 2 < draw.positions.size(); t += 3) {
        std::array<std::array<f32, 2>, 3> screen;
        for (u32 i = 0; i < 3; ++i) {
            const Texel& p = draw.positions[t + i];
            // Divides by w and maps -1..1 to 0..width or 0..height: at a width of 64, x / w = 0.5
            // lands on 48. The y axis is not flipped, which agrees with the positive-height
            // viewport set in Record.
            screen[i] = {(p[0] / p[3] + 1.0f) * 0.5f * setup.width,
                         (p[1] / p[3] + 1.0f) * 0.5f * setup.height};
        }
        // Twice the signed area of the triangle a, b, (x, y): zero on the line through a and b,
        // with opposite signs on its two sides.
        const auto edge = [](const std::array<f32, 2>& a, const std::array<f32, 2>& b, f32 x,
                             f32 y) { return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]); };
        const f32 area = edge(screen[0], screen[1], screen[2][0], screen[2][1]);
        // A triangle without area covers nothing, and dividing by the area would fail.
        if (area == 0.0f) {
            continue;
        }
        for (u32 y = 0; y < setup.height; ++y) {
            for (u32 x = 0; x < setup.width; ++x) {
                const f32 cx = x + 0.5f;
                const f32 cy = y + 0.5f;
                // Each edge function is divided by the whole area, so the weights sum to 1, and
                // b[i] is 1 at vertex i. With a negative area both signs cancel, so inside points
                // have positive weights for either winding.
                const std::array<f32, 3> b{edge(screen[1], screen[2], cx, cy) / area,
                                           edge(screen[2], screen[0], cx, cy) / area,
                                           edge(screen[0], screen[1], cx, cy) / area};
                const u32 pixel = y * setup.width + x;
                // The small tolerance keeps centres that lie on an edge but round to just below
                // zero. Two triangles sharing that edge may both accept such a centre, and the
                // taken flag leaves it to the first.
                if (taken[pixel] || std::ranges::any_of(b, [](f32 v) { return v < -1e-6f; })) {
                    continue;
                }
                taken[pixel] = true;
                // The weight is 1 / w interpolated linearly over the screen. Dividing the
                // interpolated param / w by it undoes the perspective: halfway between w = 1 with
                // value 0 and w = 3 with value 1, the weight is 2/3 and the sum 1/6, so the result
                // is 0.25 and not 0.5.
                f32 weight = 0.0f;
                for (u32 i = 0; i < 3; ++i) {
                    weight += b[i] / draw.positions[t + i][3];
                }
                Texel param{};
                for (u32 c = 0; c < 4; ++c) {
                    for (u32 i = 0; i < 3; ++i) {
                        param[c] += b[i] / draw.positions[t + i][3] * draw.params[t + i][c];
                    }
                    param[c] /= weight;
                }
                fragments.push_back({pixel, param});
            }
        }
    }
    return fragments;
}

} // Anonymous namespace

// Evaluates the draw without the device. The vertices go first because Rasterise reads the
// positions and parameters they leave in the result; the fragments then go through the pixel
// program. Both programs must have been translated by Build.
ExpectedDraw Evaluate(GcnStage& vertex, GcnStage& pixel, const DrawSetup& setup) {
    ExpectedDraw draw;
    EvaluateVertices(vertex, setup, draw);
    const std::vector<Fragment> fragments = Rasterise(draw, setup);
    const u32 pixels = setup.width * setup.height;
    draw.covered.assign(pixels, false);
    for (u32 k = 0; k < TargetCount(setup); ++k) {
        if (setup.targets[k]) {
            // Pixels that no fragment writes keep the clear colour, as the load operation does on
            // the device. Slots without a target stay empty, which the write loop uses to skip
            // them.
            draw.colours[k].assign(pixels, setup.clear);
        }
    }
    // Fragments are packed into waves in the order Rasterise found them, not in 2x2 quads, so
    // neighbouring lanes are not arranged as a pixel's screen neighbours.
    for (size_t first = 0; first < fragments.size(); first += GcnTestEval::kLanes) {
        Wave wave;
        const size_t count = std::min<size_t>(GcnTestEval::kLanes, fragments.size() - first);
        for (u32 c = 0; c < 4; ++c) {
            // Lanes past the last fragment run with zero inputs, and their outputs are never read.
            GcnTestEval::Lanes lanes{};
            for (size_t l = 0; l < count; ++l) {
                lanes[l] = GcnTestEval::BitsOf(fragments[first + l].param[c]);
            }
            wave.lane_attributes[Wave::AttributeKey(Attribute::Param0, c)] = lanes;
        }
        GcnTestEval::RunProgram(wave, *pixel.program);
        for (size_t l = 0; l < count; ++l) {
            const u32 at = fragments[first + l].pixel;
            // Marked before the discard test: a demoted fragment still counts as covered while its
            // pixel keeps the clear colour.
            draw.covered[at] = true;
            if ((wave.demoted >> l) & 1) {
                continue;
            }
            for (u32 k = 0; k < 8; ++k) {
                // A target changes only if the setup has it and the program wrote its first
                // component. A bound target the program does not write thus stays at the clear
                // colour.
                if (!draw.colours[k].empty() &&
                    wave.outputs.contains(Wave::AttributeKey(Attribute::RenderTarget0 +
                                                                 static_cast<int>(k),
                                                             0))) {
                    draw.colours[k][at] =
                        TexelOf(wave, Attribute::RenderTarget0 + static_cast<int>(k), l);
                }
            }
        }
    }
    return draw;
}

} // namespace SpirvTest
