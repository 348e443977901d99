#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/assert.h"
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

TEST(BinaryInfoDeathTest, NoBlockMessage) {
    std::vector<u32> code(8, 0);
    EXPECT_EXIT(AmdGpu::SearchBinaryInfo(code.data(), code.size()), testing::ExitedWithCode(23),
                "Unreachable code!\nShader binary info not found.");
}

} // namespace
