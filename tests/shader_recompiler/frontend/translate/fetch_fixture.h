/*
 * Prepares a vertex-stage call to a fetch shader, translates that one instruction and evaluates
 * the block it yields. A FetchRun keeps a four-entry V# table and the fetch code in guest memory
 * and passes their addresses through user data words 2-3 and 4-5. A test adjusts the table, code
 * or stage and supplies host inputs with Input; only then does it call FetchAndRun, whose results
 * Vgprs reads back.
 */
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "guest_memory.h"
#include "shader_recompiler/frontend/gcn_code.h"
#include "shader_recompiler/eval/gcn_eval.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"

namespace TranslateTest {

using Selectors = std::array<u32, 4>;
using Dwords = std::array<u32, 4>;
// Selectors 4 to 7 pick x, y, z and w; 0 and 1 stand for the constants zero and one, so {4, 5, 0,
// 1} reads two components and fills the others.
inline constexpr Selectors kXyzw{4, 5, 6, 7};

// The vertex program's S_SWAPPC_B64.
inline const Shader::Gcn::GcnInst& Call() {
    // Static, so the program is loaded once and the returned reference stays valid for later
    // callers.
    static const AssembledProgram program{"fetch_call"};
    return program.insts.at(0);
}

inline AmdGpu::Buffer Sharp(AmdGpu::DataFormat data_format, AmdGpu::NumberFormat number_format,
                            Selectors selectors = kXyzw) {
    AmdGpu::Buffer sharp{};
    sharp.stride = 16;
    sharp.num_records = 64;
    sharp.data_format = static_cast<u32>(data_format);
    sharp.num_format = static_cast<u32>(number_format);
    sharp.dst_sel_x = selectors[0];
    sharp.dst_sel_y = selectors[1];
    sharp.dst_sel_z = selectors[2];
    sharp.dst_sel_w = selectors[3];
    return sharp;
}

// A vertex shader's translation with its user data, fetch shader and V#s.
struct FetchRun {
    Translation t;
    // Indexed by scalar register number. t.info.ud_words is assigned from this array before the
    // pairs are filled in, so it must view the array rather than hold earlier contents.
    std::array<u32, 16> user_data{};
    std::vector<u32> code;
    // The V# table, in guest memory as the game's is.
    std::span<AmdGpu::Buffer, 4> table{Table()};
    GcnTestEval::Wave wave;

    FetchRun() {
        t.info.hw_stage = t.runtime_info.hw_stage = Shader::HwStage::Vertex;
        t.info.sw_stage = t.runtime_info.sw_stage = Shader::SwStage::Vertex;
        t.info.ud_words = user_data;
        std::ranges::fill(table,
                          Sharp(AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float));
        SetPair(2, table.data());
        Load("fetch_formats");
    }

    // Stores the low word in `reg` and the high word in `reg + 1`: 0x1'2345'6780 becomes
    // 0x23456780 and 1. The cast to u64 keeps the shift by 32 defined even where pointers are 32
    // bits wide.
    void SetPair(u32 reg, const void* pointer) {
        const auto address = reinterpret_cast<std::uintptr_t>(pointer);
        user_data[reg] = static_cast<u32>(address);
        user_data[reg + 1] = static_cast<u32>(static_cast<u64>(address) >> 32);
    }
    // The static initializer maps guest memory on the first call only; each later call just
    // allocates another block from it.
    static void* Guest(std::size_t bytes) {
        static const bool mapped = Host::MapGuestMemory();
        EXPECT_TRUE(mapped);
        return reinterpret_cast<void*>(Host::AllocateGuest(bytes, 0x100));
    }
    static std::span<AmdGpu::Buffer, 4> Table() {
        return std::span<AmdGpu::Buffer, 4>{
            static_cast<AmdGpu::Buffer*>(Guest(4 * sizeof(AmdGpu::Buffer))), 4};
    }
    // The fetch shader's code is read only from guest memory: a copy of it
    // goes there.
    void Load(const std::string& program) {
        code = GcnTestData::LoadGcnCode(program);
        const std::size_t bytes = code.size() * sizeof(u32);
        void* const placed = Guest(bytes);
        std::memcpy(placed, code.data(), bytes);
        SetPair(4, placed);
    }
    // What the host input of parameter `index` returns, component by component.
    void Input(u32 index, const Dwords& bits) {
        // GetAttribute throws for a key that was never stored, so all four components are set,
        // even those a test expects to be ignored.
        for (u32 comp = 0; comp < 4; ++comp) {
            wave.attributes[GcnTestEval::Wave::AttributeKey(
                Shader::IR::Attribute::Param0 + static_cast<int>(index), comp)] = bits[comp];
        }
    }
    // Reads lane 0 alone, which is enough because an attribute has the same value in every lane.
    Dwords Vgprs(u32 first) const {
        Dwords bits;
        for (u32 i = 0; i < 4; ++i) {
            bits[i] = static_cast<u32>(wave.vgpr[first + i][0]);
        }
        return bits;
    }
    void FetchAndRun() {
        t.Translate(std::span{&Call(), 1});
        wave.Run(*t.block);
    }
};

} // namespace TranslateTest
