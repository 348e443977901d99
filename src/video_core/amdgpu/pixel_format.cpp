/*
 * Answers size and name queries about texel formats from constant tables indexed directly by the
 * format's numeric code, and maps number formats to the ones used for reading. Size queries go
 * through InfoOf, which asserts that the code is inside the table. Name lookups do their own
 * bounds check and fall back to "Unknown", so they accept any value. The tables are immutable, so
 * calls need no order or locking.
 */
#include "video_core/amdgpu/pixel_format.h"

#include <array>

#include "common/assert.h"

namespace AmdGpu {

namespace {

// For uncompressed formats both widths are equal. For block-compressed ones the element width is
// the block width divided by 16 texels: FormatBc1 has 64 bits per block, hence 4 per texel.
struct DataFormatInfo {
    std::string_view name;
    u32 components;
    u32 bits_per_block;
    u32 bits_per_element;
};

// Fills the holes so that later rows keep their index equal to their code. Its widths are the
// kNoFormatBits marker and must not enter size arithmetic, unlike FormatInvalid, whose widths are
// zero.
constexpr DataFormatInfo kNoFormat{"Unknown", 0, kNoFormatBits, kNoFormatBits};

// One row per data format code; block-compressed rows give one 4x4 block and
// the average bits per texel.
constexpr std::array<DataFormatInfo, kNumDataFormats> kDataFormats{{
    {"FormatInvalid", 0, 0, 0},
    {"Format8", 1, 8, 8},
    {"Format16", 1, 16, 16},
    {"Format8_8", 2, 16, 16},
    {"Format32", 1, 32, 32},
    {"Format16_16", 2, 32, 32},
    {"Format10_11_11", 3, 32, 32},
    {"Format11_11_10", 3, 32, 32},
    {"Format10_10_10_2", 4, 32, 32},
    {"Format2_10_10_10", 4, 32, 32},
    {"Format8_8_8_8", 4, 32, 32},
    {"Format32_32", 2, 64, 64},
    {"Format16_16_16_16", 4, 64, 64},
    {"Format32_32_32", 3, 96, 96},
    {"Format32_32_32_32", 4, 128, 128},
    kNoFormat,
    {"Format5_6_5", 3, 16, 16},
    {"Format1_5_5_5", 4, 16, 16},
    {"Format5_5_5_1", 4, 16, 16},
    {"Format4_4_4_4", 4, 16, 16},
    {"Format8_24", 2, 32, 32},
    {"Format24_8", 2, 32, 32},
    {"FormatX24_8_32", 2, 64, 64},
    kNoFormat, kNoFormat, kNoFormat, kNoFormat, kNoFormat, kNoFormat, kNoFormat, kNoFormat,
    kNoFormat,
    {"FormatGB_GR", 3, 16, 16},
    {"FormatBG_RG", 3, 16, 16},
    {"Format5_9_9_9", 4, 32, 32},
    {"FormatBc1", 4, 64, 4},
    {"FormatBc2", 4, 128, 8},
    {"FormatBc3", 4, 128, 8},
    {"FormatBc4", 1, 64, 4},
    {"FormatBc5", 2, 128, 8},
    {"FormatBc6", 3, 128, 8},
    {"FormatBc7", 4, 128, 8},
}};

// The "Unknown" at index 8 fills the gap in the codes and keeps "Srgb" at 9.
constexpr std::array<std::string_view, 14> kNumberFormatNames{
    "Unorm", "Snorm", "Uscaled", "Sscaled",  "Uint",  "Sint",  "SnormNz",
    "Float", "Unknown", "Srgb", "Ubnorm", "UbnormNz", "Ubint", "Unscaled",
};

const DataFormatInfo& InfoOf(DataFormat format) {
    // Formatting the message calls NameOf on the rejected value, so NameOf must not use InfoOf.
    // Holes such as 15 pass this check and return the kNoFormat row.
    ASSERT_MSG(static_cast<u32>(format) < kNumDataFormats, "Invalid data format = {}", format);
    return kDataFormats[static_cast<u32>(format)];
}

} // namespace

std::string_view NameOf(DataFormat format) {
    const auto index = static_cast<u32>(format);
    return index < kNumDataFormats ? kDataFormats[index].name : kNoFormat.name;
}

std::string_view NameOf(NumberFormat format) {
    const auto index = static_cast<u32>(format);
    return index < kNumberFormatNames.size() ? kNumberFormatNames[index] : "Unknown";
}

u32 NumComponents(DataFormat format) {
    return InfoOf(format).components;
}

u32 NumBitsPerBlock(DataFormat format) {
    return InfoOf(format).bits_per_block;
}

u32 NumBitsPerElement(DataFormat format) {
    return InfoOf(format).bits_per_element;
}

// Pairs without a rule keep their number format; Snorm, for example, is returned unchanged for
// every data format.
NumberFormat RemapNumberFormat(NumberFormat format, DataFormat data_format) {
    switch (format) {
    case NumberFormat::Unorm:
        switch (data_format) {
        case DataFormat::Format32:
        case DataFormat::Format32_32:
        case DataFormat::Format32_32_32:
        case DataFormat::Format32_32_32_32:
            return NumberFormat::Uint;
        default:
            return format;
        }
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    // Only the single 8-bit component changes here; Format16 and wider stay Float.
    case NumberFormat::Float:
        return data_format == DataFormat::Format8 ? NumberFormat::Uint : format;
    case NumberFormat::Srgb:
        // Of the block-compressed formats, BC1, BC2, BC3 and BC7 keep Srgb, while these three lose
        // it and read as linear values.
        switch (data_format) {
        case DataFormat::FormatBc4:
        case DataFormat::FormatBc5:
        case DataFormat::FormatBc6:
            return NumberFormat::Unorm;
        default:
            return format;
        }
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return format;
    }
}

} // namespace AmdGpu
