#pragma once

// Draws through the command processor of a triangle that covers a square
// linear RGBA32F target, by a pixel program that reads resources from user
// data, with the target landing in guest memory at the fence.

#include <span>

#include <cstdlib>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "liverpool_test_support.h"
#include "rasterizer_fixture.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

namespace DrawTest {

// The vertex program at `vs` (the covering triangle from the vertex index)
// and the pixel program at `ps`, which takes its position in v0 and v1 and
// `user_data` from user-data register 0 on, draw into the size x size target
// at `target` under a viewport and scissors over the whole target.
inline LiverpoolTest::Stream TexturedDrawStream(u64 target, u32 size, u64 vs, u64 ps,
                                                std::span<const u32> user_data) {
    using namespace Libraries::GnmDriver;
    using AmdGpu::PM4ItOpcode;
    using PipelineCacheTest::AppendBuilt;
    LiverpoolTest::Stream stream;
    const u32 whole = size | size << 16;
    const u32 no_offset = 1u << 31;
    stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(size / 2.0f), F(size / 2.0f), F(size / 2.0f), F(size / 2.0f), F(1.0f),
                 F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), size / 8 - 1, size * size / 64 - 1, 0,
                 (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    const u32 position_xy = (1u << 8) | (1u << 9);
    const u32 user_sgprs = static_cast<u32>(user_data.size());
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, user_sgprs << 1, 0, 9, position_xy,
                             position_xy, 0, 0, 0, 0xF};
    AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    stream.dwords.push_back(AmdGpu::PM4Header::Type3(PM4ItOpcode::SetShReg, user_sgprs).raw);
    stream.dwords.push_back(0x0C);
    stream.dwords.insert(stream.dwords.end(), user_data.begin(), user_data.end());
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
    return stream;
}

} // namespace DrawTest

namespace Vulkan {

// Render targets reach guest memory at fences only with the linear-readback
// switch, which the texture cache reads once per process: each case is a
// process of its own.
class RasterizerTexturedDrawTest : public RasterizerTest {
protected:
    void SetUp() override {
        setenv("QUARN_READBACK_LINEAR", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }
};

} // namespace Vulkan
