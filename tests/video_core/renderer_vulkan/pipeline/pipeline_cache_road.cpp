/*
 * Drives the pipeline cache from command streams and then runs the pipelines it yields. DrawStream
 * and DispatchStream encode register writes and draws as PM4 packets; the command processor
 * decodes them and calls CacheRasterizer, which looks up a pipeline and records it under a mutex
 * instead of drawing. A test can then hand a pipeline to DrawWith or DispatchWith, which execute
 * it on small resources of their own and return the raw words it wrote. Those two wait for the
 * device before they read back or free anything.
 */
#include "pipeline_cache_road.h"

#include <cstring>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace PipelineCacheTest {

using namespace Vulkan;
using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;

void PipelineCacheStreamTest::SetUp() {
    // Validation sets its environment before the command processor's thread
    // starts reading the environment.
    VulkanTest::WatchValidation();
    LiverpoolFixture::SetUp();
    instance = VulkanTest::MakeInstance();
    scheduler = std::make_unique<Scheduler>(*instance, true);
    cache = std::make_unique<PipelineCache>(*instance, *scheduler, liverpool.get(), 16);
    cache_rasterizer = std::make_unique<CacheRasterizer>(*cache);
    // The cache and the rasterizer exist before this point, so a draw decoded afterwards finds
    // both. The pointer is changed by a command to the processor instead of a direct write from
    // the test.
    liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = cache_rasterizer.get(); });
}

void PipelineCacheStreamTest::TearDown() {
    // Detaching comes first, so that no later draw reaches the cache while it is being taken
    // apart.
    liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
    scheduler->Finish();
    // The cache holds the pointer to the command processor it was given in SetUp, so it is
    // released before the base fixture tears down. The rasterizer still refers to the cache
    // afterwards, but is detached by then. Scheduler and instance go last because the cache was
    // built on them.
    cache.reset();
    LiverpoolFixture::TearDown();
    cache_rasterizer.reset();
    scheduler.reset();
    instance.reset();
}

std::vector<GraphicsPipeline*> PipelineCacheStreamTest::Draws() {
    std::scoped_lock lock{cache_rasterizer->mutex};
    // The copy is made before the lock is released, so the caller can walk it while more draws
    // arrive. The pipelines it points to are not copied, and are not owned by the list.
    return cache_rasterizer->draws;
}

void CacheRasterizer::Draw(bool, u32, const PreparedDraw* prepared) {
    // The lookup runs outside the lock, so a slow compile does not block a test that is reading
    // the lists. Whatever comes back is recorded, a null pointer included.
    GraphicsPipeline* const pipeline = cache.GetGraphicsPipeline({}, prepared);
    std::scoped_lock lock{mutex};
    draws.push_back(pipeline);
    // Pushed under the same lock as the pipeline, so entry i of both lists belongs to the same
    // draw. It is read after the lookup, from the selection the cache holds at that point.
    stage_keys.push_back(cache.Selection().key.stage_keys[0]);
}

void CacheRasterizer::DispatchDirect() {
    // Same pattern as Draw: look up first, then lock just for the append.
    ComputePipeline* const pipeline = cache.GetComputePipeline();
    std::scoped_lock lock{mutex};
    dispatches.push_back(pipeline);
}

// Runs a packet builder on a scratch buffer of `size` dwords and appends the whole buffer. The
// size has to be the one the builder expects; dwords it leaves unwritten go into the stream as
// zeros.
void AppendBuilt(Stream& stream, u32 size, const std::function<int(u32*, u32)>& builder) {
    std::vector<u32> buffer(size);
    // A failed assertion returns from this helper alone: the stream stays as it was and the caller
    // carries on without the packet.
    ASSERT_EQ(builder(buffer.data(), size), 0);
    stream.dwords.insert(stream.dwords.end(), buffer.begin(), buffer.end());
}

