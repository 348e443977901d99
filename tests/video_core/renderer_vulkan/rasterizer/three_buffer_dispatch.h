#pragma once

#include <array>
#include <cstring>

#include "common/types.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "liverpool_fixture.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

namespace Vulkan::ThreeBufferDispatch {

constexpr u32 kThreads = 64;

// Thread i writes a[i] + b[i] into dword i of dst: dst's V# in s[0:3], a's in
// s[4:7], b's in s[8:11].
inline const char* const kAddTwoSources = R"(
v_lshlrev_b32 v1, 2, v0
buffer_load_dword v2, v1, s[4:7], 0 offen
buffer_load_dword v3, v1, s[8:11], 0 offen
s_waitcnt vmcnt(0)
v_add_i32 v2, vcc, v2, v3
buffer_store_dword v2, v1, s[0:3], 0 offen
s_endpgm
)";

// One group of 64 threads of the program with three V#s in its user data.
inline LiverpoolTest::Stream Dispatch(u64 cs, const std::array<AmdGpu::Buffer, 3>& sharps) {
    using namespace Libraries::GnmDriver;
    LiverpoolTest::Stream stream;
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, 12u << 1, kThreads, 1, 1};
    PipelineCacheTest::AppendBuilt(stream, 25,
                                   [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, cs_regs); });
    std::array<u32, 12> words{};
    std::memcpy(words.data(), sharps.data(), sizeof(words));
    stream.Packet(AmdGpu::PM4ItOpcode::SetShReg,
                  {0x240, words[0], words[1], words[2], words[3], words[4], words[5], words[6],
                   words[7], words[8], words[9], words[10], words[11]});
    PipelineCacheTest::AppendBuilt(
        stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
    return stream;
}

} // namespace Vulkan::ThreeBufferDispatch
