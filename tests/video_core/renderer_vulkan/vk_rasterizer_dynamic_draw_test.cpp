// Triangles drawn through the command processor with viewport and scissor
// registers a game may leave: each case a process of its own (the readback
// switch is read once per process).
#include <array>
#include <bit>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "pipeline_cache_road.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;

constexpr u32 kTarget = 16;
constexpr float kOffset = 8.25f;
using Texel = std::array<float, 4>;
constexpr Texel kCleared{0.0f, 0.0f, 0.0f, 0.0f};
constexpr Texel kShaded{1.0f, 0.25f, 1.0f, 1.0f};

u32 F(float value) {
    return std::bit_cast<u32>(value);
}
u32 Corner(s32 x, s32 y) {
    return (static_cast<u32>(x) & 0xFFFF) | (static_cast<u32>(y) << 16);
}

// What a draw's registers say about the screen.
struct Screen {
    s32 window_offset = 0;  // both axes
    s32 screen_corner = 0;  // top-left of the screen scissor, both axes
    f32 yscale = kTarget / 2.0f;
    u32 clip_control = 0;
};

// A linear 16x16 RGBA32F colour target at `target`, the screen's scissors and
// viewport, then one draw of the vertex program's first triangle: NDC (0, 0),
// (1, 0), (0, 1).
Stream DrawOnScreen(u64 target, u64 vs, u64 ps, const Screen& screen) {
    Stream stream;
    const u32 whole = kTarget | kTarget << 16;
    const u32 offset = Corner(screen.window_offset, screen.window_offset);
    stream.Packet(PM4ItOpcode::SetContextReg,
                  {0x0C, Corner(screen.screen_corner, screen.screen_corner), whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, offset, 0, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(kTarget / 2.0f), F(kOffset), F(screen.yscale), F(kOffset), F(1.0f),
                 F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x204, screen.clip_control})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kTarget / 8 - 1,
                 kTarget * kTarget / 64 - 1, 0, (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 0, 0, 9, 0, 0, 0, 0, 0, 0xF};
    AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    return stream;
}

class RasterizerDynamicDrawTest : public RasterizerTest {
protected:
    void SetUp() override {
        setenv("QUARN_READBACK_LINEAR", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }

    std::vector<Texel> Draw(const Screen& screen) {
        const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x54000);
        const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x54100);
        const u64 target = Host::AllocateGuest(kTarget * kTarget * sizeof(Texel), 0x10000);
        std::memset(reinterpret_cast<void*>(target), 0, kTarget * kTarget * sizeof(Texel));
        Stream stream = DrawOnScreen(target, vs, ps, screen);
        const u64 label = GuestWords({0});
        stream.Packet(PM4ItOpcode::EventWriteEop,
                      {LiverpoolTest::kEopHeaderControl, LiverpoolTest::Low(label),
                       LiverpoolTest::EopSelects(label, 0, 1), 1, 0});
        Submit(stream);
        std::vector<Texel> texels(kTarget * kTarget);
        std::thread game{[&] {
            EXPECT_TRUE(LiverpoolTest::WaitFor([&] { return LiverpoolTest::LoadU32(label) == 1; }));
            std::memcpy(texels.data(), reinterpret_cast<const void*>(target),
                        texels.size() * sizeof(Texel));
        }};
        game.join();
        WaitIdle();
        return texels;
    }

    template <typename Covered>
    static void ExpectPixels(const std::vector<Texel>& texels, Covered covered) {
        u32 shaded = 0;
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                const float cx = static_cast<float>(x) + 0.5f;
                const float cy = static_cast<float>(y) + 0.5f;
                const bool inside = covered(cx, cy);
                shaded += inside ? 1 : 0;
                EXPECT_EQ(texels[y * kTarget + x], inside ? kShaded : kCleared)
                    << "pixel " << x << "," << y;
            }
        }
        EXPECT_GT(shaded, 0u);
    }
};

// A negative window offset puts the scissor's top-left at (-4, -4) and its
// bottom-right at (12, 12): the scissor starts at 0 and ends at 12, unmoved.
// The draw is in DX clip space, which does not discard it.
TEST_F(RasterizerDynamicDrawTest, ScissorWithNegativeCornerInDxClipSpace) {
    const Screen screen{.window_offset = -4, .screen_corner = -4, .clip_control = 1u << 19};
    ExpectPixels(Draw(screen), [](float cx, float cy) {
        const float scale = kTarget / 2.0f;
        return cx > kOffset && cy > kOffset && cx + cy < 2 * kOffset + scale && cx < 12 &&
               cy < 12;
    });
}

// A negative y scale flips the triangle upwards from the viewport centre.
TEST_F(RasterizerDynamicDrawTest, NegativeHeightViewportFlips) {
    const Screen screen{.yscale = -(kTarget / 2.0f)};
    ExpectPixels(Draw(screen), [](float cx, float cy) {
        const float scale = kTarget / 2.0f;
        return cx > kOffset && cy < kOffset && (cx - kOffset) + (kOffset - cy) < scale;
    });
}

} // namespace
} // namespace Vulkan
