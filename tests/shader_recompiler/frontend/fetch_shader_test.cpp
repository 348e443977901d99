// Fetch shaders assembled by llvm-mc, placed in the stand-in host's guest
// memory and parsed from the user data of a vertex program.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/host_imports.h"
#include "gcn_code.h"
#include "guest_memory.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::Gcn {
namespace {

// Whether a call threw the refusal of the fetch shader at `address`, and
// what it logged meanwhile.
struct Refusal {
    bool refused = false;
    std::string log;
};

template <typename Call>
Refusal RefusalOf(u64 address, Call&& call) {
    testing::internal::CaptureStderr();
    Refusal result;
    try {
        call();
    } catch (const FetchShaderRefused& error) {
        result.refused = error.address == address;
    }
    result.log = testing::internal::GetCapturedStderr();
    return result;
}

using IR::IrTest::FailureText;
using IR::IrTest::LoggedBy;

constexpr u32 kFetchReg = 4;
constexpr u32 kTableReg = 2;
// Word indices in fetch_shader.s.
constexpr size_t kFirstLoad = 0;
constexpr size_t kFirstVAdd = 3;
constexpr size_t kFormatLoadHigh = 7;
constexpr char kDecodeProbe[] = "unhandled DPP operation";

AmdGpu::Buffer MakeSharp(u64 base, u32 stride, u32 data_format, u32 num_format) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = base;
    sharp.stride = stride;
    sharp.num_records = 100;
    sharp.data_format = data_format;
    sharp.num_format = num_format;
    return sharp;
}

bool SameSharp(const AmdGpu::Buffer& a, const AmdGpu::Buffer& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

class FetchShader : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Host::MapGuestMemory());
        info.ud_words = user_data;
        info.calls_fetch_shader = 1;
        info.fetch_shader_reg = kFetchReg;
        table = Host::AllocateGuest(0x1000);
        ASSERT_NE(table, 0u);
        SetPair(kTableReg, table);
        WriteSharp(0, MakeSharp(0x10000, 16, 14, 7));
        WriteSharp(4, MakeSharp(0xFF'FFFF'FFF8, 8, 4, 4));
    }

    void SetPair(u32 reg, u64 value) {
        user_data[reg] = static_cast<u32>(value);
        user_data[reg + 1] = static_cast<u32>(value >> 32);
    }

    void WriteSharp(u32 dword, const AmdGpu::Buffer& sharp) {
        std::memcpy(reinterpret_cast<void*>(table + 4 * dword), &sharp, sizeof(sharp));
    }

    // Copies code into fresh guest memory and points the user data at it.
    u32* PlaceCode(const std::vector<u32>& words) {
        const u64 address = Host::AllocateGuest(words.size() * sizeof(u32), 0x100);
        std::memcpy(reinterpret_cast<void*>(address), words.data(), words.size() * sizeof(u32));
        SetPair(kFetchReg, address);
        return reinterpret_cast<u32*>(address);
    }

    FetchShaderData Parse() {
        const std::optional<FetchShaderData> data = ParseFetchShader(info);
        EXPECT_TRUE(data.has_value());
        return data.value_or(FetchShaderData{});
    }

    std::array<u32, Info::kNumUserData> user_data{};
    Info info;
    u64 table = 0;
};

std::vector<u8> BytesOf(const VertexAttribute& attribute) {
    std::vector<u8> bytes(sizeof(attribute));
    std::memcpy(bytes.data(), &attribute, sizeof(attribute));
    return bytes;
}

TEST_F(FetchShader, AttributesOfAnAssembledFetchShader) {
    PlaceCode(GcnTestData::LoadGcnCode("fetch_shader"));
    const FetchShaderData data = Parse();
    EXPECT_EQ(data.code_bytes, 48u);
    EXPECT_EQ(data.vertex_offset_sgpr, 6);
    EXPECT_EQ(data.instance_offset_sgpr, 7);
    ASSERT_EQ(data.attributes.size(), 2u);
    // input, first VGPR, components, table pair, table dword, index VGPR,
    // offset, data and number format.
    EXPECT_EQ(BytesOf(data.attributes[0]), (std::vector<u8>{0, 4, 4, 2, 0, 0, 8, 0, 0}));
    EXPECT_EQ(BytesOf(data.attributes[1]), (std::vector<u8>{1, 8, 2, 2, 4, 2, 16, 11, 7}));
}

