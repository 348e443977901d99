/*
 * Pins down the lookup functions for pixel data and number formats with hand-written expectations.
 * Size lookups have three outcomes: real values for a known format, a marker for a gap inside the
 * table, and a failed assertion for a number past its end. Name lookups answer "Unknown" for both
 * kinds of bad number instead of failing. The tests share one piece of state, the global assert
 * flag, which decides whether a failed assertion throws or ends the process.
 */
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "video_core/amdgpu/pixel_format.h"

namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;

// For the block-compressed rows an element is one of a block's 16 texels, so format 35 has 64 / 16
// = 4 bits per element; elsewhere both sizes are equal.
struct SizeCase {
    u32 format;
    u32 components;
    u32 bits_per_block;
    u32 bits_per_element;
};

TEST(PixelFormat, SizeTables) {
    // Gaps such as 15 and 23 report this marker with zero components, whereas format 0 is a real
    // entry whose sizes are 0.
    constexpr u32 kNone = AmdGpu::kNoFormatBits;
    const SizeCase cases[]{
        {0, 0, 0, 0},        {1, 1, 8, 8},          {7, 3, 32, 32},     {13, 3, 96, 96},
        {14, 4, 128, 128},   {15, 0, kNone, kNone}, {16, 3, 16, 16},    {22, 2, 64, 64},
        {23, 0, kNone, kNone}, {31, 0, kNone, kNone}, {32, 3, 16, 16},  {35, 4, 64, 4},
        {38, 1, 64, 4},      {39, 2, 128, 8},       {41, 4, 128, 8},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.format);
        const auto format = static_cast<DataFormat>(c.format);
        EXPECT_EQ(AmdGpu::NumComponents(format), c.components);
        EXPECT_EQ(AmdGpu::NumBitsPerBlock(format), c.bits_per_block);
        EXPECT_EQ(AmdGpu::NumBitsPerElement(format), c.bits_per_element);
    }
}

TEST(PixelFormat, Names) {
    EXPECT_EQ(AmdGpu::NameOf(DataFormat::FormatX24_8_32), "FormatX24_8_32");
    EXPECT_EQ(AmdGpu::NameOf(DataFormat::FormatBc7), "FormatBc7");
    EXPECT_EQ(AmdGpu::NameOf(DataFormat{15}), "Unknown");
    EXPECT_EQ(AmdGpu::NameOf(DataFormat{23}), "Unknown");
    EXPECT_EQ(AmdGpu::NameOf(DataFormat{200}), "Unknown");
    EXPECT_EQ(AmdGpu::NameOf(NumberFormat::Unscaled), "Unscaled");
    EXPECT_EQ(AmdGpu::NameOf(NumberFormat::Srgb), "Srgb");
    EXPECT_EQ(AmdGpu::NameOf(NumberFormat{8}), "Unknown");
    EXPECT_EQ(AmdGpu::NameOf(NumberFormat{14}), "Unknown");
    // The fmt formatter must give the same text as NameOf; the trace in EffectiveNumberFormat
    // prints through it.
    EXPECT_EQ(fmt::format("{}", DataFormat::Format5_6_5), "Format5_6_5");
}

TEST(PixelFormat, SizeOfAFormatPastTheTableStops) {
    // The flag must be cleared again before the test ends, because the death test relies on a
    // failed assertion exiting with code 23.
    quarn_assert_throws = true;
    EXPECT_THROW(AmdGpu::NumComponents(DataFormat{42}), std::runtime_error);
    EXPECT_THROW(AmdGpu::NumBitsPerElement(DataFormat{200}), std::runtime_error);
    quarn_assert_throws = false;
}

// The call runs in a child process, so its exit leaves the test runner alive, and the pattern is
// matched against the child's stderr.
TEST(PixelFormatDeathTest, InvalidFormatMessageNamesItUnknown) {
    EXPECT_EXIT(AmdGpu::NumComponents(DataFormat{200}), testing::ExitedWithCode(23),
                "Assertion Failed!\nInvalid data format = Unknown");
}

TEST(PixelFormat, EffectiveNumberFormat) {
    struct Case {
        NumberFormat in;
        DataFormat data;
        NumberFormat out;
    };
    // Remapping depends on both inputs: Float becomes Uint on 8 bits but survives on 16, and Srgb
    // falls back to Unorm on Bc4 but stays on Bc7.
    const Case cases[]{
        {NumberFormat::Unorm, DataFormat::Format32_32_32, NumberFormat::Uint},
        {NumberFormat::Unorm, DataFormat::Format8_8_8_8, NumberFormat::Unorm},
        {NumberFormat::Uscaled, DataFormat::Format8, NumberFormat::Uint},
        {NumberFormat::Sscaled, DataFormat::Format16, NumberFormat::Sint},
        {NumberFormat::SnormNz, DataFormat::Format16, NumberFormat::Sint},
        {NumberFormat::Float, DataFormat::Format8, NumberFormat::Uint},
        {NumberFormat::Float, DataFormat::Format16, NumberFormat::Float},
        {NumberFormat::Srgb, DataFormat::FormatBc4, NumberFormat::Unorm},
        {NumberFormat::Srgb, DataFormat::FormatBc7, NumberFormat::Srgb},
        {NumberFormat::Ubnorm, DataFormat::Format8, NumberFormat::Unorm},
        {NumberFormat::Snorm, DataFormat::Format32, NumberFormat::Snorm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.in, c.data));
        EXPECT_EQ(AmdGpu::RemapNumberFormat(c.in, c.data), c.out);
    }
}

} // namespace