// Encodes one complete draw: target, masks, colour control, primitive type, texture, both
// programs, then the draw itself. State has to precede the draw packet, since the processor works
// through the stream in order. The shader addresses are cut to 32 bits after the shift by 8, so
// both programs must lie below 2^40.
Stream DrawStream(u64 vs, u64 ps, const AmdGpu::Image& texture, u32 target_number_type,
                  u32 target_size, u32 target_mask) {
    Stream stream;
    // The first dword is the register's offset within its space and the others fill consecutive
    // registers: 0x318 is 0xA318 less the context base 0xA000. A target_size of 16 gives 1 for the
    // pitch and 3 for the slice.
    stream.Packet(PM4ItOpcode::SetContextReg,
                  {0x318, 0x1000, target_size / 8 - 1, target_size * target_size / 64 - 1, 0,
                   (14u << 2) | (target_number_type << 8)});
    stream.Packet(PM4ItOpcode::SetContextReg, {0x8E, target_mask, 0xF});
    // Normal colour mode, copy as the raster operation.
    stream.Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)});
    // Offset 0x242 is the primitive type register 0xC242 less 0xC000; 4 selects a triangle list.
    stream.Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    std::array<u32, 8> words{};
    std::memcpy(words.data(), &texture, sizeof(words));
    // Offset 0x0C is the user data of stage 0, the pixel stage, so the T# lands in s[0:7]. The 8u
    // << 1 in ps_regs below announces these same eight SGPRs.
    stream.Packet(PM4ItOpcode::SetShReg, {0x0C, words[0], words[1], words[2], words[3], words[4],
                                          words[5], words[6], words[7]});
    // Address low and high, then the two resource words. The second of those is 0 because the
    // vertex program takes no user SGPRs and works from the vertex index alone.
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    // Colour export 32_ABGR; no interpolated inputs.
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 8u << 1, 0, 9, 0, 0, 0, 0, 0, 0xF};
    AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    // Six vertices without an index buffer, which makes two triangles of the list.
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 6, 0); });
    return stream;
}

// Encodes one compute program, the V# of `buffer` and `count` identical dispatches of a single
// group. A count of 0 still yields the state packets, with nothing to run them.
Stream DispatchStream(u64 cs, u64 buffer, u32 count) {
    Stream stream;
    // Address low and high, the two resource words, then one thread in each dimension. 4u << 1
    // declares four user SGPRs, as many as the V# has dwords.
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 4u << 1, 1, 1, 1};
    AmdGpu::Buffer sharp{};
    sharp.base_address = buffer;
    sharp.num_records = 64;
    sharp.data_format = 4;
    sharp.num_format = 4;
    std::array<u32, 4> sharp_words{};
    std::memcpy(sharp_words.data(), &sharp, sizeof(sharp));
    AppendBuilt(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    // Compute user data has its own place, apart from the graphics stages; the four words become
    // s[0:3].
    stream.Packet(PM4ItOpcode::SetShReg,
                  {0x240, sharp_words[0], sharp_words[1], sharp_words[2], sharp_words[3]});
    // Registers keep their values between dispatches, so program and buffer are set once, before
    // the loop.
    for (u32 i = 0; i < count; ++i) {
        AppendBuilt(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
    }
    return stream;
}

namespace {

// A 16 x 16 image of `format` with its view, destroyed with the object.
struct TestImage {
    TestImage(const Instance& instance_, vk::Format format, VkImageUsageFlags usage)
        : instance{instance_} {
        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = static_cast<VkFormat>(format);
        image_info.extent = {kSize, kSize, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = 1;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        image_info.usage = usage;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
        VkImage raw{};
        // A non-fatal check, because gtest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(vmaCreateImage(instance.GetAllocator(), &image_info, &allocation_info, &raw,
                                 &allocation, nullptr),
                  VK_SUCCESS);
        image = raw;
        view = instance.GetDevice()
                   .createImageView({.image = image,
                                     .viewType = vk::ImageViewType::e2D,
                                     .format = format,
                                     .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1,
                                                          0, 1}})
                   .value;
    }
    // The view goes before the image it was made from. The device must have finished with both, so
    // users of this type call Finish before the object leaves scope.
    ~TestImage() {
        instance.GetDevice().destroyImageView(view);
        vmaDestroyImage(instance.GetAllocator(), image, allocation);
    }
    // A copy would hold the same raw handles and destroy them a second time.
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    // Held by reference and needed again in the destructor, so the instance must outlive the
    // image.
    const Instance& instance;
    vk::Image image;
    vk::ImageView view;
    VmaAllocation allocation{};
};

// Records a layout change of the image's single mip level and layer. Both queue family fields keep
// their equal defaults, so no ownership transfer takes place.
void Transition(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageLayout from,
                vk::ImageLayout to, vk::PipelineStageFlags src_stage,
                vk::PipelineStageFlags dst_stage, vk::AccessFlags src_access,
                vk::AccessFlags dst_access) {
    cmdbuf.pipelineBarrier(src_stage, dst_stage, {}, {}, {},
                           vk::ImageMemoryBarrier{
                               .srcAccessMask = src_access,
                               .dstAccessMask = dst_access,
                               .oldLayout = from,
                               .newLayout = to,
                               .image = image,
                               .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                           });
}

} // namespace

