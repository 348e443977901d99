/*
 * Lays out a draw in a register file and guest memory, then calls the rasterizer's binding steps
 * directly instead of submitting a packet stream. SetUp writes the target, both shaders and the
 * pixel stage's descriptors; Pipeline fetches the pipeline for that state, Bind takes it through a
 * draw's binding, and BindStage binds one stage's textures and returns copies of the descriptor
 * writes. The rasterizer and the pipeline cache hold pointers to the same registers, so a test
 * changes them before it asks for a pipeline.
 */
#pragma once

// Texture binding reached directly: a rasterizer with a register file of its
// own whose pixel stage samples one valid texture.

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/upscaling/vk_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

using ::PipelineCacheTest::MakeTexture;
using ::PipelineCacheTest::PlaceShader;
namespace GuestReg = ::PipelineCacheTest::Reg;

namespace TexturesFixture {

// A valid 16x16 linear RGBA8 T# at a guest address below 2^40.
inline AmdGpu::Image ValidSharp(u64 address = 0x10000) {
    AmdGpu::Image sharp = MakeTexture(address, 0);
    // The T# stores its pitch minus one, so 15 means 16 texels a row, equal to the width.
    sharp.pitch = 15;
    return sharp;
}

// Puts each vertex at (0, 0, 0, 1) and reads no vertex buffer, so the pixel stage's texture is the
// only guest resource these shaders name.
inline constexpr const char* kOriginVertexShader = R"(
v_mov_b32 v1, 0
v_mov_b32 v2, 0
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)";

// Samples the texture of s[0:7] with the sampler of s[8:11].
inline constexpr const char* kSampledTexturePixelShader = R"(
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0.5
image_sample v[0:3], v[0:1], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
)";

} // namespace TexturesFixture

using namespace TexturesFixture;

// Reaches texture binding directly, with a register file of its own.
class RasterizerTexturesTest : public RasterizerTest {
protected:
    void SetUp() override {
        // The base goes first because it creates the rasterizer whose pipeline cache is pointed at
        // `regs` below.
        RasterizerTest::SetUp();
        regs = std::make_unique<AmdGpu::Regs>();
        regs->SetDefaults();
        Rasterizer::stage_regs = regs.get();
        rasterizer->GetPipelineCache().Selection().regs = regs.get();
        const u64 target = Host::AllocateGuest(0x10000, 0x10000);
        ::PipelineCacheTest::SetTarget(*regs, 16, 16);
        // The register holds the address in 256-byte units; the 64 KiB alignment means the shift
        // drops no set bits.
        regs->reg_array[GuestReg::kColorBase] = static_cast<u32>(target >> 8);
        regs->reg_array[GuestReg::kColorBase + 5] = 8;
        texture = Host::AllocateGuest(0x10000, 0x10000);
        std::memset(Host::BackingPointer(texture), 0x7F, 0x10000);
        Core::Memory()->InvalidateMemory(texture, 0x10000);
        ::PipelineCacheTest::SetProgram(*regs, 1, PlaceShader(kOriginVertexShader, 0x7E200));
        ::PipelineCacheTest::SetProgram(*regs, 0, PlaceShader(kSampledTexturePixelShader, 0x7E201),
                                        12);
        u32* user_data = &regs->reg_array[GuestReg::kUserData];
        const AmdGpu::Image image = ValidSharp(texture);
        // User data arrives in s0 onwards: the 32-byte T# fills s[0:7] and the zeroed 16 bytes
        // after it are the sampler in s[8:11], together the 12 dwords given to SetProgram above.
        std::memcpy(user_data, &image, sizeof(image));
        std::memset(user_data + 8, 0, 16);
    }

    void TearDown() override {
        // Both this and `stage_regs` outlive the fixture, so they are put back here lest a test's
        // setting or a dangling pointer reach the next test.
        runtime_disabled_optimizations = 0;
        Rasterizer::stage_regs = nullptr;
        RasterizerTest::TearDown();
    }

    Rasterizer::DrawState& State() {
        return *rasterizer->draw;
    }

    GraphicsPipeline* Pipeline() {
        GraphicsPipeline* pipeline =
            rasterizer->GetPipelineCache().GetGraphicsPipeline({}, nullptr);
        // A null pipeline fails the test without stopping it, so the caller still gets the null.
        EXPECT_NE(pipeline, nullptr);
        return pipeline;
    }

    bool Bind(GraphicsPipeline* pipeline) {
        rasterizer->PrepareRenderState(rasterizer->GuestRegs(), pipeline);
        State().draw_context.pipeline = pipeline;
        return rasterizer->BindResources(rasterizer->GuestRegs(), pipeline);
    }

    // What one binding of the stage's textures and samplers wrote.
    struct Bound {
        std::vector<vk::WriteDescriptorSet> writes;
        std::vector<vk::DescriptorImageInfo> infos;
    };

    Bound BindStage(const Shader::Info& info, const PreparedStage* stage) {
        rasterizer->ForgetBindings();
        // One slot for each image and sampler, made before binding starts at index 0; one image
        // and one sampler give 2.
        State().set_writes.resize(info.images.size() + info.samplers.size());
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
        bool barrier = false;
        rasterizer->BindTextures(info, stage, bindings, write_index, barrier, false);
        Bound bound;
        // Copying a write copies its pointers, not what they point at, so the image infos are
        // copied separately and stay readable after a later binding.
        bound.writes = State().set_writes;
        bound.infos.assign(State().image_infos.begin(),
                           State().image_infos.begin() + State().num_image_infos);
        return bound;
    }

    void Forget() {
        rasterizer->ForgetBindings();
    }
    void InstallUpscaler(std::unique_ptr<TemporalUpscaler> upscaler) {
        rasterizer->upscaler = std::move(upscaler);
    }
    void InstallObjectMotion(std::unique_ptr<ObjectMotion> motion) {
        rasterizer->object_motion = std::move(motion);
    }
    // The push-data motion word of a non-indexed draw of the pipeline.
    u32 ObjectMotionWord(const GraphicsPipeline& pipeline) {
        return rasterizer->ObjectMotionWord(rasterizer->GuestRegs(), pipeline, false, 0);
    }
    void Reset() {
        rasterizer->ResetBindings(false);
    }
    static constexpr u32 kMaxCallDescriptions = Rasterizer::DrawState::kMaxCallDescriptions;

    // Owned here but pointed to by the rasterizer and its cache; the base TearDown destroys the
    // rasterizer before this member goes.
    std::unique_ptr<AmdGpu::Regs> regs;
    u64 texture = 0;
};

} // namespace Vulkan
