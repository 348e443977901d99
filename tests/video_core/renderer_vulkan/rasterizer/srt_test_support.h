#pragma once

#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "liverpool_test_support.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/recompiler.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"

// Resource tables in guest memory, GCN programs whose walkers read them
// (translated for real), and the streams that dispatch such programs through
// the command processor.
namespace SrtTest {

inline constexpr u32 kUserSgprs = 16;
inline constexpr u32 kTableBytes = 0x1000;

// A compute program translated for real, its walker generated from it.
struct WalkedProgram {
    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info{};
    Shader::Profile profile{};
    std::array<u32, kUserSgprs> user_data{};

    void Translate(const std::string& source) {
        info.sw_stage = Shader::SwStage::Compute;
        info.hw_stage = Shader::HwStage::Compute;
        info.ud_words = user_data;
        runtime_info.sw_stage = Shader::SwStage::Compute;
        runtime_info.hw_stage = Shader::HwStage::Compute;
        runtime_info.user_sgpr_count = kUserSgprs;
        const std::vector<u32> code = RecompilerTest::AssembleGcn(source);
        (void)Shader::TranslateProgram(code, pools, info, runtime_info, profile);
    }

    void SetPointer(u32 reg, u64 address) {
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(address >> 32);
    }
};

// A guest table whose dword i holds `seed` + i, apart from the pointers set.
inline u64 MakeTable(u32 seed) {
    const u64 table = Host::AllocateGuest(kTableBytes);
    for (u32 i = 0; i < kTableBytes / 4; ++i) {
        const u32 word = seed + i;
        std::memcpy(Host::BackingPointer(table) + 4 * i, &word, 4);
    }
    return table;
}

inline void SetTablePointer(u64 table, u32 byte_offset, u64 pointer) {
    std::memcpy(Host::BackingPointer(table) + byte_offset, &pointer, 8);
}


// Writes the V# words of s[4:7] into the first four dwords of the buffer
// whose V# is in s[0:3]: a resource table the GPU writes.
inline constexpr const char* kTableWriter = R"(
v_mov_b32 v1, s4
v_mov_b32 v2, s5
v_mov_b32 v3, s6
v_mov_b32 v4, s7
v_mov_b32 v5, 0
buffer_store_dwordx4 v[1:4], v5, s[0:3], 0 offen
s_endpgm
)";

// Takes the V# at the start of the table that s[0:1] point to and writes
// kWalkedValue into the first dword of its buffer.
inline constexpr const char* kTableReader = R"(
s_load_dwordx4 s[4:7], s[0:1], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, 0x5eed
v_mov_b32 v2, 0
buffer_store_dword v1, v2, s[4:7], 0 offen
s_endpgm
)";
inline constexpr u32 kWalkedValue = 0x5eed;
inline constexpr u32 kUntouched = 0xEEEEEEEE;

// The V# of `bytes` bytes of 32-bit words at `address`.
inline std::array<u32, 4> BufferWords(u64 address, u32 bytes) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = address;
    sharp.num_records = bytes;
    sharp.data_format = 4;
    sharp.num_format = 4;
    std::array<u32, 4> words{};
    std::memcpy(words.data(), &sharp, sizeof(sharp));
    return words;
}

// Fresh guest memory with every word `word`, known to the caches.
inline u64 FilledGuest(u32 bytes, u32 word) {
    const u64 address = Host::AllocateGuest(bytes);
    for (u32 i = 0; i < bytes / 4; ++i) {
        std::memcpy(Host::BackingPointer(address) + 4 * i, &word, 4);
    }
    Core::Memory()->InvalidateMemory(address, bytes);
    return address;
}

// One group of one thread of the program at `cs` with the given user data.
inline void Dispatch(LiverpoolTest::Stream& stream, u64 cs, std::span<const u32> user_data) {
    using namespace Libraries::GnmDriver;
    const u32 sgprs = static_cast<u32>(user_data.size());
    const u32 cs_regs[7] = {static_cast<u32>(cs >> 8), 0, 1, sgprs << 1, 1, 1, 1};
    std::array<u32, 25> set_shader{};
    (void)sceGnmSetCsShader(set_shader.data(), 25, cs_regs);
    stream.dwords.insert(stream.dwords.end(), set_shader.begin(), set_shader.end());
    stream.dwords.push_back(AmdGpu::PM4Header::Type3(AmdGpu::PM4ItOpcode::SetShReg, sgprs).raw);
    stream.dwords.push_back(0x240);
    stream.dwords.insert(stream.dwords.end(), user_data.begin(), user_data.end());
    std::array<u32, 9> dispatch{};
    (void)sceGnmDispatchDirect(dispatch.data(), 9, 1, 1, 1, 0);
    stream.dwords.insert(stream.dwords.end(), dispatch.begin(), dispatch.end());
}

// An end-of-pipe fence writing 1 to the label.
inline void Fence(LiverpoolTest::Stream& stream, u64 label) {
    stream.Packet(AmdGpu::PM4ItOpcode::EventWriteEop,
                  {0x514, LiverpoolTest::Low(label),
                   LiverpoolTest::High(label) | 1u << 29, 1, 0});
}

} // namespace SrtTest
