// Object motion end to end: driver-built packets through the real command
// processor and rasterizer, a moving object of a G-buffer pass drawn frame
// after frame, and the motion image read back.

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "shader_recompiler/motion_vectors.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"
#include "video_core/renderer_vulkan/rasterizer/rasterizer_fixture.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaling_parts.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;

constexpr u32 kSize = 64;
constexpr float kOrigin = 32.25f; // NDC 0, off the pixel grid
constexpr float kHalf = 32.0f;    // viewport scale: NDC 1 is 32 pixels
constexpr u64 kNoObjectMotion = 1ULL << 29;

using Texel = std::array<float, 4>;

// Loads the corner of each vertex from the vertex buffer whose V# is the
// first entry of the table at s[2:3].
const char* const kFetchCorner = R"(
s_load_dwordx4 s[12:15], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[12:15], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// The triangle of the vertex buffer, moved by the offset in the first two
// dwords of the object's constants (V# in s[8:11]).
const char* const kMovedTriangle = R"(
s_swappc_b64 s[0:1], s[4:5]
s_buffer_load_dwordx2 s[16:17], s[8:11], 0
s_waitcnt lgkmcnt(0)
v_add_f32 v4, s16, v4
v_add_f32 v5, s17, v5
v_mov_b32 v6, 0.5
v_mov_b32 v7, 1.0
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// Writes all five targets of the G-buffer.
const char* const kGBufferPixels = R"(
v_mov_b32 v0, 1.0
v_mov_b32 v1, 0.25
exp mrt0 v0, v1, v0, v0
exp mrt1 v1, v0, v0, v0
exp mrt2 v0, v0, v1, v0
exp mrt3 v1, v1, v0, v0
exp mrt4 v0, v1, v1, v0 done vm
s_endpgm
)";

constexpr u32 kTargets = 5;
// Half an NDC unit: corners (0, 0), (0.5, 0), (0, 0.5).
constexpr std::array<float, 6> kCorners{0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.5f};
// The object's constants: six 16-byte records, hashed as its transform.
constexpr u32 kConstantRecords = 6;

u32 F(float value) {
    return std::bit_cast<u32>(value);
}

