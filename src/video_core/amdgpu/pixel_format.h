#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

// Component count and bit widths of a surface's texels, as the GPU encodes them.
// Values 15 and 23 to 31 are holes of the hardware encoding.
enum class DataFormat : u32 {
    FormatInvalid = 0,
    Format8 = 1,
    Format16 = 2,
    Format8_8 = 3,
    Format32 = 4,
    Format16_16 = 5,
    Format10_11_11 = 6,
    Format11_11_10 = 7,
    Format10_10_10_2 = 8,
    Format2_10_10_10 = 9,
    Format8_8_8_8 = 10,
    Format32_32 = 11,
    Format16_16_16_16 = 12,
    Format32_32_32 = 13,
    Format32_32_32_32 = 14,
    Format5_6_5 = 16,
    Format1_5_5_5 = 17,
    Format5_5_5_1 = 18,
    Format4_4_4_4 = 19,
    Format8_24 = 20,
    Format24_8 = 21,
    FormatX24_8_32 = 22,
    FormatGB_GR = 32,
    FormatBG_RG = 33,
    Format5_9_9_9 = 34,
    FormatBc1 = 35,
    FormatBc2 = 36,
    FormatBc3 = 37,
    FormatBc4 = 38,
    FormatBc5 = 39,
    FormatBc6 = 40,
    FormatBc7 = 41,
};

// How the bits of a texel are interpreted. Value 8 has no format.
enum class NumberFormat : u32 {
    Unorm = 0,
    Snorm = 1,
    Uscaled = 2,
    Sscaled = 3,
    Uint = 4,
    Sint = 5,
    SnormNz = 6,
    Float = 7,
    Srgb = 9,
    Ubnorm = 10,
    UbnormNz = 11,
    Ubint = 12,
    Unscaled = 13,
};

// Number of data format codes the size tables cover.
inline constexpr u32 kNumDataFormats = 42;
// Bits of a code without a format.
inline constexpr u32 kNoFormatBits = 0xFFFFFFFF;

std::string_view NameOf(DataFormat format);
std::string_view NameOf(NumberFormat format);

// Size tables; a value of 42 or above is a fatal assertion.
u32 NumComponents(DataFormat format);
// Bits of one texel, or of one 4x4 block for the block-compressed formats.
u32 NumBitsPerBlock(DataFormat format);
// Bits of one texel; the average per texel for the block-compressed formats.
u32 NumBitsPerElement(DataFormat format);

constexpr bool IsBlockCompressed(DataFormat format) {
    return format >= DataFormat::FormatBc1 && format <= DataFormat::FormatBc7;
}

// The number format that a surface of this data format is really read with:
// the descriptor encodings that the host cannot express map to their
// equivalent (for instance 32-bit Unorm reads as Uint).
NumberFormat RemapNumberFormat(NumberFormat format, DataFormat data_format);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(AmdGpu::DataFormat value, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(AmdGpu::NumberFormat value, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
