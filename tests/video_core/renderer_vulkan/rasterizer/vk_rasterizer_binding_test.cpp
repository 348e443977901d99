// The rasterizer's binding services on lavapipe: resources of GCN stages
// placed in guest memory, the rendering pass, the dynamic state from the
// registers, and a draw recorded with them whose pixels are read back.

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

using ::PipelineCacheTest::MakeTexture;
using ::PipelineCacheTest::PlaceShader;
namespace GuestReg = ::PipelineCacheTest::Reg;
namespace Reg = AmdGpu::Reg;

namespace {

using PipelineCacheTest::kCoveringVertexShader;


// Red and green of the texture (T# in s[0:7], S# in s[12:15]) sampled at the
// centre, blue from the first dword of the buffer whose V# is in s[8:11].
constexpr const char* kSamplingPixelShader = R"(
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0.5
image_sample v[0:3], v[0:1], s[0:7], s[12:15] dmask:0xf
v_mov_b32 v5, 0
buffer_load_dword v4, v5, s[8:11], 0 offen
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v4, v3 done vm
s_endpgm
)";

// Target pixels are four 32-bit floats, 16 bytes each, so the whole target takes 16 * 16 * 16 =
// 4096 bytes. The fill in SetUp, the scissor words and the readback buffer all follow this size.
constexpr u32 kTargetSize = 16;
constexpr f32 kTargetFill = 0.5f;
// Blue is the one channel the shader takes from the buffer. The texel's own blue is 0xC0 / 255 =
// 0.753, about 0.003 away, so the 1e-3 tolerance still tells the two sources apart.
constexpr f32 kBufferValue = 0.75f;
constexpr std::array<u8, 4> kTexel{0x40, 0x80, 0xC0, 0xFF};

} // namespace

// Guest bytes obtained for the first submission, while the scheduler still
// records directly as the rasterizer's construction leaves it: their copies
// into stream and staging memory go to the copy pool, and the GPU must read
// them whole. A copy to a host buffer shows what it read.
TEST_F(RasterizerTest, GuestCopiesLandBeforeTheFirstSubmissionReadsThem) {
    // 1.5 MiB, enough for the last case, which ends at 0x10000 + 0x140000 = 0x150000.
    constexpr u32 kGuestSize = 0x180000;
    const u64 guest = Host::AllocateGuest(kGuestSize, 0x10000);
    for (u32 k = 0; k < kGuestSize; ++k) {
        // The k / 251 term keeps the pattern from repeating every 256 bytes, as k * 7 alone would:
        // byte 0 is 1, while byte 256 is 1792 + 1 + 1, which is 2 in eight bits. A piece copied to
        // the wrong place therefore shows up in the comparison.
        Host::BackingPointer(guest)[k] = static_cast<u8>(k * 7 + k / 251 + 1);
    }
    // The bytes went in through the backing pointer, not through the guest address, so the range
    // is reported as changed before a cache obtains it.
    Core::Memory()->InvalidateMemory(guest, kGuestSize);
    VideoCore::BufferCache& buffers = rasterizer->GetBufferCache();
    // The flag picks the call: the 256-byte case goes through ObtainBuffer, while the 16 KiB and
    // 1.25 MiB cases go through ObtainBufferForImage.
    const struct {
        const char* name;
        u32 offset;
        u32 size;
        bool for_image;
    } cases[] = {
        {"stream", 0x40, 0x100, false},
        {"small staging", 0x2000, 0x4000, true},
        {"staging of 1 MiB and more, in pieces", 0x10000, 0x140000, true},
    };
    // The cases are packed one after another in the host buffer: 0x100 + 0x4000 + 0x140000 =
    // 0x144100 bytes.
    u64 total = 0;
    for (const auto& c : cases) {
        total += c.size;
    }
    VulkanTest::HostBuffer seen{*instance, total};
    (void)scheduler->CommandBuffer();
    // A precondition of the test: if the scheduler had left direct mode by now, the copies would
    // not meet the situation under test.
    ASSERT_TRUE(scheduler->IsDirectMode());
    u64 seen_offset = 0;
    for (const auto& c : cases) {
        const auto [buffer, offset] =
            c.for_image ? buffers.ObtainBufferForImage(guest + c.offset, c.size)
                        : buffers.ObtainBuffer(guest + c.offset, c.size, false, false);
        ASSERT_NE(buffer, nullptr) << c.name;
        if (!c.for_image) {
            EXPECT_EQ(buffer, &buffers.Stream()) << c.name;
        }
        // Handles and region are captured by value, so the recorded command refers to nothing that
        // ends with this loop pass.
        const vk::Buffer source = buffer->Handle();
        const vk::Buffer destination = seen.Handle();
        // The source offset is the one the obtain call returned, not the guest offset; the
        // destination offset is the running sum of the earlier sizes.
        const vk::BufferCopy region{offset, seen_offset, c.size};
        scheduler->Record([source, destination, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyBuffer(source, destination, region);
        });
        seen_offset += c.size;
    }
    scheduler->Record([](vk::CommandBuffer cmdbuf) {
        // Waiting for the GPU does not by itself make transfer writes visible to the host. This
        // barrier does, so it has to come after the last copy and before Finish.
        cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer,
                               vk::PipelineStageFlagBits::eHost, {},
                               vk::MemoryBarrier{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                                 .dstAccessMask = vk::AccessFlagBits::eHostRead},
                               {}, {});
    });
    scheduler->Finish();
    const std::span<const u8> bytes = seen.As<const u8>();
    // The offsets are walked again in the same order as when recording: 0, 0x100, 0x4100.
    seen_offset = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(std::memcmp(bytes.data() + seen_offset, Host::BackingPointer(guest) + c.offset,
                              c.size),
                  0)
            << c.name << ": first byte the GPU read " << int{bytes[seen_offset]};
        seen_offset += c.size;
    }
}

