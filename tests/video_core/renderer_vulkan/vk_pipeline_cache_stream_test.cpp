// The pipeline cache behind the real command processor: the graphics driver's
// builders write the command stream, GCN stages assembled by llvm-mc sit in
// the stand-in host's guest memory, and a rasterizer asks the cache for the
// pipeline of every draw and dispatch.

#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "liverpool_fixture.h"
#include "guest_shaders.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_files.h"
#include "vk_test_device.h"

namespace Vulkan {
namespace {

using ::PipelineCacheTest::MakeTexture;
using ::PipelineCacheTest::PlaceShader;

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;

constexpr const char* kVertexShader = R"(
v_and_b32 v1, 1, v0
v_cvt_f32_u32 v1, v1
v_lshrrev_b32 v2, 1, v0
v_cvt_f32_u32 v2, v2
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// Reads texel (0, 0) of the image whose T# is in s[0:7].
constexpr const char* kTexturePixelShader = R"(
v_mov_b32 v0, 0
v_mov_b32 v1, 0
image_load v[0:3], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

// Writes 1 to the first dword of the buffer whose V# is in s[0:3].
constexpr const char* kComputeShader = R"(
v_mov_b32 v1, 1
buffer_store_dword v1, off, s[0:3], 0
s_endpgm
)";

// Asks the cache for the pipeline of each draw and dispatch, on the command
// thread, and keeps what it answered.
class CacheRasterizer : public AmdGpu::NullRasterizer {
public:
    explicit CacheRasterizer(PipelineCache& cache_) : cache{cache_} {}

    void Draw(bool, u32, const PreparedDraw* prepared) override {
        GraphicsPipeline* const pipeline = cache.GetGraphicsPipeline({}, prepared);
        std::scoped_lock lock{mutex};
        draws.push_back(pipeline);
        stage_keys.push_back(cache.Selection().key.stage_keys[0]);
    }
    void DispatchDirect() override {
        ComputePipeline* const pipeline = cache.GetComputePipeline();
        std::scoped_lock lock{mutex};
        dispatches.push_back(pipeline);
    }

    std::mutex mutex;
    std::vector<GraphicsPipeline*> draws;
    std::vector<u64> stage_keys;
    std::vector<ComputePipeline*> dispatches;

private:
    PipelineCache& cache;
};

class PipelineCacheStreamTest : public LiverpoolTest::LiverpoolFixture {
protected:
    void SetUp() override {
        LiverpoolFixture::SetUp();
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Scheduler>(*instance, true);
        cache = std::make_unique<PipelineCache>(*instance, *scheduler, liverpool.get(), 16);
        cache_rasterizer = std::make_unique<CacheRasterizer>(*cache);
        liverpool->SendCommand<true>(
            [this] { liverpool->attached_rasterizer = cache_rasterizer.get(); });
    }
    void TearDown() override {
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
        scheduler->Finish();
        cache.reset();
        LiverpoolFixture::TearDown();
        cache_rasterizer.reset();
        scheduler.reset();
        instance.reset();
    }

    // Appends what a driver builder writes into a buffer of `size` dwords.
    template <typename Builder>
    static void Build(Stream& stream, u32 size, Builder builder) {
        std::vector<u32> buffer(size);
        ASSERT_EQ(builder(buffer.data(), size), 0);
        stream.dwords.insert(stream.dwords.end(), buffer.begin(), buffer.end());
    }

    // One RGBA32 target of 16 x 16 pixels (float unless another number type
    // is given), a triangle list, the vertex program and a pixel program with
    // its user data.
    static Stream DrawStream(u64 vs, u64 ps, const AmdGpu::Image& texture,
                             u32 target_number_type = 7) {
        Stream stream;
        stream.Packet(PM4ItOpcode::SetContextReg, {0x318, 0x1000, 16 / 8 - 1, 16 * 16 / 64 - 1, 0,
                                                   (14u << 2) | (target_number_type << 8)});
        stream.Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF});
        // Normal colour mode, copy as the raster operation.
        stream.Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)});
        stream.Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
        std::array<u32, 8> words{};
        std::memcpy(words.data(), &texture, sizeof(words));
        stream.Packet(PM4ItOpcode::SetShReg, {0x0C, words[0], words[1], words[2], words[3],
                                              words[4], words[5], words[6], words[7]});
        const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
        // Colour export 32_ABGR; no interpolated inputs.
        const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 8u << 1, 0, 9, 0, 0, 0, 0, 0,
                                 0xF};
        Build(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
        Build(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
        Build(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 6, 0); });
        return stream;
    }

    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
    std::unique_ptr<CacheRasterizer> cache_rasterizer;
};

