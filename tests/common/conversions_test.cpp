/*
 * Checks numeric conversions and string helpers against independent references. The half-float
 * decoder is compared with the processor's own instruction over the whole 16-bit range, and the
 * 11-bit and 10-bit floats with a formula evaluated in double. Normalised integers, integer
 * parsing, splitting and lower-casing are checked with tables and fixed samples. The exhaustive
 * loops compare bit patterns, because a NaN differs from itself and the two zeros compare equal as
 * floats.
 */
#include <bit>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/number_utils.h"
#include "common/string_util.h"

namespace {

// The target attribute enables F16C for this function alone, so the rest of the program still runs
// on processors without it. The caller must check for support first, or the instruction faults.
__attribute__((target("f16c"))) u32 CpuHalfToFloatBits(u16 value) {
    return std::bit_cast<u32>(_cvtsh_ss(value));
}

TEST(NumberUtils, HalfFloatMatchesTheProcessorForEveryInput) {
    if (!__builtin_cpu_supports("f16c")) {
        GTEST_SKIP() << "the processor has no half-float conversion";
    }
    for (u32 value = 0; value <= 0xFFFF; ++value) {
        const u16 half = static_cast<u16>(value);
        const u32 ours = std::bit_cast<u32>(NumberUtils::Uf16ToF32(half));
        u32 expected = CpuHalfToFloatBits(half);
        // An exponent of all ones with a non-zero mantissa is a NaN; with a zero mantissa it is an
        // infinity and belongs to the exact comparison.
        const bool nan = (half & 0x7C00) == 0x7C00 && (half & 0x3FF) != 0;
        if (nan) {
            // The processor quiets a signalling NaN; the payload itself moves
            // up unchanged.
            EXPECT_EQ(ours | 0x00400000u, expected) << std::hex << value;
            // The sign moves from bit 15 to bit 31 and the ten payload bits move up by 13. For
            // 0x7C01 this gives 0x7F802000, where the processor gives 0x7FC02000.
            EXPECT_EQ(ours, (static_cast<u32>(half & 0x8000) << 16) | 0x7F800000u |
                                (static_cast<u32>(half & 0x3FF) << 13))
                << std::hex << value;
        } else {
            ASSERT_EQ(ours, expected) << std::hex << value;
        }
    }
}

TEST(NumberUtils, HalfFloatLandmarks) {
    EXPECT_EQ(NumberUtils::Uf16ToF32(0x3C00), 1.0f);
    EXPECT_EQ(NumberUtils::Uf16ToF32(0x0001), std::ldexp(1.0f, -24));
    EXPECT_EQ(NumberUtils::Uf16ToF32(0xFC00), -std::numeric_limits<f32>::infinity());
    // The sign bit is tested because -0.0f == 0.0f holds, so a lost sign would pass an equality
    // check.
    EXPECT_TRUE(std::signbit(NumberUtils::Uf16ToF32(0x8000)));
}

// The small unsigned floats against their definition.
f32 SmallFloatByFormula(u32 value, int mantissa_bits) {
    // The layout has no sign bit: a five-bit exponent with bias 15 sits above the mantissa, which
    // is 6 bits wide in the 11-bit form and 5 in the 10-bit form.
    const u32 f = value & ((1u << mantissa_bits) - 1);
    const int e = static_cast<int>(value >> mantissa_bits) & 0x1F;
    if (e == 31) {
        // A NaN keeps its payload in the lowest bits, not shifted up as a half-float's is: 0x3E1
        // with five mantissa bits gives 0x7F800001.
        return f == 0 ? std::numeric_limits<f32>::infinity() : std::bit_cast<f32>(0x7F800000u | f);
    }
    if (e == 0) {
        // Denormals have no implied leading one. With six mantissa bits, 0x001 is 1 * 2^(-14-6) =
        // 2^-20, and zero comes out of the same line.
        return static_cast<f32>(std::ldexp(static_cast<double>(f), -14 - mantissa_bits));
    }
    // Normal values add the implied one: 0x3C0 with six mantissa bits has e = 15 and f = 0, giving
    // 1.0 * 2^0 = 1.
    return static_cast<f32>(std::ldexp(1.0 + std::ldexp(static_cast<double>(f), -mantissa_bits),
                                       e - 15));
}

TEST(NumberUtils, SmallUnsignedFloatsFollowTheirDefinition) {
    for (u32 value = 0; value < 2048; ++value) {
        ASSERT_EQ(std::bit_cast<u32>(NumberUtils::Uf11ToF32(static_cast<u16>(value))),
                  std::bit_cast<u32>(SmallFloatByFormula(value, 6)))
            << std::hex << value;
    }
    for (u32 value = 0; value < 1024; ++value) {
        ASSERT_EQ(std::bit_cast<u32>(NumberUtils::Uf10ToF32(static_cast<u16>(value))),
                  std::bit_cast<u32>(SmallFloatByFormula(value, 5)))
            << std::hex << value;
    }
    EXPECT_EQ(NumberUtils::Uf11ToF32(0x7C0), std::numeric_limits<f32>::infinity());
    EXPECT_EQ(NumberUtils::Uf11ToF32(0x3C0), 1.0f);
    EXPECT_EQ(NumberUtils::Uf11ToF32(0x001), std::ldexp(1.0f, -20));
    EXPECT_EQ(NumberUtils::Uf10ToF32(0x3E0), std::numeric_limits<f32>::infinity());
    EXPECT_EQ(NumberUtils::Uf10ToF32(0x1E0), 1.0f);
    EXPECT_TRUE(std::isnan(NumberUtils::Uf10ToF32(0x3E1)));
}

TEST(NumberUtils, NormalisedIntegersReachExactlyOneAndDoNotClamp) {
    const struct {
        const char* name;
        f32 largest;
        f32 most_negative;
        f32 expected_most_negative;
    } cases[] = {
        {"2", NumberUtils::U2ToUnorm(3), NumberUtils::S2ToSnorm(-2), -2.0f},
        {"4", NumberUtils::U4ToUnorm(15), NumberUtils::S4ToSnorm(-8), -8.0f / 7.0f},
        {"5", NumberUtils::U5ToUnorm(31), NumberUtils::S5ToSnorm(-16), -16.0f / 15.0f},
        {"6", NumberUtils::U6ToUnorm(63), NumberUtils::S6ToSnorm(-32), -32.0f / 31.0f},
        {"8", NumberUtils::U8ToUnorm(255), NumberUtils::S8ToSnorm(-128), -1.0078740f},
        {"10", NumberUtils::U10ToUnorm(1023), NumberUtils::S10ToSnorm(-512), -512.0f / 511.0f},
        {"16", NumberUtils::U16ToUnorm(65535), NumberUtils::S16ToSnorm(-32768), -1.0000305f},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.largest, 1.0f) << c.name;
        // The signed divisor is the largest positive value, so the most negative input lands below
        // -1: -8 / 7 for four bits. The tolerance absorbs rounding in the expected quotients and
        // literals.
        EXPECT_NEAR(c.most_negative, c.expected_most_negative, 1e-6) << c.name;
    }
    const f32 signed_largest[] = {NumberUtils::S2ToSnorm(1),    NumberUtils::S4ToSnorm(7),
                                  NumberUtils::S5ToSnorm(15),   NumberUtils::S6ToSnorm(31),
                                  NumberUtils::S8ToSnorm(127),  NumberUtils::S10ToSnorm(511),
                                  NumberUtils::S16ToSnorm(32767)};
    for (const f32 value : signed_largest) {
        EXPECT_EQ(value, 1.0f);
    }
    // One multiplication by the nearest float, not a division.
    EXPECT_EQ(NumberUtils::U8ToUnorm(77), 77.0f * (1.0f / 255.0f));
    EXPECT_EQ(NumberUtils::U8ToUnorm(0), 0.0f);
}