// Reaches the rasterizer's binding services directly, with a register file
// of its own on this thread.
class RasterizerBindingTest : public RasterizerTest {
protected:
    // The base set-up has to come first because it makes the rasterizer whose pipeline cache is
    // pointed at the registers here. The rest prepares a draw that works as it stands: a filled
    // target, a one-colour texture, a buffer, two programs, and the viewport and scissors. A test
    // changes only what it is about.
    void SetUp() override {
        RasterizerTest::SetUp();
        regs = std::make_unique<AmdGpu::Regs>();
        regs->SetDefaults();
        // Binding and pipeline selection must see the same register file, so both get the same
        // pointer. Neither owns it; the regs member does.
        Rasterizer::stage_regs = regs.get();
        rasterizer->GetPipelineCache().Selection().regs = regs.get();

        target = Host::AllocateGuest(0x10000, 0x10000);
        auto* target_words = reinterpret_cast<f32*>(Host::BackingPointer(target));
        // 16 * 16 * 4 = 1024 floats. Pixels the draw leaves alone must read back as this value,
        // which also shows that the guest contents were loaded into the image.
        std::fill_n(target_words, kTargetSize * kTargetSize * 4, kTargetFill);
        ::PipelineCacheTest::SetTarget(*regs, kTargetSize, kTargetSize);
        // The register holds the address in units of 256 bytes, so the low eight bits are lost.
        // The 0x10000 alignment of the allocation keeps them zero.
        regs->reg_array[GuestReg::kColorBase] = static_cast<u32>(target >> 8);
        // Linear, so that the guest bytes are the pixels in order.
        regs->reg_array[GuestReg::kColorBase + 5] = 8;
        // Normal drawing, raster operation copy.
        regs->reg_array[Reg::CbColorControl] = (1u << 4) | (0xCCu << 16);

        texture = Host::AllocateGuest(0x10000, 0x10000);
        // Each of the 1024 texels gets the same colour, so the result depends neither on the
        // sampled position nor on the filter.
        for (u32 i = 0; i < 64 * 16; ++i) {
            std::memcpy(Host::BackingPointer(texture) + i * 4, kTexel.data(), 4);
        }
        buffer = Host::AllocateGuest(0x10000, 0x10000);
        std::memcpy(Host::BackingPointer(buffer), &kBufferValue, sizeof(kBufferValue));

        // All three ranges are 4096 bytes: 16 * 16 * 16 for the target, 64 * 16 * 4 for the
        // texture and 0x1000 for the buffer. They were written through backing pointers and are
        // reported as changed before the first draw obtains them.
        for (const auto& [address, size] :
             {std::pair{target, kTargetSize * kTargetSize * 16}, std::pair{texture, 64u * 16 * 4},
              std::pair{buffer, 0x1000u}}) {
            Core::Memory()->InvalidateMemory(address, size);
        }
        ::PipelineCacheTest::SetProgram(*regs, 1, PlaceShader(kCoveringVertexShader, 0xB1D0));
        ::PipelineCacheTest::SetProgram(*regs, 0, PlaceShader(kSamplingPixelShader, 0xB1D1), 16);
        // Sixteen records of 4 bytes, 64 bytes in all. The first test expects a bound range of at
        // least that size.
        SetPixelUserData(BufferSharp(buffer, 16, 4));
        SetViewportAndScissor();
    }