TEST_F(PipelineCacheStreamTest, DrawsAndDispatchesFromTheCommandStreamFindTheirPipelines) {
    const u64 vs = PlaceShader(kVertexShader, 0x5101);
    const u64 ps = PlaceShader(kTexturePixelShader, 0x5102);
    const u64 pixels = Host::AllocateGuest(16 * 16 * 4, 0x100);
    const AmdGpu::Image unorm = MakeTexture(pixels, 0);
    const AmdGpu::Image uint = MakeTexture(pixels, 4);

    Stream stream;
    stream.Append(DrawStream(vs, ps, unorm)).Append(DrawStream(vs, ps, unorm));
    stream.Append(DrawStream(vs, ps, uint)).Append(DrawStream(vs, ps, unorm));
    const u64 buffer = Host::AllocateGuest(256);
    const u64 cs = PlaceShader(kComputeShader, 0x5103);
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 4u << 1, 1, 1, 1};
    AmdGpu::Buffer sharp{};
    sharp.base_address = buffer;
    sharp.num_records = 64;
    sharp.data_format = 4;
    sharp.num_format = 4;
    std::array<u32, 4> sharp_words{};
    std::memcpy(sharp_words.data(), &sharp, sizeof(sharp));
    Build(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    stream.Packet(PM4ItOpcode::SetShReg,
                  {0x240, sharp_words[0], sharp_words[1], sharp_words[2], sharp_words[3]});
    for (int i = 0; i < 2; ++i) {
        Build(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
    }
    Run(stream);

    std::scoped_lock lock{cache_rasterizer->mutex};
    const auto& draws = cache_rasterizer->draws;
    ASSERT_EQ(draws.size(), 4u);
    ASSERT_NE(draws[0], nullptr);
    // The next draw hits; the changed number format is permutation 1 with a
    // pipeline of its own; going back hits the first again.
    EXPECT_EQ(draws[1], draws[0]);
    ASSERT_NE(draws[2], nullptr);
    EXPECT_NE(draws[2], draws[0]);
    EXPECT_EQ(draws[3], draws[0]);
    EXPECT_EQ(cache_rasterizer->stage_keys[0], StageKey(0x5102, 0));
    EXPECT_EQ(cache_rasterizer->stage_keys[2], StageKey(0x5102, 1));
    const auto& dispatches = cache_rasterizer->dispatches;
    ASSERT_EQ(dispatches.size(), 2u);
    ASSERT_NE(dispatches[0], nullptr);
    EXPECT_EQ(dispatches[1], dispatches[0]);
    EXPECT_EQ(cache->DebugSizes(),
              "2 graphics and 1 compute pipelines, 3 programs, 0 pending compiles");
}

constexpr u32 kSize = 16;
constexpr std::array<u8, 4> kTexel{0x40, 0x80, 0xC0, 0xFF};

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
    ~TestImage() {
        instance.GetDevice().destroyImageView(view);
        vmaDestroyImage(instance.GetAllocator(), image, allocation);
    }
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    const Instance& instance;
    vk::Image image;
    vk::ImageView view;
    VmaAllocation allocation{};
};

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