// What a small settings or trigger file holds: numbers as "%lld" reads them,
// without the undefined result of one out of range.
TEST(StringUtil, LeadingIntegersReadAsScanfWouldWithinRange) {
    // The count is an upper limit, and parsing stops at the first thing that is not a number in
    // range. "12abc 4" yields 12 and then stops at "abc"; the twenty-digit number ends its list,
    // so the 3 after it is not reported either.
    const struct {
        const char* text;
        std::size_t count;
        std::vector<long long> numbers;
    } cases[] = {
        {"1 2 3", 3, {1, 2, 3}},
        {"  7\n", 3, {7}},
        {"4 5 6 7", 2, {4, 5}},
        {"+5 -3", 2, {5, -3}},
        {"12abc 4", 2, {12}},
        {"x 1", 1, {}},
        {"", 1, {}},
        {"+-1", 1, {}},
        {"1 99999999999999999999 3", 3, {1}},
        {"-9223372036854775808", 1, {std::numeric_limits<long long>::min()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::LeadingIntegers(c.text, c.count), c.numbers) << c.text;
    }
}

TEST(StringUtil, SplitsAsALineReaderWould) {
    using Pieces = std::vector<std::string>;
    // A delimiter ends a piece instead of separating two, so a trailing one adds nothing: "a,"
    // gives one piece, "," gives one empty piece and an empty text gives none.
    const struct {
        const char* text;
        Pieces expected;
    } cases[] = {
        {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}}, {",a", {"", "a"}},
        {"a,", {"a"}},       {"", {}},                 {",", {""}},
        {"abc", {"abc"}},    {"a,b,", {"a", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::SplitString(c.text, ','), c.expected) << '"' << c.text << '"';
    }
}

TEST(StringUtil, LowerCaseAndUtf8Views) {
    // Bytes outside ASCII pass through unchanged: C3 84 is a capital letter in UTF-8 and stays
    // one.
    EXPECT_EQ(Common::ToLower("MiXeD 123 \xC3\x84"), "mixed 123 \xC3\x84");
    std::string text = "ABC";
    Common::ToLowerInPlace(text);
    EXPECT_EQ(text, "abc");
    const std::u8string utf8 = u8"caf\u00e9";
    const std::string_view view = Common::U8stringToString(utf8);
    EXPECT_EQ(view, "caf\xC3\xA9");
    // The view points into the original string's storage, so that string must outlive it.
    EXPECT_EQ(static_cast<const void*>(view.data()), static_cast<const void*>(utf8.data()));
}

} // namespace