    // The static pointer is cleared while regs still exists; left set, it would dangle once the
    // fixture is destroyed.
    void TearDown() override {
        Rasterizer::stage_regs = nullptr;
        RasterizerTest::TearDown();
    }

    // Lays the descriptors out as the pixel shader reads them: the T# in dwords 0 to 7, the V# in
    // 8 to 11 and an all-zero S# in 12 to 15. The pipeline has to be looked up again after a call,
    // since the lookup picks up the user data.
    void SetPixelUserData(const AmdGpu::Buffer& sharp) {
        u32* user_data = &regs->reg_array[GuestReg::kUserData];
        const AmdGpu::Image image = MakeTexture(texture, 0);
        std::memcpy(user_data, &image, sizeof(image));
        std::memcpy(user_data + 8, &sharp, sizeof(sharp));
        std::memset(user_data + 12, 0, 16);
    }

    // Viewport 0 covers x 4..12 and y 4..8; the generic scissor ends at x 10.
    void SetViewportAndScissor() {
        regs->reg_array[Reg::PaClVteCntl] = 0x3F;
        // The registers run scale, offset for x, then y, then z, and the edges are offset minus
        // and plus scale: 8 - 4 = 4 and 8 + 4 = 12 in x, 6 - 2 = 4 and 6 + 2 = 8 in y.
        regs->reg_array[Reg::PaClVportXScale] = FloatBits(4.0f);
        regs->reg_array[Reg::PaClVportXScale + 1] = FloatBits(8.0f);
        regs->reg_array[Reg::PaClVportXScale + 2] = FloatBits(2.0f);
        regs->reg_array[Reg::PaClVportXScale + 3] = FloatBits(6.0f);
        regs->reg_array[Reg::PaClVportXScale + 4] = FloatBits(0.5f);
        regs->reg_array[Reg::PaClVportXScale + 5] = FloatBits(0.5f);
        // Each viewport takes six registers, so this step clears the x scale of viewports 1 to 15
        // and leaves viewport 0 as the one with a size.
        for (u32 i = 1; i < 16; ++i) {
            regs->reg_array[Reg::PaClVportXScale + 6 * i] = 0;
        }
        regs->reg_array[Reg::PaClClipCntl] = 0;
        // A scissor corner keeps x in the low and y in the high 16 bits: 16 by 16 gives
        // 0x00100010.
        const u32 full = kTargetSize | (kTargetSize << 16);
        regs->reg_array[Reg::PaScScreenScissorTl] = 0;
        regs->reg_array[Reg::PaScScreenScissorBr] = full;
        regs->reg_array[Reg::PaScWindowOffset] = 0;
        regs->reg_array[Reg::PaScWindowScissorTl] = 0;
        regs->reg_array[Reg::PaScWindowScissorBr] = full;
        regs->reg_array[Reg::PaScGenericScissorTl] = 0;
        // Ends inside the viewport, whose right edge is 12. Columns 10 and 11 therefore keep the
        // fill only if the scissor is really applied.
        regs->reg_array[Reg::PaScGenericScissorBr] = 10 | (kTargetSize << 16);
        regs->reg_array[Reg::PaScModeCntl0] = 0;
    }