// Draws six vertices with `pipeline` into a cleared target and returns the target's texels as raw
// 32-bit words. Rows come back tightly packed, so with a kSize of 16 the texel at x = 1, y = 2 is
// entry 33. The pipeline must declare exactly one sampled image, and storage buffers for the rest
// of its bindings.
std::vector<std::array<u32, 4>> DrawWith(const Instance& instance, Scheduler& scheduler,
                                         const GraphicsPipeline& pipeline,
                                         vk::Format texture_format) {
    TestImage texture{instance, texture_format,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT};
    // An integer format, so the words come back exactly as the shader exported them, with no
    // conversion to undo. The pipeline has to be built for this target format.
    TestImage target{instance, vk::Format::eR32G32B32A32Uint,
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT};
    VulkanTest::HostBuffer upload{instance, kSize * kSize * 4};
    // Each texel gets the same four bytes, so the result does not depend on which coordinate the
    // shader loads. This also means texture_format has to be four bytes per texel.
    for (u32 i = 0; i < kSize * kSize; ++i) {
        std::memcpy(upload.Mapped() + i * 4, kTexel.data(), 4);
    }
    // Makes the CPU writes visible to the device even if the memory is not coherent; it must come
    // before the copy is submitted.
    upload.Flush(0, upload.Size());
    VulkanTest::HostBuffer readback{instance, kSize * kSize * 16};

    // A zeroed buffer for whatever storage buffers the stages declare.
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = 64 * 1024;
    buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo buffer_allocation_info{};
    buffer_allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer raw_buffer{};
    VmaAllocation buffer_allocation{};
    EXPECT_EQ(vmaCreateBuffer(instance.GetAllocator(), &buffer_info, &buffer_allocation_info,
                              &raw_buffer, &buffer_allocation, nullptr),
              VK_SUCCESS);
    const vk::Buffer storage{raw_buffer};
    // Recorded ahead of beginRendering, since a buffer fill is not allowed inside a rendering
    // scope. The barrier makes the zeros visible to the graphics stages.
    scheduler.Record([storage](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(storage, 0, VK_WHOLE_SIZE, 0);
        const vk::MemoryBarrier filled{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                       .dstAccessMask = vk::AccessFlagBits::eShaderRead};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eAllGraphics, {}, filled, {}, {});
    });
    // Plain handles are taken out here so that the recorded lambdas can hold them by value and
    // need no reference to the locals. The objects behind them stay alive until after Finish.
    const vk::Image texture_image = texture.image;
    const vk::Image target_image = target.image;
    const vk::ImageView target_view = target.view;
    const vk::Buffer upload_buffer = upload.Handle();
    const vk::Buffer readback_buffer = readback.Handle();
    // These features are optional, and the matching set commands below are valid just where the
    // device has them.
    const bool dynamic_vertex_input = instance.IsVertexInputDynamicStateSupported();
    const bool depth_bounds = instance.GetCoreFeatures().depthBounds;
    const bool dynamic_write_mask =
        instance.IsExtendedDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        using Stage = vk::PipelineStageFlagBits;
        using Access = vk::AccessFlagBits;
        // Starting from eUndefined discards the old contents, which is fine for images that have
        // just been created.
        Transition(cmdbuf, texture_image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eTransferDstOptimal, Stage::eTopOfPipe, Stage::eTransfer, {},
                   Access::eTransferWrite);
        cmdbuf.copyBufferToImage(upload_buffer, texture_image,
                                 vk::ImageLayout::eTransferDstOptimal,
                                 vk::BufferImageCopy{
                                     .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {kSize, kSize, 1},
                                 });
        Transition(cmdbuf, texture_image, vk::ImageLayout::eTransferDstOptimal,
                   vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eTransfer,
                   Stage::eFragmentShader, Access::eTransferWrite, Access::eShaderRead);
        Transition(cmdbuf, target_image, vk::ImageLayout::eUndefined,
                   vk::ImageLayout::eColorAttachmentOptimal, Stage::eTopOfPipe,
                   Stage::eColorAttachmentOutput, {}, Access::eColorAttachmentWrite);
        // Cleared to zero, whose bits are the same for float and integer, so the float array suits
        // the integer target. Texels the triangles miss therefore read back as four zero words.
        const vk::RenderingAttachmentInfo attachment{
            .imageView = target_view,
            .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eClear,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.color = vk::ClearColorValue{std::array<f32, 4>{}}},
        };
        cmdbuf.beginRendering({
            .renderArea = {{0, 0}, {kSize, kSize}},
            .layerCount = 1,
            .colorAttachmentCount = 1,
            .pColorAttachments = &attachment,
        });
        // From here on the state that the pipeline may leave dynamic is given fixed values, since
        // a draw with such state unset is undefined. Depth, stencil and culling are off, so no
        // fragment is dropped by them.
        cmdbuf.setViewportWithCount(vk::Viewport{0.0f, 0.0f, f32{kSize}, f32{kSize}, 0.0f, 1.0f});
        cmdbuf.setScissorWithCount(vk::Rect2D{{0, 0}, {kSize, kSize}});
        cmdbuf.setBlendConstants(std::array{1.0f, 1.0f, 1.0f, 1.0f}.data());
        cmdbuf.setDepthTestEnable(false);
        cmdbuf.setDepthWriteEnable(false);
        cmdbuf.setDepthCompareOp(vk::CompareOp::eAlways);
        cmdbuf.setDepthBiasEnable(false);
        cmdbuf.setDepthBias(0.0f, 0.0f, 0.0f);
        cmdbuf.setStencilTestEnable(false);
        cmdbuf.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmdbuf.setStencilCompareMask(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmdbuf.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, 0);
        cmdbuf.setStencilOp(vk::StencilFaceFlagBits::eFrontAndBack, vk::StencilOp::eKeep,
                            vk::StencilOp::eKeep, vk::StencilOp::eKeep, vk::CompareOp::eAlways);
        cmdbuf.setCullMode(vk::CullModeFlagBits::eNone);
        cmdbuf.setFrontFace(vk::FrontFace::eCounterClockwise);
        cmdbuf.setRasterizerDiscardEnable(false);
        cmdbuf.setLineWidth(1.0f);
        cmdbuf.setPrimitiveRestartEnable(false);
        if (depth_bounds) {
            cmdbuf.setDepthBoundsTestEnable(false);
            cmdbuf.setDepthBounds(0.0f, 1.0f);
        }
        if (dynamic_write_mask) {
            cmdbuf.setColorWriteMaskEXT(0, vk::ColorComponentFlags{0xF});
        }
        // Empty lists: there are no vertex buffers to describe.
        if (dynamic_vertex_input) {
            cmdbuf.setVertexInputEXT({}, {});
        }
    });

    // The pipeline's own layout, one write per binding: the image binding
    // gets the texture, the stage's own buffers the zeroed storage buffer.
    const DescSetBindings bindings = GatherDescSetBindings(pipeline.stages);
    // The writes below keep pointers to these two structs, so both must stay in scope until
    // BindResources has been called.
    const vk::DescriptorImageInfo image_info{.imageView = texture.view,
                                             .imageLayout =
                                                 vk::ImageLayout::eShaderReadOnlyOptimal};
    const vk::DescriptorBufferInfo storage_info{.buffer = storage, .range = VK_WHOLE_SIZE};
    std::vector<vk::WriteDescriptorSet> writes;
    u32 images = 0;
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        EXPECT_EQ(binding.descriptorCount, 1u);
        vk::WriteDescriptorSet write{.dstBinding = binding.binding,
                                     .descriptorCount = 1,
                                     .descriptorType = binding.descriptorType};
        if (binding.descriptorType == vk::DescriptorType::eSampledImage) {
            write.pImageInfo = &image_info;
            ++images;
        } else {
            // A binding of another type fails the test here but does not stop the loop.
            EXPECT_EQ(binding.descriptorType, vk::DescriptorType::eStorageBuffer);
            write.pBufferInfo = &storage_info;
        }
        writes.push_back(write);
    }
    // Catches a pipeline that lost its texture binding or gained a second one, either of which
    // would make the returned texels meaningless.
    EXPECT_EQ(images, 1u);
    const vk::Pipeline handle = *pipeline.pipeline;
    // Pipeline, descriptors and draw are recorded separately but land in the rendering scope
    // opened above, which is still active. Their order matters: the draw uses what was bound
    // before it.
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
    });
    pipeline.BindResources(writes, Shader::PushData{});
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        using Stage = vk::PipelineStageFlagBits;
        using Access = vk::AccessFlagBits;
        cmdbuf.draw(6, 1, 0, 0);
        // The scope has to end before the layout change and the copy, neither of which may be
        // recorded inside it.
        cmdbuf.endRendering();
        Transition(cmdbuf, target_image, vk::ImageLayout::eColorAttachmentOptimal,
                   vk::ImageLayout::eTransferSrcOptimal, Stage::eColorAttachmentOutput,
                   Stage::eTransfer, Access::eColorAttachmentWrite, Access::eTransferRead);
        cmdbuf.copyImageToBuffer(target_image, vk::ImageLayout::eTransferSrcOptimal,
                                 readback_buffer,
                                 vk::BufferImageCopy{
                                     .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {kSize, kSize, 1},
                                 });
        // Makes the copied texels available to CPU reads once the work has completed.
        cmdbuf.pipelineBarrier(Stage::eTransfer, Stage::eHost, {},
                               vk::MemoryBarrier{.srcAccessMask = Access::eTransferWrite,
                                                 .dstAccessMask = Access::eHostRead},
                               {}, {});
    });
    // Waits for the device. Before this the readback memory may still be unwritten, and the buffer
    // freed next may still be in use.
    scheduler.Finish();
    vmaDestroyBuffer(instance.GetAllocator(), raw_buffer, buffer_allocation);
    const auto texels = readback.As<std::array<u32, 4>>();
    return {texels.begin(), texels.end()};
}