class ObjectMotionDrawTest : public RasterizerTest {
protected:
    void SetUp() override {
        InstallUpscaling();
        // The frame turnover runs on the command processor's thread, so the
        // draws are recorded there: no draw pipe.
        setenv("QUARN_DRAW_PIPE", "0", 1);
        RasterizerTest::SetUp();
        // Guest pages the rasterizer tracks fault on the test's writes.
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
    void TearDown() override {
        RasterizerTest::TearDown();
        unsetenv("QUARN_DRAW_PIPE");
        Upscaling().object_motion = nullptr;
        runtime_disabled_optimizations = 0;
    }

    // A G-buffer: five 64x64 RGBA32F colour targets and a D32 S8 depth target
    // with depth writes on; the viewport and scissors.
    Stream SceneState() {
        const u64 depth = Host::AllocateGuest(kSize * kSize * 4, 0x10000);
        const u64 stencil = Host::AllocateGuest(kSize * kSize, 0x10000);
        const u32 whole = kSize | kSize << 16;
        const u32 no_offset = 1u << 31;
        const u32 always = 7;
        Stream stream;
        stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
            .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
            .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
            .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x10F, F(kHalf), F(kOrigin), F(kHalf), F(kOrigin), F(1.0f), F(0.0f)})
            .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
            .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xFFFFF, 0xFFFFF})
            .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
            .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
            .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4})
            .Packet(PM4ItOpcode::SetContextReg, {0x00, 0})
            .Packet(PM4ItOpcode::SetContextReg, {0x10, 3, 1})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x12, static_cast<u32>(depth >> 8), static_cast<u32>(stencil >> 8),
                     static_cast<u32>(depth >> 8), static_cast<u32>(stencil >> 8),
                     (kSize / 8 - 1) | (kSize / 8 - 1) << 11, kSize * kSize / 64 - 1})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x200, 1u | 2u | 4u | (always << 4) | (always << 8) | (always << 20)})
            .Packet(PM4ItOpcode::SetContextReg, {0x10B, 0, 0xFF00FF, 0xFF00FF});
        for (u32 i = 0; i < kTargets; ++i) {
            const u64 colour = Host::AllocateGuest(kSize * kSize * sizeof(Texel), 0x10000);
            stream.Packet(PM4ItOpcode::SetContextReg,
                          {0x318 + 15 * i, static_cast<u32>(colour >> 8), kSize / 8 - 1,
                           kSize * kSize / 64 - 1, 0, (14u << 2) | (7u << 8), 8});
        }
        return stream;
    }

    // One frame: the game writes the object's place into its constants, then
    // the object is drawn from its vertex buffer.
    Stream DrawFrame(float x, float y) {
        const std::array<float, 2> place{x, y};
        std::memcpy(reinterpret_cast<void*>(constants), place.data(), sizeof(place));
        Stream stream = SceneState();
        std::array<u32, 4> c{};
        const AmdGpu::Buffer constant_sharp = BufferSharp(constants, kConstantRecords, 16);
        std::memcpy(c.data(), &constant_sharp, sizeof(constant_sharp));
        const u32 user_sgprs = 12;
        const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2u | (2u << 6), user_sgprs << 1,
                                0, 0, 0};
        const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 0, 0, 0x99999, 0, 0, 0, 0, 0,
                                 0xFFFFF};
        AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
        AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
        stream.Packet(PM4ItOpcode::SetShReg,
                      {0x4C, 0, 0, static_cast<u32>(table), static_cast<u32>(table >> 32),
                       static_cast<u32>(fetch), static_cast<u32>(fetch >> 32), 0, 0, c[0], c[1],
                       c[2], c[3]});
        AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
        return stream;
    }

    // The vertex buffer of the object and the table holding its V#.
    void PlaceVertices() {
        const u64 vertices = Host::AllocateGuest(sizeof(kCorners), 0x100);
        std::memcpy(reinterpret_cast<void*>(vertices), kCorners.data(), sizeof(kCorners));
        AmdGpu::Buffer sharp = BufferSharp(vertices, 3, 8);
        sharp.data_format = 11; // 32_32
        sharp.num_format = 7;   // float
        sharp.dst_sel_x = 4;
        sharp.dst_sel_y = 5;
        sharp.dst_sel_z = 6;
        sharp.dst_sel_w = 7;
        table = Host::AllocateGuest(0x100, 0x100);
        std::memcpy(reinterpret_cast<void*>(table), &sharp, sizeof(sharp));
    }

    static void Transition(vk::CommandBuffer cmd, vk::Image image, vk::ImageLayout from,
                           vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = from,
            .newLayout = to,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        };
        cmd.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    ObjectMotion& Motion() {
        return rasterizer->GetObjectMotion();
    }

    // The frame turnover as the rasterizer's frame start does it, on the
    // command processor's thread.
    void StartFrame() {
        liverpool->SendCommand<true>([&] { Motion().OnFrameStart(); });
    }

    // The motion image as camera motion reads it, copied out.
    std::vector<Texel> ReadMotion(bool& valid) {
        VulkanTest::HostBuffer out{*instance, kSize * kSize * sizeof(Texel)};
        liverpool->SendCommand<true>([&] {
            ObjectMotion& motion = Motion();
            scheduler->EndRendering();
            scheduler->Record([&](vk::CommandBuffer cmd) {
                motion.PrepareRead(cmd, kSize, kSize, valid);
                Transition(cmd, motion.motion_image, vk::ImageLayout::eGeneral,
                           vk::ImageLayout::eTransferSrcOptimal);
                cmd.copyImageToBuffer(motion.motion_image, vk::ImageLayout::eTransferSrcOptimal,
                                      out.Handle(),
                                      vk::BufferImageCopy{
                                          .imageSubresource = {vk::ImageAspectFlagBits::eColor,
                                                               0, 0, 1},
                                          .imageExtent = {kSize, kSize, 1},
                                      });
                // Back to where object motion left it.
                Transition(cmd, motion.motion_image, vk::ImageLayout::eTransferSrcOptimal,
                           vk::ImageLayout::eGeneral);
                const vk::MemoryBarrier2 to_host{
                    .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
                    .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                    .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                    .dstAccessMask = vk::AccessFlagBits2::eHostRead,
                };
                cmd.pipelineBarrier2({.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
            });
            scheduler->Finish();
        });
        std::vector<Texel> texels(kSize * kSize);
        std::memcpy(texels.data(), out.Mapped(), texels.size() * sizeof(Texel));
        return texels;
    }

    u64 constants = 0;
    u64 table = 0;
    u64 fetch = 0;
    u64 vs = 0;
    u64 ps = 0;
};

// Whether the pixel centre lies in the triangle drawn at NDC offset (x, y).
bool Covered(u32 px, u32 py, float x, float y) {
    const float cx = static_cast<float>(px) + 0.5f - (kOrigin + x * kHalf);
    const float cy = static_cast<float>(py) + 0.5f - (kOrigin + y * kHalf);
    return cx > 0 && cy > 0 && cx + cy < kHalf / 2;
}

// Frame by frame, the game moves the object through its constants between two
// places (16, 8) pixels apart. The vertex buffers make it one object from frame
// to frame, its constants tell whether it moved. Drawn where it was the frame
// before, its pixels point back by that much with validity 1; without a
// previous frame, with the host's bit 29 set, or when it stands still, no
// pixel carries motion. Pixels the object does not cover hold zeros.
TEST_F(ObjectMotionDrawTest, AMovedObjectLeavesItsDisplacementInTheMotionImage) {
    struct Frame {
        const char* name;
        float x, y; // NDC offset of the object
        u64 host_mask;
        Texel object; // x, y and validity of the object's pixels
    };
    constexpr float kAx = -0.75f, kAy = -0.75f, kBx = -0.25f, kBy = -0.5f;
    const Frame frames[] = {
        {"first frame", kAx, kAy, 0, {0.0f, 0.0f, 0.0f}},
        {"moved, host bit 29", kBx, kBy, kNoObjectMotion, {0.0f, 0.0f, 0.0f}},
        {"after a frame without motion", kAx, kAy, 0, {0.0f, 0.0f, 0.0f}},
        {"moved by (16, 8)", kBx, kBy, 0, {-16.0f, -8.0f, 1.0f}},
        {"standing still", kBx, kBy, 0, {0.0f, 0.0f, 0.0f}},
    };
    ASSERT_TRUE(Motion().enabled);
    constants = Host::AllocateGuest(kConstantRecords * 16, 0x100);
    std::memset(reinterpret_cast<void*>(constants), 0, kConstantRecords * 16);
    PlaceVertices();
    fetch = PlaceShader(kFetchCorner, 0x6D0001);
    vs = PlaceShader(kMovedTriangle, 0x6D0002);
    ps = PlaceShader(kGBufferPixels, 0x6D0003);

    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.name);
        runtime_disabled_optimizations = frame.host_mask;
        StartFrame();
        Run(DrawFrame(frame.x, frame.y));
        bool valid = false;
        const std::vector<Texel> motion = ReadMotion(valid);
        EXPECT_TRUE(valid);

        u32 covered = 0;
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                const Texel& texel = motion[y * kSize + x];
                if (!Covered(x, y, frame.x, frame.y)) {
                    EXPECT_EQ(texel, Texel{}) << "pixel " << x << "," << y;
                    continue;
                }
                ++covered;
                for (u32 k = 0; k < 3; ++k) {
                    EXPECT_EQ(texel[k], frame.object[k])
                        << "pixel " << x << "," << y << " channel " << k;
                }
            }
        }
        EXPECT_GT(covered, 0u);
    }
}

} // namespace
} // namespace Vulkan