    // Looks the pipeline up from the registers as they are now, so registers and user data have to
    // be set before the call. The check here does not stop the test, which is why callers assert
    // on the result again.
    GraphicsPipeline* Pipeline() {
        GraphicsPipeline* pipeline =
            rasterizer->GetPipelineCache().GetGraphicsPipeline({}, nullptr);
        EXPECT_NE(pipeline, nullptr);
        return pipeline;
    }

    Rasterizer::DrawState& State() {
        return *rasterizer->draw;
    }

    // The index buffer of the current registers, `index_offset` indices in.
    Rasterizer::DrawState::IndexState ResolveIndices(u32 index_offset) {
        // The index state is returned as a copy and outlives Reset, whereas the obtained range
        // stays in the draw state and has to be looked at before it.
        rasterizer->ResolveIndexBuffer(rasterizer->GuestRegs(), index_offset);
        return State().index_state;
    }

    void Reset() {
        // Drops what a bind or an index lookup left behind, so that the next case starts from
        // empty lists. DrawAndRead makes the same call itself once its draw is recorded.
        rasterizer->ResetBindings(false);
    }

    bool Bind(GraphicsPipeline* pipeline) {
        // The render state comes first, as it is for a real draw, and resources are bound with the
        // pipeline already in the draw context. False means that the draw was refused for
        // exceeding the fixed lists.
        rasterizer->PrepareRenderState(rasterizer->GuestRegs(), pipeline);
        State().draw_context.pipeline = pipeline;
        return rasterizer->BindResources(rasterizer->GuestRegs(), pipeline);
    }

