// An indexed draw whose vertices a fetch shader reads from guest buffers,
// built as the driver's packets.
#pragma once

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

namespace Vulkan::VertexDrawStream {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using DrawTest::F;
using DrawTest::kTarget;
using DrawTest::kViewportOffset;
using DrawTest::Texel;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;

inline constexpr u32 kVertices = 8;

// Attribute 0 (x) and attribute 1 (y) from the V# table at user data s[2:3].
inline constexpr const char* kFetchShader = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_waitcnt lgkmcnt(0)
buffer_load_format_x v4, v0, s[8:11], 0 idxen
buffer_load_format_x v5, v0, s[12:15], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// Calls the fetch shader at user data s[4:5] and places the vertex at (x, y).
inline constexpr const char* kFetchingVertexShader = R"(
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v6, 0
v_mov_b32 v7, 1.0
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// Vertices 0 to 2 cover the target's upper-left half, vertices 3 to 5 its
// lower-right half.
inline constexpr std::array<float, kVertices> kXs{-1, 1, -1, 1, -1, 1, 0, 0};
inline constexpr std::array<float, kVertices> kYs{-1, -1, 1, 1, 1, -1, 0, 0};
// The five indices in front of the draw's index offset name the other half.
inline constexpr u32 kIndexOffset = 5;
inline constexpr std::array<u16, 8> kIndices{3, 4, 5, 6, 7, 0, 1, 2};

inline AmdGpu::Buffer FloatVertices(u64 address) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.stride = 4;
    sharp.num_records = kVertices;
    sharp.data_format = 4; // 32
    sharp.num_format = 7;  // float
    sharp.dst_sel_x = 4;
    return sharp;
}

// Whether the pixel centre lies in the triangle of vertices 0 to 2.
inline bool InTriangleOfFirstVertices(u32 x, u32 y) {
    const float cx = static_cast<float>(x) + 0.5f;
    const float cy = static_cast<float>(y) + 0.5f;
    return cx + cy < 2 * kViewportOffset;
}

// Viewport, scissors and a linear RGBA32F colour target at `target`.
inline LiverpoolTest::Stream TargetState(u64 target) {
    LiverpoolTest::Stream stream;
    const u32 whole = kTarget | kTarget << 16;
    const u32 no_offset = 1u << 31;
    const float scale = kTarget / 2.0f;
    stream.Packet(PM4ItOpcode::SetContextReg, {0x0C, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, 0, no_offset, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x94, no_offset, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x10F, F(scale), F(kViewportOffset), F(scale),
                                             F(kViewportOffset), F(1.0f), F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kTarget / 8 - 1, kTarget * kTarget / 64 - 1,
                 0, (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
    return stream;
}

// The state of the draw below without the draw itself: the fetching vertex
// program over two vertex buffers whose ranges touch, at `vertices`, the
// fetch shader at `fetch`, the 16-bit indices at `indices` and the cleared
// target at `target`. The fetch shader's attribute k reads V# k of the table,
// x for even k, y for odd.
inline LiverpoolTest::Stream IndexedDrawState(u64 vertices, u64 target, u64 fetch, u64 indices,
                                              u32 attributes = 2, u32 y_stride = 4) {
    const u64 xs = vertices;
    const u64 ys = vertices + kVertices * 4;
    std::memcpy(reinterpret_cast<void*>(xs), kXs.data(), sizeof(kXs));
    std::memcpy(reinterpret_cast<void*>(ys), kYs.data(), sizeof(kYs));
    std::vector<AmdGpu::Buffer> table;
    for (u32 k = 0; k < attributes; ++k) {
        table.push_back(FloatVertices(k % 2 == 0 ? xs : ys));
    }
    table[1].stride = y_stride;
    const u64 table_bytes = table.size() * sizeof(AmdGpu::Buffer);
    const u64 table_address = Host::AllocateGuest(table_bytes, 0x100);
    std::memcpy(reinterpret_cast<void*>(table_address), table.data(), table_bytes);
    std::memcpy(reinterpret_cast<void*>(indices), kIndices.data(), sizeof(kIndices));
    std::memset(reinterpret_cast<void*>(target), 0, kTarget * kTarget * sizeof(Texel));

    const u64 vs = PlaceShader(kFetchingVertexShader, 0x5C0002);
    const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x5C0003);
    LiverpoolTest::Stream stream = TargetState(target);
    // Two VGPRs after v0 loaded: the instance index divided by each step rate.
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2 | 2u << 24, 6u << 1, 0, 0, 0};
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 0, 0, 9, 0, 0, 0, 0, 0, 0xF};
    AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    stream.Packet(PM4ItOpcode::SetShReg, {0x4C, 0, 0, LiverpoolTest::Low(table_address),
                                          LiverpoolTest::High(table_address),
                                          LiverpoolTest::Low(fetch), LiverpoolTest::High(fetch)});
    stream.Packet(PM4ItOpcode::IndexType, {0});
    stream.Packet(PM4ItOpcode::IndexBase,
                  {LiverpoolTest::Low(indices), LiverpoolTest::High(indices)});
    return stream;
}

// The same with the fetch shader placed from its source, drawn through the
// indices from the index offset on.
inline LiverpoolTest::Stream IndexedDrawStream(u64 vertices, u64 target,
                                               const std::string& fetch_shader = kFetchShader,
                                               u32 attributes = 2, u32 y_stride = 4) {
    const u64 indices = Host::AllocateGuest(sizeof(kIndices), 0x100);
    const u64 fetch = PlaceShader(fetch_shader, 0x5C0001 + attributes * 0x10);
    LiverpoolTest::Stream stream =
        IndexedDrawState(vertices, target, fetch, indices, attributes, y_stride);
    AppendBuilt(stream, 9,
                [](u32* b, u32 n) { return sceGnmDrawIndexOffset(b, n, kIndexOffset, 3, 0); });
    return stream;
}

} // namespace Vulkan::VertexDrawStream