TEST_F(FetchShader, ReturnAloneLoadsNothing) {
    PlaceCode({0xBE802000});
    const FetchShaderData data = Parse();
    EXPECT_EQ(data.code_bytes, 4u);
    EXPECT_TRUE(data.attributes.empty());
    EXPECT_EQ(data.vertex_offset_sgpr, -1);
    EXPECT_EQ(data.instance_offset_sgpr, -1);
}

TEST_F(FetchShader, ProgramWithoutFetchShaderHasNoInputs) {
    info.calls_fetch_shader = 0;
    EXPECT_FALSE(ParseFetchShader(info).has_value());
}

TEST_F(FetchShader, CodeRewrittenInPlaceIsParsedAgain) {
    u32* const code = PlaceCode(GcnTestData::LoadGcnCode("fetch_shader"));
    EXPECT_EQ(Parse().attributes[0].first_vgpr, 4);
    code[kFormatLoadHigh] = (code[kFormatLoadHigh] & ~0xFF00u) | (12u << 8);
    EXPECT_EQ(Parse().attributes[0].first_vgpr, 12);
}

TEST_F(FetchShader, UnchangedCodeComesFromTheCache) {
    PlaceCode(GcnTestData::LoadGcnCode("fetch_shader_probe"));
    EXPECT_NE(LoggedBy([&] { Parse(); }).find(kDecodeProbe), std::string::npos);
    EXPECT_EQ(LoggedBy([&] { Parse(); }).find(kDecodeProbe), std::string::npos);
}

TEST_F(FetchShader, HostMaskBitOneParsesEveryTime) {
    PlaceCode(GcnTestData::LoadGcnCode("fetch_shader_probe"));
    runtime_disabled_optimizations |= u64{1} << 1;
    EXPECT_NE(LoggedBy([&] { Parse(); }).find(kDecodeProbe), std::string::npos);
    EXPECT_NE(LoggedBy([&] { Parse(); }).find(kDecodeProbe), std::string::npos);
    runtime_disabled_optimizations &= ~(u64{1} << 1);
}

// On a thread of its own, whose cache starts empty.
TEST_F(FetchShader, FullCacheIsEmptiedByTheNextParse) {
    std::thread{[this] {
        const std::vector<u32> probe = GcnTestData::LoadGcnCode("fetch_shader_probe");
        constexpr u32 kCapacity = 4096;
        std::vector<u64> addresses;
        testing::internal::CaptureStderr();
        for (u32 i = 0; i < kCapacity; ++i) {
            addresses.push_back(reinterpret_cast<u64>(PlaceCode(probe)));
            Parse();
        }
        testing::internal::GetCapturedStderr();
        SetPair(kFetchReg, addresses[1]);
        EXPECT_EQ(LoggedBy([&] { Parse(); }).find(kDecodeProbe), std::string::npos);

        PlaceCode(probe);
        EXPECT_NE(LoggedBy([&] { Parse(); }).find(kDecodeProbe), std::string::npos);
        SetPair(kFetchReg, addresses[1]);
        EXPECT_NE(LoggedBy([&] { Parse(); }).find(kDecodeProbe), std::string::npos);
    }}.join();
}

// Parses are equal in their fields and in every byte of every attribute;
// two without attributes are equal without reading any.
TEST(FetchShaderData, EqualityComparesEveryByteOfEveryAttribute) {
    FetchShaderData none;
    FetchShaderData also_none;
    EXPECT_TRUE(none == also_none);
    also_none.code_bytes = 4;
    EXPECT_FALSE(none == also_none);
    FetchShaderData one;
    one.attributes = {{0, 4, 2, kTableReg, 0, 0, 0, 0, 0}};
    EXPECT_FALSE(none == one);
    FetchShaderData other = one;
    EXPECT_TRUE(one == other);
    other.attributes[0].nfmt_override = 7;
    EXPECT_FALSE(one == other);
}