    // Records the bound draw of three vertices as the draw recording does,
    // then copies colour target 0 out and returns its RGBA32F pixels.
    std::vector<f32> DrawAndRead(GraphicsPipeline* pipeline) {
        // Needs a successful Bind before it, since the descriptor writes and push data used below
        // are the ones Bind left in the draw state.
        const RenderState render_state =
            rasterizer->BeginRendering(rasterizer->GuestRegs(), pipeline);
        rasterizer->ResolveVertexBuffers(rasterizer->GuestRegs(), pipeline, nullptr);
        rasterizer->EmitVertexBuffers();
        // Image transitions cannot be recorded freely once rendering has begun, so pending
        // barriers go out before the scheduler's BeginRendering. Clearing the flag keeps them from
        // counting as still pending.
        if (State().barrier_needed) {
            runtime->FlushBarriers();
            State().barrier_needed = false;
        }
        pipeline->BindResources(State().set_writes, State().push_data);
        rasterizer->UpdateDynamicState(rasterizer->GuestRegs(), pipeline, false);
        rasterizer->MarkPass(pipeline, render_state);
        scheduler->BeginRendering(render_state);
        const vk::Pipeline handle = *pipeline->pipeline;
        scheduler->Record([handle](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
            cmdbuf.draw(3, 1, 0, 0);
        });
        // The target's slot is read from color_targets right after this, so the code relies on the
        // reset leaving the target list alone.
        rasterizer->ResetBindings(false);

        VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
        VideoCore::Image& image = textures.GetImage(State().color_targets[0].first);
        // Vulkan allows no image copy inside a rendering pass, so the pass is ended first. The
        // transition is then flushed, because the copy below names the transfer source layout.
        scheduler->EndRendering();
        runtime->Transit(&image, vk::ImageLayout::eTransferSrcOptimal,
                         vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
        VulkanTest::HostBuffer readback{*instance, kTargetSize * kTargetSize * 16};
        const vk::Buffer destination = readback.Handle();
        const vk::Image source = image.backing->image.image;
        scheduler->Record([source, destination](vk::CommandBuffer cmdbuf) {
            // Buffer row length and image height stay zero, which means tightly packed rows:
            // channel c of pixel (x, y) is float (y * 16 + x) * 4 + c.
            cmdbuf.copyImageToBuffer(
                source, vk::ImageLayout::eTransferSrcOptimal, destination,
                vk::BufferImageCopy{
                    .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                    .imageExtent = {kTargetSize, kTargetSize, 1},
                });
            cmdbuf.pipelineBarrier(
                vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {},
                vk::MemoryBarrier{.srcAccessMask = vk::AccessFlagBits::eTransferWrite,
                                  .dstAccessMask = vk::AccessFlagBits::eHostRead},
                {}, {});
        });
        scheduler->Finish();
        const std::span<const f32> pixels = readback.As<const f32>();
        // Copies the floats out, because the mapped buffer they are in is destroyed on return.
        return {pixels.begin(), pixels.end()};
    }

    std::unique_ptr<AmdGpu::Regs> regs;
    // Guest addresses, not host pointers; the bytes behind them are reached with
    // Host::BackingPointer.
    u64 target = 0;
    u64 texture = 0;
    u64 buffer = 0;
};

namespace {

// Goes through one draw in stages: the descriptor writes are compared with the layout, the push
// data with the registers, and then the same bound state is drawn and each pixel checked. A
// failure thus tells whether binding or drawing went wrong.
TEST_F(RasterizerBindingTest, BindsTheStagesResourcesAndDrawsThroughTheRegistersViewport) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    ASSERT_TRUE(Bind(pipeline));

