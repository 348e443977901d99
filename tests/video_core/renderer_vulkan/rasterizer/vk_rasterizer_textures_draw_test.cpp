// A textured draw through the command processor: the pixel shader reads the
// texel under each pixel from a linear guest texture, and the guest render
// target read back at the fence shows every texel where it belongs.
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

namespace Vulkan {
namespace {

using PipelineCacheTest::kCoveringVertexShader;
using PipelineCacheTest::kTexelUnderPixel;

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;
using DrawTest::F;
using DrawTest::Texel;

// The texture and the target it is drawn into, in pixels square.
constexpr u32 kTextureSize = 16;

std::array<u8, 4> TexelAt(u32 x, u32 y) {
    return {static_cast<u8>(x * 16 + 3), static_cast<u8>(y * 16 + 5), 0x80, 0xFF};
}

class RasterizerTexturedDrawTest : public RasterizerTest {
protected:
    void SetUp() override {
        setenv("QUARN_READBACK_LINEAR", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
};

TEST_F(RasterizerTexturedDrawTest, EveryPixelShowsTheLinearTexelUnderIt) {
    const u64 texture = Host::AllocateGuest(kTextureSize * kTextureSize * 4, 0x10000);
    for (u32 y = 0; y < kTextureSize; ++y) {
        for (u32 x = 0; x < kTextureSize; ++x) {
            std::memcpy(reinterpret_cast<void*>(texture + (y * kTextureSize + x) * 4), TexelAt(x, y).data(),
                        4);
        }
    }
    const u64 target = Host::AllocateGuest(kTextureSize * kTextureSize * sizeof(Texel), 0x10000);
    std::memset(reinterpret_cast<void*>(target), 0, kTextureSize * kTextureSize * sizeof(Texel));
    AmdGpu::Image sharp = PipelineCacheTest::MakeTexture(texture, 0);
    sharp.pitch = kTextureSize - 1;
    std::array<u32, 8> sharp_words{};
    std::memcpy(sharp_words.data(), &sharp, sizeof(sharp));

    Stream stream;
    const u32 whole = kTextureSize | kTextureSize << 16;
    const u32 no_offset = 1u << 31;
    // Scissors, a viewport over the whole target, one linear RGBA32F target.
    stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(kTextureSize / 2.0f), F(kTextureSize / 2.0f), F(kTextureSize / 2.0f), F(kTextureSize / 2.0f),
                 F(1.0f), F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kTextureSize / 8 - 1, kTextureSize * kTextureSize / 64 - 1, 0,
                 (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    // The covering triangle from the vertex index; the pixel stage takes its
    // position in v0 and v1 and the T# in eight user-data registers.
    const u64 vs = PlaceShader(kCoveringVertexShader, 0x7E100);
    const u64 ps = PlaceShader(kTexelUnderPixel, 0x7E101);
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    const u32 position_xy = (1u << 8) | (1u << 9);
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 8u << 1, 0, 9, position_xy,
                             position_xy, 0, 0, 0, 0xF};
    AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    stream.Packet(PM4ItOpcode::SetShReg, {0x0C, sharp_words[0], sharp_words[1], sharp_words[2],
                                          sharp_words[3], sharp_words[4], sharp_words[5],
                                          sharp_words[6], sharp_words[7]});
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    const std::vector<Texel> texels = SubmitAndReadTarget(std::move(stream), target, kTextureSize * kTextureSize);

    for (u32 y = 0; y < kTextureSize; ++y) {
        for (u32 x = 0; x < kTextureSize; ++x) {
            const std::array<u8, 4> texel = TexelAt(x, y);
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_NEAR(texels[y * kTextureSize + x][c], texel[c] / 255.0f, 1e-6f)
                    << "pixel " << x << "," << y << " channel " << c;
            }
        }
    }
}

} // namespace
} // namespace Vulkan
