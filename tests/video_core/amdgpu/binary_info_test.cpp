#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
#include "guest_memory.h"
#include "video_core/amdgpu/binary_info.h"

namespace {

using AmdGpu::BinaryInfo;

// A shader's code with its info block at dword `position`.
std::vector<u32> CodeWithInfoAt(std::size_t dwords, std::size_t position, u64 hash) {
    std::vector<u32> code(dwords, 0xBF810000);
    BinaryInfo info{};
    info.signature = BinaryInfo::signature_ref;
    info.bits = 0x400u << 8;
    info.shader_hash0 = static_cast<u32>(hash);
    info.shader_hash1 = static_cast<u32>(hash >> 32);
    std::memcpy(code.data() + position, &info, sizeof(info));
    return code;
}

TEST(BinaryInfo, EmbeddedHeaderGivesTheBlockDirectly) {
    auto code = CodeWithInfoAt(64, 2 * 5 + 2, 0x1122334455667788);
    code[0] = 0xBEEB03FF;
    code[1] = 5;
    const BinaryInfo& info = AmdGpu::SearchBinaryInfo(code.data(), code.size());
    EXPECT_EQ(reinterpret_cast<const u32*>(&info), code.data() + 12);
    EXPECT_EQ(info.ShaderHash(), 0x1122334455667788u);
    EXPECT_EQ(info.NumDwords(), 0x100u);
}

TEST(BinaryInfo, SearchFindsTheFirstSignature) {
    auto code = CodeWithInfoAt(128, 100, 1);
    const auto second = CodeWithInfoAt(128, 40, 2);
    std::memcpy(code.data() + 40, second.data() + 40, sizeof(BinaryInfo));
    EXPECT_EQ(AmdGpu::SearchBinaryInfo(code.data(), code.size()).ShaderHash(), 2u);

    // A header whose distance misses the block falls back to the search.
    code[0] = 0xBEEB03FF;
    code[1] = 1000;
    EXPECT_EQ(AmdGpu::SearchBinaryInfo(code.data(), code.size()).ShaderHash(), 2u);
}

TEST(BinaryInfo, NoBlockStopsWithoutReadingPastTheCode) {
    std::vector<u32> code(32, 0);
    // A signature cut off by the end of the code does not count.
    std::memcpy(code.data() + 31, "OrbS", 4);
    quarn_assert_throws = true;
    EXPECT_THROW(AmdGpu::SearchBinaryInfo(code.data(), code.size()), std::runtime_error);
    quarn_assert_throws = false;
}

// The block is seven dwords: one whose signature fits but whose size, hashes
// or CRC would lie past the code is not a block, found by search or by header.
TEST(BinaryInfo, OnlyABlockWhollyInsideTheCodeCounts) {
    constexpr std::size_t kDwords = 31; // the last whole block starts at an even dword
    constexpr std::size_t kLastWhole = kDwords - sizeof(BinaryInfo) / 4;
    struct Case {
        std::size_t position;
        bool header;
        bool found;
    };
    const Case cases[]{
        {kLastWhole, false, true},     {kLastWhole + 1, false, false},
        {kDwords - 2, false, false},   {kLastWhole, true, true},
        {kLastWhole + 2, true, false},
    };
    quarn_assert_throws = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "block at " << c.position << " header " << c.header);
        // Built whole, then cut to the code's length, so a read past it is caught.
        const auto whole = CodeWithInfoAt(kDwords + 8, c.position, 9);
        std::vector<u32> code(whole.begin(), whole.begin() + kDwords);
        if (c.header) {
            code[0] = 0xBEEB03FF;
            code[1] = static_cast<u32>((c.position - 2) / 2);
        }
        if (c.found) {
            EXPECT_EQ(AmdGpu::SearchBinaryInfo(code.data(), code.size()).ShaderHash(), 9u);
        } else {
            EXPECT_THROW(AmdGpu::SearchBinaryInfo(code.data(), code.size()), std::runtime_error);
        }
    }
    quarn_assert_throws = false;
}

// Every one of the 16384 positions is tried: a block starting at the last one
// is found with the default bound, which reads no further than that block.
TEST(BinaryInfo, TheLastSearchPositionsAreTried) {
    for (const std::size_t position :
         {AmdGpu::kBinaryInfoSearchDwords - 7, AmdGpu::kBinaryInfoSearchDwords - 1}) {
        SCOPED_TRACE(position);
        const auto code = CodeWithInfoAt(AmdGpu::kBinaryInfoWindowDwords, position, 5);
        quarn_assert_throws = true;
        EXPECT_EQ(AmdGpu::SearchBinaryInfo(code.data()).ShaderHash(), 5u);
        quarn_assert_throws = false;
    }
}

// A program address is the game's: only readable guest memory is searched and
// a program must lie in it whole. Each refusal is nothing and one error line.
TEST(BinaryInfo, GuestProgramsAreSearchedOnlyInReadableGuestMemory) {
    ASSERT_TRUE(Host::MapGuestMemory());
    const auto place = [](const std::vector<u32>& code, u64 address) {
        std::memcpy(reinterpret_cast<void*>(address), code.data(), code.size() * 4);
        return address;
    };
    const u64 good = place(CodeWithInfoAt(0x500, 0x400, 7), Host::AllocateGuest(0x2000));
    // The last 32 dwords of backed memory: a header pointing past them, then
    // a block whose code would run past them.
    const u64 tail = Host::kBackedRegion.end - 32 * 4;
    auto past_end = CodeWithInfoAt(32, 20, 8);
    past_end[0] = 0xBEEB03FF;
    past_end[1] = 0x100000;
    const u64 no_block = Host::AllocateGuest(0x20000);
    std::memset(reinterpret_cast<void*>(no_block), 0, 0x20000);
    const struct {
        const char* name;
        u64 address;
        const char* why;
    } refused[] = {
        {"address 0", 0, "has no address"},
        {"unmapped", Host::kBackedRegion.end + 0x1000, "is not in readable guest memory"},
        {"mapped but not backed", Host::kUnbackedRegion.start, "is not in readable guest memory"},
        {"not a guest address", 0x7000'0000'0000, "is not in readable guest memory"},
        {"no block", no_block, "has no binary information"},
        {"block claiming code past the end", place(past_end, tail), "has code running past"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(AmdGpu::FindGuestProgram(c.address, "Test"));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    const auto found = AmdGpu::FindGuestProgram(good, "Test");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->info->ShaderHash(), 7u);
    EXPECT_EQ(found->code.data(), reinterpret_cast<const u32*>(good));
    EXPECT_EQ(found->code.size(), 0x100u);
}

TEST(BinaryInfoDeathTest, NoBlockMessage) {
    std::vector<u32> code(8, 0);
    EXPECT_EXIT(AmdGpu::SearchBinaryInfo(code.data(), code.size()), testing::ExitedWithCode(23),
                "Unreachable code!\nShader binary info not found.");
}

} // namespace