    // Fragment stage first: its buffer, its image, its sampler; then the
    // vertex stage's clip planes, null while no plane is enabled. Numbered
    // as the pipeline's layout numbers them.
    const std::vector<vk::WriteDescriptorSet>& writes = State().set_writes;
    ASSERT_EQ(writes.size(), 4u);
    const DescSetBindings layout = GatherDescSetBindings(pipeline->stages);
    ASSERT_EQ(layout.size(), writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].dstBinding, layout[i].binding);
        EXPECT_EQ(writes[i].descriptorType, layout[i].descriptorType);
        EXPECT_EQ(writes[i].descriptorCount, layout[i].descriptorCount);
    }
    ASSERT_EQ(writes[0].descriptorType, vk::DescriptorType::eStorageBuffer);
    EXPECT_TRUE(writes[0].pBufferInfo->buffer);
    // 64 bytes is the guest buffer's size. The range may be larger, since the offset has to be a
    // multiple of the device's alignment and may start before the data.
    EXPECT_GE(writes[0].pBufferInfo->range, 64u);
    EXPECT_EQ(writes[0].pBufferInfo->offset %
                  instance->GetProperties().limits.minStorageBufferOffsetAlignment,
              0u);
    ASSERT_EQ(writes[1].descriptorType, vk::DescriptorType::eSampledImage);
    EXPECT_TRUE(writes[1].pImageInfo->imageView);
    EXPECT_EQ(writes[1].pImageInfo->imageLayout, vk::ImageLayout::eShaderReadOnlyOptimal);
    ASSERT_EQ(writes[2].descriptorType, vk::DescriptorType::eSampler);
    EXPECT_TRUE(writes[2].pImageInfo->sampler);
    ASSERT_EQ(writes[3].descriptorType, vk::DescriptorType::eStorageBuffer);
    EXPECT_FALSE(writes[3].pBufferInfo->buffer);

    // Push data: viewport 0's transform, then the user-data registers the
    // stages read directly, stage after stage.
    const Shader::PushData& push = State().push_data;
    EXPECT_EQ(push.xscale, 4.0f);
    EXPECT_EQ(push.xoffset, 8.0f);
    EXPECT_EQ(push.yscale, 2.0f);
    EXPECT_EQ(push.yoffset, 6.0f);
    // Rebuilds the expected values: each set bit of user_data_used adds that register, without
    // gaps. A mask with bits 0 and 3 would put registers 0 and 3 in the first two places.
    std::vector<u32> user_data;
    for (const Shader::Info* info : pipeline->stages) {
        if (info == nullptr) {
            continue;
        }
        for (u32 reg = 0; reg < 32; ++reg) {
            if ((info->user_data_used >> reg) & 1) {
                user_data.push_back(info->CurrentUserData()[reg]);
            }
        }
    }
    // The places left over are expected to be zero.
    user_data.resize(Shader::PushData::kNumUserData, 0);
    EXPECT_TRUE(std::equal(user_data.begin(), user_data.end(), push.ud_regs.begin()));

    // The draw covers the viewport cut by the scissor; the rest keeps what
    // the guest target held.
    const std::vector<f32> pixels = DrawAndRead(pipeline);
    const std::array<f32, 4> drawn{kTexel[0] / 255.0f, kTexel[1] / 255.0f, kBufferValue, 1.0f};
    for (u32 y = 0; y < kTargetSize; ++y) {
        for (u32 x = 0; x < kTargetSize; ++x) {
            // Viewport columns 4 to 11 cut at 10, rows 4 to 7: 6 * 4 = 24 of the 256 pixels are
            // drawn.
            const bool inside = x >= 4 && x < 10 && y >= 4 && y < 8;
            for (u32 c = 0; c < 4; ++c) {
                const f32 expected = inside ? drawn[c] : kTargetFill;
                // The tolerance has to stay this small: drawn green is 0x80 / 255 = 0.502, only
                // 0.002 from the fill of 0.5.
                EXPECT_NEAR(pixels[(y * kTargetSize + x) * 4 + c], expected, 1e-3f)
                    << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

// A broken V# does not refuse the draw: Bind still succeeds, and the shader gets a null descriptor
// in place of the buffer.
TEST_F(RasterizerBindingTest, GarbageBufferDescriptorsBindTheNullBuffer) {
    const u64 unmapped = 0xFF'0000'0000ull;
    const struct {
        const char* name;
        AmdGpu::Buffer sharp;
    } cases[] = {
        {"base 0", BufferSharp(0, 16, 4)},
        {"no records", BufferSharp(buffer, 0, 4)},
        {"unmapped", BufferSharp(unmapped, 16, 4)},
        // 4096 x 0x100001 is 4 GiB and one page; in 32 bits it wraps to 4096.
        {"size past 32 bits", BufferSharp(buffer, 0x100001, 4096)},
    };
    for (const auto& c : cases) {
        SetPixelUserData(c.sharp);
        // The lookup takes the draw's user data, as every draw's does.
        GraphicsPipeline* pipeline = Pipeline();
        ASSERT_NE(pipeline, nullptr);
        ASSERT_TRUE(Bind(pipeline)) << c.name;
        // Write 0 is the pixel stage's buffer, because the fragment stage is written first.
        const vk::DescriptorBufferInfo& info = *State().set_writes.at(0).pBufferInfo;
        EXPECT_FALSE(info.buffer) << c.name;
        // Vulkan requires a null buffer descriptor to have this range.
        EXPECT_EQ(info.range, VK_WHOLE_SIZE) << c.name;
        EXPECT_EQ(State().num_bound_buffers, 0u) << c.name;
        Reset();
    }
}

// Bindings past the fixed lists refuse the draw with one error line and
// leave no binding behind; nothing is written past the lists.
TEST_F(RasterizerBindingTest, DrawsBeyondTheFixedListsAreRefused) {
    GraphicsPipeline* pipeline = Pipeline();
    ASSERT_NE(pipeline, nullptr);
    // Refers to the Info itself, not to the slot, so it stays valid while stages[0] is replaced
    // below.
    const Shader::Info& pixel = *pipeline->stages[0];

    // Each buffer gets a base of its own, 0x1000, 0x2000 and so on, so no two resources are alike.
    const auto add_buffers = [](Shader::Info& info, u32 count) {
        info.buffers = {};
        for (u32 i = 0; i < count; ++i) {
            Shader::BufferResource resource{};
            resource.inline_dwords = {static_cast<u32>(0x1000 * (i + 1)), 0, 16, 0};
            info.AddBuffer(resource);
        }
    };
    // Bound level by level with last_level 15, an image takes a descriptor for each of sixteen
    // levels, so few images are enough to fill the list.
    const auto add_level_images = [](Shader::Info& info, u32 count) {
        info.images = {};
        for (u32 i = 0; i < count; ++i) {
            AmdGpu::Image sharp = MakeTexture(0x10000 * (i + 1), 0);
            sharp.last_level = 15;
            Shader::ImageResource resource{};
            std::memcpy(resource.inline_dwords.data(), &sharp, sizeof(sharp));
            resource.bind_mode = Shader::kBindMipLevels;
            info.AddImage(resource);
        }
    };
    const struct {
        const char* what;
        std::function<void(Shader::Info&)> first;
        std::function<void(Shader::Info&)> second;
    } cases[] = {
        {" buffers, more than 40",
         [&](Shader::Info& i) {
             // 21 + 20 = 41 buffers, one too many. Neither stage exceeds the limit alone, so the
             // count has to run over all stages.
             add_buffers(i, 21);
         },
         [&](Shader::Info& i) {
             add_buffers(i, 20);
         }},
        {" image and sampler descriptors, more than 1104",
         [&](Shader::Info& i) {
             // 64 * 16 + 6 * 16 = 1120 descriptors, over 1104 even before the samplers are
             // counted.
             add_level_images(i, 64);
         },
         [&](Shader::Info& i) {
             add_level_images(i, 6);
         }},
        {" user-data registers, more than 16",
         [](Shader::Info& i) {
             // Nine registers here and eight in the second stage make 17, one more than fits.
             i.user_data_used = 0x1FF;
         },
         [](Shader::Info& i) {
             i.user_data_used = 0xFF;
         }},
        // One register, but past the sixteen the push data holds.
        {" user-data registers, more than 16",
         [](Shader::Info& i) {
             i.user_data_used = 1u << 20;
         },
         [](Shader::Info&) {}},
    };
    for (const auto& c : cases) {
        auto first = std::make_unique<Shader::Info>(pixel);
        auto second = std::make_unique<Shader::Info>(pixel);
        // Cleared so that the register limit is reached only in the cases that set the mask
        // themselves.
        first->user_data_used = 0;
        second->user_data_used = 0;
        c.first(*first);
        c.second(*second);
        const std::array<const Shader::Info*, kMaxShaderStages> stages = pipeline->stages;
        pipeline->stages[0] = first.get();
        pipeline->stages[4] = second.get();
        testing::internal::CaptureStderr();
        const bool bound = Bind(pipeline);
        const std::string log = testing::internal::GetCapturedStderr();
        // Restored before any check, since a failed assertion leaves the test, and the pipeline
        // would then point at Infos already destroyed.
        pipeline->stages = stages;

        EXPECT_FALSE(bound) << c.what;
        EXPECT_NE(log.find("Draw refused: its shaders bind"), std::string::npos) << log;
        EXPECT_NE(log.find(c.what), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_TRUE(State().set_writes.empty()) << c.what;
        EXPECT_EQ(State().num_bound_buffers, 0u) << c.what;
        EXPECT_TRUE(State().bound_images.empty()) << c.what;
        const Common::SlotId slot = State().color_targets[0].first;
        ASSERT_TRUE(slot);
        // The target's slot is still known after the refusal, but the image must no longer be
        // marked as an attachment.
        EXPECT_EQ(rasterizer->GetTextureCache().GetImage(slot).binding_marks.bound_attachment, 0)
            << c.what;
    }
    // The pipeline as it is still binds.
    EXPECT_TRUE(Bind(pipeline));
    Reset();
}

TEST_F(RasterizerBindingTest, IndexBuffersComeFromTheRegistersIn64Bits) {
    // Byte k of the index memory holds k.
    const u64 indices = Host::AllocateGuest(0x10000, 0x10000);
    for (u32 k = 0; k < 0x100; ++k) {
        Host::BackingPointer(indices)[k] = static_cast<u8>(k);
    }
    Core::Memory()->InvalidateMemory(indices, 0x100);
    const auto set_indices = [&](u64 address, u32 type, u32 count) {
        regs->reg_array[Reg::VgtDmaBase] = static_cast<u32>(address);
        regs->reg_array[Reg::VgtDmaBaseHi] = static_cast<u32>(address >> 32);
        regs->reg_array[Reg::VgtDmaIndexType] = type;
        regs->reg_array[Reg::VgtNumIndices] = count;
    };
    // The expected first byte is the offset times the index size, because each byte holds its own
    // position: 5 * 2 = 10, 5 * 4 = 20, 3 * 4 = 12. Index type 0 is 16-bit and 1 is 32-bit, as
    // Vulkan numbers them.
    const struct {
        const char* name;
        u32 type;
        u32 offset;
        u32 index_type;
        u8 first_byte;
    } cases[] = {
        {"16-bit, 5 in", 0, 5, 0, 10},
        {"type 2 is 32-bit", 2, 5, 1, 20},
        {"32-bit, 3 in", 1, 3, 1, 12},
    };
    for (const auto& c : cases) {
        set_indices(indices, c.type, 16);
        const auto bound = ResolveIndices(c.offset);
        EXPECT_EQ(bound.type, c.index_type) << c.name;
        const VideoCore::Buffer* buffer = State().index_range.buffer;
        ASSERT_NE(buffer, nullptr) << c.name;
        EXPECT_EQ(bound.buffer, buffer->Handle()) << c.name;
        // The range covers the 16 indices from the offset on: 32 bytes for 16-bit indices, 64 for
        // 32-bit ones.
        EXPECT_EQ(State().index_range.size, 16u * (c.index_type != 0 ? 4 : 2)) << c.name;
        // Waits for outstanding work, so that the index bytes are in place before the host reads
        // them.
        scheduler->Finish();
        EXPECT_EQ(buffer->MappedData()[bound.offset], c.first_byte) << c.name;
        Reset();
    }

    // An index offset whose 32-bit byte offset wraps to 0, and indices
    // outside guest memory: nothing is obtained, the indices read 0.
    const vk::Buffer stream = rasterizer->GetBufferCache().Stream().Handle();
    // 0x40000000 indices of 4 bytes are 0x100000000 bytes. Cut to 32 bits that is 0, which would
    // wrongly find the valid start of the index memory.
    for (const auto& [address, offset] :
         {std::pair{indices, 0x40000000u}, std::pair{u64{0xFF'0000'0000ull}, 0u}}) {
        set_indices(address, 1, 64);
        EXPECT_EQ(ResolveIndices(offset).buffer, stream) << std::hex << address;
        EXPECT_EQ(State().index_range.buffer, nullptr);
        Reset();
    }
}

} // namespace
} // namespace Vulkan