// Draws the six vertices with `pipeline` into a cleared 16 x 16 RGBA32 uint
// target through the scheduler, the pixel stage's image bound to a texture
// of `texture_format` whose texels are all kTexel, and reads the target back.
std::vector<std::array<u32, 4>> DrawWith(const Instance& instance, Scheduler& scheduler,
                                         const GraphicsPipeline& pipeline,
                                         vk::Format texture_format) {
    TestImage texture{instance, texture_format,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT};
    TestImage target{instance, vk::Format::eR32G32B32A32Uint,
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT};
    VulkanTest::HostBuffer upload{instance, kSize * kSize * 4};
    for (u32 i = 0; i < kSize * kSize; ++i) {
        std::memcpy(upload.Mapped() + i * 4, kTexel.data(), 4);
    }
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
    scheduler.Record([storage](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(storage, 0, VK_WHOLE_SIZE, 0);
        const vk::MemoryBarrier filled{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                       .dstAccessMask = vk::AccessFlagBits::eShaderRead};
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eAllGraphics, {}, filled, {}, {});
    });
    const vk::Image texture_image = texture.image;
    const vk::Image target_image = target.image;
    const vk::ImageView target_view = target.view;
    const vk::Buffer upload_buffer = upload.Handle();
    const vk::Buffer readback_buffer = readback.Handle();
    const bool dynamic_vertex_input = instance.IsVertexInputDynamicStateSupported();
    const bool depth_bounds = instance.GetCoreFeatures().depthBounds;
    const bool dynamic_write_mask =
        instance.IsExtendedDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        using Stage = vk::PipelineStageFlagBits;
        using Access = vk::AccessFlagBits;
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
        if (dynamic_vertex_input) {
            cmdbuf.setVertexInputEXT({}, {});
        }
    });

    // The pipeline's own layout, one write per binding: the image binding
    // gets the texture, the stage's own buffers the zeroed storage buffer.
    const DescSetBindings bindings = GatherDescSetBindings(pipeline.stages);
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
            EXPECT_EQ(binding.descriptorType, vk::DescriptorType::eStorageBuffer);
            write.pBufferInfo = &storage_info;
        }
        writes.push_back(write);
    }
    EXPECT_EQ(images, 1u);
    const vk::Pipeline handle = *pipeline.pipeline;
    scheduler.Record([handle](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
    });
    pipeline.BindResources(writes, Shader::PushData{});
    scheduler.Record([=](vk::CommandBuffer cmdbuf) {
        using Stage = vk::PipelineStageFlagBits;
        using Access = vk::AccessFlagBits;
        cmdbuf.draw(6, 1, 0, 0);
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
        cmdbuf.pipelineBarrier(Stage::eTransfer, Stage::eHost, {},
                               vk::MemoryBarrier{.srcAccessMask = Access::eTransferWrite,
                                                 .dstAccessMask = Access::eHostRead},
                               {}, {});
    });
    scheduler.Finish();
    vmaDestroyBuffer(instance.GetAllocator(), raw_buffer, buffer_allocation);
    const auto texels = readback.As<std::array<u32, 4>>();
    return {texels.begin(), texels.end()};
}

TEST_F(PipelineCacheStreamTest, BothPermutationsOfATextureFormatDrawTheirTexels) {
    const u64 vs = PlaceShader(kVertexShader, 0x5201);
    const u64 ps = PlaceShader(kTexturePixelShader, 0x5202);
    const u64 pixels = Host::AllocateGuest(kSize * kSize * 4, 0x100);
    // A uint target keeps the exported bits as they are, whether the texel
    // was read as unorm floats or as integers.
    constexpr u32 kUintTarget = 4;
    Stream stream;
    stream.Append(DrawStream(vs, ps, MakeTexture(pixels, 0), kUintTarget));
    stream.Append(DrawStream(vs, ps, MakeTexture(pixels, 4), kUintTarget));
    Run(stream);

    std::vector<GraphicsPipeline*> draws;
    {
        std::scoped_lock lock{cache_rasterizer->mutex};
        draws = cache_rasterizer->draws;
        ASSERT_EQ(cache_rasterizer->stage_keys.size(), 2u);
        EXPECT_EQ(cache_rasterizer->stage_keys[0], StageKey(0x5202, 0));
        EXPECT_EQ(cache_rasterizer->stage_keys[1], StageKey(0x5202, 1));
    }
    ASSERT_EQ(draws.size(), 2u);
    ASSERT_NE(draws[0], nullptr);
    ASSERT_NE(draws[1], nullptr);
    ASSERT_NE(draws[0], draws[1]);

    std::array<u32, 4> as_unorm{};
    std::array<u32, 4> as_uint{};
    for (std::size_t c = 0; c < 4; ++c) {
        as_unorm[c] = std::bit_cast<u32>(static_cast<f32>(kTexel[c]) / 255.0f);
        as_uint[c] = kTexel[c];
    }
    const struct {
        const char* name;
        GraphicsPipeline* pipeline;
        vk::Format format;
        std::array<u32, 4> expected;
        // Units in the last place a float may be off by.
        u32 ulps;
    } cases[] = {
        {"unorm", draws[0], vk::Format::eR8G8B8A8Unorm, as_unorm, 1},
        {"uint", draws[1], vk::Format::eR8G8B8A8Uint, as_uint, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto texels = DrawWith(*instance, *scheduler, *c.pipeline, c.format);
        ASSERT_EQ(texels.size(), kSize * kSize);
        // The first triangle covers pixel (8, 8) just past the centre; the
        // corner (0, 0) is outside both.
        const std::array<u32, 4> drawn = texels[8 * kSize + 8];
        for (std::size_t i = 0; i < 4; ++i) {
            const u32 distance = drawn[i] > c.expected[i] ? drawn[i] - c.expected[i]
                                                          : c.expected[i] - drawn[i];
            EXPECT_LE(distance, c.ulps) << "component " << i << ": " << drawn[i];
        }
        EXPECT_EQ(texels[0], (std::array<u32, 4>{}));
    }
}

} // namespace
} // namespace Vulkan