TEST_F(FetchShader, SharpsComeFromTheTableWithOffsetAndFormats) {
    PlaceCode(GcnTestData::LoadGcnCode("fetch_shader"));
    const FetchShaderData data = Parse();
    // The first load keeps the V#'s formats and moves its base by 8 bytes.
    EXPECT_TRUE(SameSharp(data.attributes[0].GetSharp(info), MakeSharp(0x10008, 16, 14, 7)));
    // The typed load's own formats replace the V#'s; the base wraps within
    // 40 bits and the stride stays.
    const AmdGpu::Buffer typed = data.attributes[1].GetSharp(info);
    EXPECT_TRUE(SameSharp(typed, MakeSharp(0x8, 8, 11, 7)));
}

TEST_F(FetchShader, SharpInTheUserDataItself) {
    const AmdGpu::Buffer sharp = MakeSharp(0x2000, 4, 4, 4);
    std::memcpy(&user_data[8], &sharp, sizeof(sharp));
    const VertexAttribute attribute{0, 0, 1, VertexAttribute::kTableInUserData, 8, 0, 0, 0, 0};
    EXPECT_TRUE(SameSharp(attribute.GetSharp(info), sharp));
}

TEST_F(FetchShader, SharpOutsideTheUserDataStops) {
    const VertexAttribute past_pair{0, 0, 1, 15, 0, 0, 0, 0, 0};
    EXPECT_NE(FailureText([&] { (void)past_pair.GetSharp(info); }).find("outside the user data"),
              std::string::npos);
    const VertexAttribute cut_off{0, 0, 1, VertexAttribute::kTableInUserData, 13, 0, 0, 0, 0};
    EXPECT_NE(FailureText([&] { (void)cut_off.GetSharp(info); }).find("cut off"),
              std::string::npos);
}

TEST_F(FetchShader, SnapshotKeepsTheDrawsInputsForLaterCompiles) {
    u32* const code = PlaceCode(GcnTestData::LoadGcnCode("fetch_shader"));
    FetchShaderSnapshot snapshot;
    snapshot.Capture(info);
    ASSERT_TRUE(snapshot.data.has_value());
    ASSERT_EQ(snapshot.sharps.size(), 2u);
    const VertexAttribute first = snapshot.data->attributes[0];

    // The next draw binds other code and other buffers.
    code[kFormatLoadHigh] = (code[kFormatLoadHigh] & ~0xFF00u) | (12u << 8);
    WriteSharp(0, MakeSharp(0x50000, 32, 4, 4));
    {
        const ScopedFetchShaderSnapshot scope{snapshot};
        EXPECT_EQ(ParseFetchShader(info), snapshot.data);
        EXPECT_TRUE(SameSharp(first.GetSharp(info), MakeSharp(0x10008, 16, 14, 7)));
        {
            FetchShaderSnapshot empty;
            empty.info = &info;
            const ScopedFetchShaderSnapshot inner{empty};
            EXPECT_FALSE(ParseFetchShader(info).has_value());
        }
        EXPECT_EQ(ParseFetchShader(info), snapshot.data);
        // Installing changes only this thread.
        std::thread{[&] { EXPECT_EQ(Parse().attributes[0].first_vgpr, 12); }}.join();

        VertexAttribute unknown = first;
        unknown.first_vgpr = 40;
        EXPECT_NE(FailureText([&] { (void)unknown.GetSharp(info); })
                      .find("Fetch attribute missing from compiler snapshot"),
                  std::string::npos);
    }
    EXPECT_EQ(Parse().attributes[0].first_vgpr, 12);
    EXPECT_TRUE(SameSharp(first.GetSharp(info), MakeSharp(0x50008, 32, 4, 4)));
}