// Runs one group of `pipeline` on a zeroed 256-byte buffer and returns its 64 dwords. A program
// that stores 1 to the first dword and nothing else gives 1 followed by 63 zeros. All bindings
// have to be storage buffers, and each is given this same buffer.
std::vector<u32> DispatchWith(const Instance& instance, Scheduler& scheduler,
                              const ComputePipeline& pipeline) {
    // As large as the buffer DispatchStream describes: 64 records of one dword.
    constexpr VkDeviceSize kBytes = 256;
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = kBytes;
    buffer_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                        VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VmaAllocationCreateInfo allocation_info{};
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    VkBuffer raw_buffer{};
    VmaAllocation allocation{};
    EXPECT_EQ(vmaCreateBuffer(instance.GetAllocator(), &buffer_info, &allocation_info,
                              &raw_buffer, &allocation, nullptr),
              VK_SUCCESS);
    const vk::Buffer storage{raw_buffer};
    VulkanTest::HostBuffer readback{instance, kBytes};
    const vk::Buffer readback_buffer = readback.Handle();
    const vk::Pipeline handle = *pipeline.pipeline;
    // The zeros have to be visible before the program runs, for reads as well as writes; otherwise
    // the fill could land on top of the program's own output.
    scheduler.Record([storage, handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(storage, 0, VK_WHOLE_SIZE, 0);
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eComputeShader, {},
                               vk::MemoryBarrier{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                                 .dstAccessMask = vk::AccessFlagBits::eShaderRead |
                                                                  vk::AccessFlagBits::eShaderWrite},
                               {}, {});
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, handle);
    });

    const DescSetBindings bindings = GatherDescSetBindings(pipeline.stages);
    const vk::DescriptorBufferInfo storage_info{.buffer = storage, .range = VK_WHOLE_SIZE};
    std::vector<vk::WriteDescriptorSet> writes;
    for (const vk::DescriptorSetLayoutBinding& binding : bindings) {
        EXPECT_EQ(binding.descriptorType, vk::DescriptorType::eStorageBuffer);
        writes.push_back(vk::WriteDescriptorSet{.dstBinding = binding.binding,
                                                .descriptorCount = 1,
                                                .descriptorType = binding.descriptorType,
                                                .pBufferInfo = &storage_info});
    }
    pipeline.BindResources(writes, Shader::PushData{});
    // Two barriers carry the result onward: shader writes to the copy, then the copy to the host.
    scheduler.Record([storage, readback_buffer](vk::CommandBuffer cmdbuf) {
        using Stage = vk::PipelineStageFlagBits;
        using Access = vk::AccessFlagBits;
        cmdbuf.dispatch(1, 1, 1);
        cmdbuf.pipelineBarrier(Stage::eComputeShader, Stage::eTransfer, {},
                               vk::MemoryBarrier{.srcAccessMask = Access::eShaderWrite,
                                                 .dstAccessMask = Access::eTransferRead},
                               {}, {});
        cmdbuf.copyBuffer(storage, readback_buffer, vk::BufferCopy{.size = kBytes});
        cmdbuf.pipelineBarrier(Stage::eTransfer, Stage::eHost, {},
                               vk::MemoryBarrier{.srcAccessMask = Access::eTransferWrite,
                                                 .dstAccessMask = Access::eHostRead},
                               {}, {});
    });
    // The wait comes before both the free and the read. The storage buffer can go at once, since
    // the result is already in the readback buffer.
    scheduler.Finish();
    vmaDestroyBuffer(instance.GetAllocator(), raw_buffer, allocation);
    // Copied into a vector because the readback memory is released when this function returns.
    const auto words = readback.As<u32>();
    return {words.begin(), words.end()};
}

} // namespace PipelineCacheTest
