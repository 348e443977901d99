/*
 * Decodes fields of buffer and image descriptors into the formats, component selects and bank
 * swizzle that the rest of the program works with. The format helpers are plain switches, and the
 * descriptor methods feed them the raw bit fields. Only the bank swizzle needs the tiling rules,
 * which are reached through one process-wide pointer that must be installed before a macro-tiled
 * image is queried.
 */
#include "video_core/amdgpu/resource.h"

#include <atomic>

#include "common/assert.h"
#include "video_core/amdgpu/tiling_services.h"

namespace AmdGpu {

namespace {

// Not owned: the installed object must outlive every use. The release store pairs with the acquire
// load, so a reader that sees the pointer also sees the object's contents.
std::atomic<const TilingServices*> g_tiling_services{nullptr};

CompMapping MappingOf(u64 x, u64 y, u64 z, u64 w) {
    return {static_cast<CompSwizzle>(x), static_cast<CompSwizzle>(y),
            static_cast<CompSwizzle>(z), static_cast<CompSwizzle>(w)};
}

CompSwizzle AlphaAsRed(CompSwizzle select) {
    return select == CompSwizzle::Alpha ? CompSwizzle::Red : select;
}

} // namespace

void InstallTilingServices(const TilingServices* services) {
    g_tiling_services.store(services, std::memory_order_release);
}

const TilingServices& GetTilingServices() {
    const TilingServices* services = g_tiling_services.load(std::memory_order_acquire);
    ASSERT_MSG(services != nullptr, "Tiling rules are not installed");
    return *services;
}

std::string_view NameOf(ImageType type) {
    switch (type) {
    case ImageType::Invalid:
        return "Invalid";
    case ImageType::Color1D:
        return "Color1D";
    case ImageType::Color2D:
        return "Color2D";
    case ImageType::Color3D:
        return "Color3D";
    case ImageType::Cube:
        return "Cube";
    case ImageType::Color1DArray:
        return "Color1DArray";
    case ImageType::Color2DArray:
        return "Color2DArray";
    case ImageType::Color2DMsaa:
        return "Color2DMsaa";
    case ImageType::Color2DMsaaArray:
        return "Color2DMsaaArray";
    }
    // Reached when the 4-bit type field of a descriptor, cast without a check, holds a value with
    // no case above.
    return "Unknown";
}

DataFormat RemapDataFormat(DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    default:
        return format;
    }
}

// Expects the format before RemapDataFormat: Format10_10_10_2 turns selects (r, g, b, a) into (a,
// b, g, r), while its twin Format2_10_10_10 would pass through unchanged.
CompMapping RemapSwizzle(DataFormat format, CompMapping s) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        return {AlphaAsRed(s.r), AlphaAsRed(s.g), AlphaAsRed(s.b), AlphaAsRed(s.a)};
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        return {s.b, s.g, s.r, s.a};
    case DataFormat::Format10_10_10_2:
        return {s.a, s.b, s.g, s.r};
    case DataFormat::Format4_4_4_4:
        return {s.g, s.b, s.a, s.r};
    default:
        return s;
    }
}

CompMapping Buffer::DstSelect() const {
    return MappingOf(dst_sel_x, dst_sel_y, dst_sel_z, dst_sel_w);
}

DataFormat Buffer::GetDataFmt() const {
    return RemapDataFormat(static_cast<DataFormat>(data_format));
}

NumberFormat Buffer::GetNumberFmt() const {
    return RemapNumberFormat(static_cast<NumberFormat>(num_format),
                             static_cast<DataFormat>(data_format));
}

NumberFormat Image::GetNumberFmt() const {
    return RemapNumberFormat(static_cast<NumberFormat>(num_format), GetDataFmt());
}

CompMapping Image::DstSelect() const {
    return RemapSwizzle(GetDataFmt(), MappingOf(dst_sel_x, dst_sel_y, dst_sel_z, dst_sel_w));
}

u8 Image::GetBankSwizzle() const {
    const DataFormat format = RemapDataFormat(GetDataFmt());
    // Leaving here keeps images without alt_tile_mode independent of the installed tiling rules.
    if (format == DataFormat::FormatInvalid || !alt_tile_mode) {
        return 0;
    }
    const TilingServices& tiling = GetTilingServices();
    const auto tile_mode = static_cast<u32>(tiling_index);
    if (!tiling.is_macro_tiled(tiling.get_array_mode(tile_mode))) {
        return 0;
    }
    // Multisampled types keep log2 of the sample count in last_level, so 2 means 4 samples.
    const u32 samples = IsMultisampled() ? 1u << last_level : 1u;
    const u32 macro_tile_mode =
        tiling.calculate_macrotile_mode(tile_mode, NumBitsPerElement(format), samples);
    const u32 banks = tiling.get_alt_num_banks(macro_tile_mode);
    // The mask works as a modulo only for a power-of-two bank count. With base_address 0x350 and 8
    // banks, 0x35 & 7 gives 5.
    return static_cast<u8>(((base_address >> 4) & 0xFF) & (banks - 1));
}

} // namespace AmdGpu