TEST_F(FetchShader, SnapshotOfAnotherInfoIsNotUsed) {
    PlaceCode(GcnTestData::LoadGcnCode("fetch_shader"));
    Info other;
    FetchShaderSnapshot snapshot;
    snapshot.info = &other;
    const ScopedFetchShaderSnapshot scope{snapshot};
    EXPECT_EQ(Parse().attributes.size(), 2u);
}

// The code is the game's too: code that is no fetch shader is refused with
// one line and never stops the process, whether or not failed assertions
// throw on this thread; the good code parses again afterwards.
TEST_F(FetchShader, MalformedFetchShadersAreRefusedWithOneLine) {
    const std::vector<u32> good = GcnTestData::LoadGcnCode("fetch_shader");
    std::vector<u32> other_offset = good;
    other_offset[kFirstVAdd] = (other_offset[kFirstVAdd] & ~(0xFFu << 17)) | (1u << 17);
    // The V# in s[104:107], past the scalar registers.
    std::vector<u32> past_scalars = good;
    past_scalars[kFormatLoadHigh] = (past_scalars[kFormatLoadHigh] & ~(0x1Fu << 16)) | (26u << 16);
    std::vector<u32> illegal = good;
    illegal[kFirstVAdd] = 0xFFFFFFFF;
    // The first V# table's address in s[16:17], or the V# in user-data
    // dwords 13 to 16 (base pair 104 with offset 13): past the user data.
    std::vector<u32> table_past_user_data = good;
    table_past_user_data[kFirstLoad] =
        (table_past_user_data[kFirstLoad] & ~(0x3Fu << 9)) | (8u << 9);
    std::vector<u32> sharp_past_user_data = good;
    sharp_past_user_data[kFirstLoad] =
        (sharp_past_user_data[kFirstLoad] & ~((0x3Fu << 9) | 0xFFu)) | (52u << 9) | 13u;
    const struct {
        const char* name;
        std::vector<u32> words;
        std::string why;
    } cases[] = {
        // Nothing but s_nop for far longer than any fetch shader.
        {"no return", std::vector<u32>(2048, 0xBF800000), "has no return in its first 4096 bytes"},
        {"an offset into v1", other_offset, "adds an offset into v1"},
        {"a V# from s104", past_scalars, "reads a V# from s104"},
        {"an illegal word", illegal, "holds the illegal word 0xffffffff at byte 12"},
        {"a V# table address past the user data", table_past_user_data,
         "reads its V# table address from s[16:17], outside the user data"},
        {"a V# past the user data", sharp_past_user_data,
         "reads a V# from user-data dwords 13 to 16, past the user data"},
    };
    for (const bool throwing : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, assertions {}", c.name, throwing ? "throw" : "stop"));
            const u64 address = reinterpret_cast<u64>(PlaceCode(c.words));
            quarn_assert_throws = throwing;
            const auto [refused, log] = RefusalOf(address, [&] { ParseFetchShader(info); });
            quarn_assert_throws = false;
            EXPECT_TRUE(refused);
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            EXPECT_NE(log.find(fmt::format("Draw: fetch shader at {:#x} {}; draw skipped", address,
                                           c.why)),
                      std::string::npos)
                << log;
        }
    }
    PlaceCode(good);
    EXPECT_EQ(Parse().attributes.size(), 2u);
}

TEST_F(FetchShader, FetchShaderCodeAddressFromTheUserData) {
    u32* const code = PlaceCode({0xBE802000});
    EXPECT_EQ(GetFetchShaderAddress(info, kFetchReg), reinterpret_cast<u64>(code));
    EXPECT_EQ(GetFetchShaderCode(info, kFetchReg).data(), code);
    EXPECT_NE(FailureText([&] { GetFetchShaderCode(info, 15); }).find("outside the user data"),
              std::string::npos);
}

// The address is the game's: code is read only from readable guest memory,
// and a parse that would read elsewhere is refused with one line, so that
// its draw can be skipped.
TEST_F(FetchShader, AnAddressOutsideReadableGuestMemoryIsRefusedWithOneLine) {
    // A fetch shader that still runs on at the end of the backed region.
    const u64 last_words = Host::kBackedRegion.end - 8;
    std::memcpy(reinterpret_cast<void*>(last_words),
                std::array<u32, 2>{0xBF800000, 0xBF800000}.data(), 8);
    const u32* const placed = PlaceCode(GcnTestData::LoadGcnCode("fetch_shader"));
    const struct {
        const char* name;
        u64 address;
        const char* why;
    } cases[] = {
        {"one bit flipped", reinterpret_cast<u64>(placed) ^ (u64{1} << 36),
         "is not in readable guest memory"},
        {"null", 0, "is not in readable guest memory"},
        {"mapped but not backed", Host::kUnbackedRegion.start, "is not in readable guest memory"},
        {"in the unmapped gap", Host::kBackedRegion.end + 0x1000,
         "is not in readable guest memory"},
        {"misaligned", reinterpret_cast<u64>(placed) + 2, "is not in readable guest memory"},
        {"running past the backed region", last_words, "runs past readable guest memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetPair(kFetchReg, c.address);
        EXPECT_TRUE(GetFetchShaderCode(info, kFetchReg).empty() ||
                    c.address == last_words);
        const auto [refused, log] = RefusalOf(c.address, [&] { ParseFetchShader(info); });
        EXPECT_TRUE(refused);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find(fmt::format("Draw: fetch shader at {:#x} {}; draw skipped", c.address,
                                       c.why)),
                  std::string::npos)
            << log;
    }
    // The same program with a good address parses as before.
    SetPair(kFetchReg, reinterpret_cast<u64>(placed));
    EXPECT_EQ(Parse().attributes.size(), 2u);
}

// An instruction whose first word is the last of readable guest memory is
// cut: the parse refuses it with one line and reads no further.
TEST_F(FetchShader, AnInstructionCutByTheEndOfReadableMemoryIsRefusedWithOneLine) {
    const std::vector<u32> good = GcnTestData::LoadGcnCode("fetch_shader");
    // A v_add_i32, an s_waitcnt and the first word of the buffer load.
    const u64 address = Host::kBackedRegion.end - 12;
    std::memcpy(reinterpret_cast<void*>(address), &good[kFormatLoadHigh - 3], 12);
    SetPair(kFetchReg, address);
    ASSERT_EQ(GetFetchShaderCode(info, kFetchReg).size(), 3u);
    const auto [refused, log] = RefusalOf(address, [&] { ParseFetchShader(info); });
    EXPECT_TRUE(refused);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(fmt::format("Draw: fetch shader at {:#x} runs past readable guest memory; "
                                   "draw skipped",
                                   address)),
              std::string::npos)
        << log;
}

// The V# table's address is the game's too: a V# is read only from readable
// guest memory, and one whose table lies elsewhere is refused with one line.
TEST_F(FetchShader, ATableOutsideReadableGuestMemoryIsRefusedWithOneLine) {
    // The V# at dword 4 of the table.
    const VertexAttribute attribute{0, 0, 4, kTableReg, 4, 0, 0, 0, 0};
    const struct {
        const char* name;
        u64 table;
    } cases[] = {
        {"one bit flipped", table ^ (u64{1} << 36)},
        {"null", 0},
        {"mapped but not backed", Host::kUnbackedRegion.start},
        {"in the unmapped gap", Host::kBackedRegion.end + 0x1000},
        // Its V# would start 8 bytes before the end of the backed region.
        {"cut off at the end of the backed region", Host::kBackedRegion.end - 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetPair(kTableReg, c.table);
        const auto [refused, log] = RefusalOf(c.table, [&] { (void)attribute.GetSharp(info); });
        EXPECT_TRUE(refused);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find(fmt::format("Draw: vertex buffer table at {:#x} is not in readable "
                                       "guest memory; draw skipped",
                                       c.table)),
                  std::string::npos)
            << log;
    }
    // The same attribute with a good table reads its V#.
    SetPair(kTableReg, table);
    EXPECT_TRUE(SameSharp(attribute.GetSharp(info), MakeSharp(0xFF'FFFF'FFF8, 8, 4, 4)));
}

} // namespace
} // namespace Shader::Gcn
