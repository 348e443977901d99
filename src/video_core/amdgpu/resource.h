#pragma once

#include <array>
#include <bit>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

// Resource descriptors as shaders read them from user data or guest memory.
// Field positions are the GPU's; each record is read as little-endian words.
namespace AmdGpu {

// The data format a surface is addressed with: three encodings that only
// differ in component order share the layout of their twin.
DataFormat RemapDataFormat(DataFormat format);

// Adjusts a descriptor's or target's selects for the formats whose component
// order in memory differs from the order the selects name.
CompMapping RemapSwizzle(DataFormat format, CompMapping swizzle);

// Buffer descriptor (V#).
struct Buffer {
    u64 base_address : 40;
    u64 : 8;
    u64 stride : 14;
    u64 cache_swizzle : 1;
    u64 swizzle_enable : 1;

    u64 num_records : 32;
    u64 dst_sel_x : 3;
    u64 dst_sel_y : 3;
    u64 dst_sel_z : 3;
    u64 dst_sel_w : 3;
    u64 num_format : 3;
    u64 data_format : 4;
    u64 element_size : 2;
    u64 index_stride : 2;
    u64 add_tid_enable : 1;
    u64 atc : 1;
    u64 hash_enable : 1;
    u64 heap : 1;
    u64 mtype : 3;
    u64 type : 2;

    VAddr BaseAddress() const {
        return base_address;
    }
    u32 Stride() const {
        return static_cast<u32>(stride);
    }
    u32 NumRecords() const {
        return static_cast<u32>(num_records);
    }
    // Bytes of one element of a swizzled buffer.
    u32 ElementSize() const {
        return 2u << element_size;
    }
    // Records per swizzle block of a swizzled buffer.
    u32 IndexStride() const {
        return 8u << index_stride;
    }
    CompMapping DstSelect() const;
    // Formats for typed access, as the host reads them.
    DataFormat GetDataFmt() const;
    NumberFormat GetNumberFmt() const;
};
static_assert(sizeof(Buffer) == 16);

// Image descriptor (T#).
struct Image {
    u64 base_address : 38; // 256-byte units
    u64 mtype_l2 : 2;
    u64 min_lod : 12;
    u64 data_format : 6;
    u64 num_format : 4;
    u64 mtype : 2;

    u64 width : 14; // size minus one
    u64 height : 14;
    u64 perf_mod : 3;
    u64 interlaced : 1;
    u64 dst_sel_x : 3;
    u64 dst_sel_y : 3;
    u64 dst_sel_z : 3;
    u64 dst_sel_w : 3;
    u64 base_level : 4;
    u64 last_level : 4; // log2 of the sample count for the multisampled types
    u64 tiling_index : 5;
    u64 pow2pad : 1;
    u64 mtype2 : 1;
    u64 atc : 1;
    u64 type : 4; // ImageType

    u64 depth : 13; // depth minus one, or the last array slice
    u64 pitch : 14; // pitch minus one
    u64 : 5;
    u64 base_array : 13;
    u64 last_array : 13;
    u64 : 6;

    u64 min_lod_warn : 12;
    u64 counter_bank_id : 8;
    u64 lod_hw_cnt_en : 1;
    u64 compression_en : 1;
    u64 alpha_is_on_msb : 1;
    u64 color_transform : 1;
    u64 alt_tile_mode : 1;
    u64 : 7;
    u64 metadata_address : 32;

    VAddr BaseAddress() const {
        return static_cast<VAddr>(base_address) << 8;
    }
    ImageType GetType() const {
        return static_cast<ImageType>(type);
    }
    bool IsMultisampled() const {
        return GetType() == ImageType::Color2DMsaa || GetType() == ImageType::Color2DMsaaArray;
    }
    DataFormat GetDataFmt() const {
        return static_cast<DataFormat>(data_format);
    }
    // The number format the image is read with.
    NumberFormat GetNumberFmt() const;
    CompMapping DstSelect() const;
    u8 GetBankSwizzle() const;
};
static_assert(sizeof(Image) == 32);

// Sampler descriptor (S#).
struct Sampler {
    ClampMode clamp_x : 3;
    ClampMode clamp_y : 3;
    ClampMode clamp_z : 3;
    u64 max_aniso_ratio : 3;
    DepthCompare depth_compare_func : 3;
    u64 force_unnormalized : 1;
    u64 aniso_threshold : 3;
    u64 mc_coord_trunc : 1;
    u64 force_degamma : 1;
    u64 aniso_bias : 6;
    u64 trunc_coord : 1;
    u64 disable_cube_wrap : 1;
    FilterMode filter_mode : 2;
    u64 compat_mode : 1;
    u64 min_lod : 12; // unsigned, 1/256 level
    u64 max_lod : 12;
    u64 perf_mip : 4;
    u64 perf_z : 4;

    u64 lod_bias : 14; // signed, 1/256 level
    u64 lod_bias_sec : 6;
    Filter xy_mag_filter : 2;
    Filter xy_min_filter : 2;
    u64 z_filter : 2;
    MipFilter mip_filter : 2;
    u64 mip_point_preclamp : 1;
    u64 disable_lsb_ceil : 1;
    u64 filter_prec_fix : 1;
    u64 : 1;
    u64 border_color_ptr : 12;
    u64 : 18;
    BorderColor border_color_type : 2;

    float MinLod() const {
        return static_cast<float>(min_lod) / 256.0f;
    }
    float MaxLod() const {
        return static_cast<float>(max_lod) / 256.0f;
    }
    float LodBias() const {
        const auto raw = static_cast<s32>(static_cast<u32>(lod_bias) << 18) >> 18;
        return static_cast<float>(raw) / 256.0f;
    }
};
static_assert(sizeof(Sampler) == 16);

// Base of the border colour table: the low 40 bits are its address / 256.
// Each entry is four floats, red, green, blue, alpha.
using BorderColorBuffer = u64;

namespace Detail {
template <typename T, std::size_t N>
constexpr T FromWords(std::array<u64, N> words) {
    return std::bit_cast<T>(words);
}
} // namespace Detail

// The fields sit where the hardware puts them.
static_assert(Detail::FromWords<Buffer, 2>({u64{0xFF} << 32, 0}).base_address == u64{0xFF} << 32);
static_assert(Detail::FromWords<Buffer, 2>({u64{0x3FFF} << 48, 0}).stride == 0x3FFF);
static_assert(Detail::FromWords<Buffer, 2>({u64{1} << 63, 0}).swizzle_enable == 1);
static_assert(Detail::FromWords<Buffer, 2>({0, u64{7} << 44}).num_format == 7);
static_assert(Detail::FromWords<Buffer, 2>({0, u64{0xF} << 47}).data_format == 0xF);
static_assert(Detail::FromWords<Buffer, 2>({0, u64{1} << 55}).add_tid_enable == 1);
static_assert(Detail::FromWords<Buffer, 2>({0, u64{7} << 59}).mtype == 7);
static_assert(Detail::FromWords<Buffer, 2>({0, u64{3} << 62}).type == 3);
static_assert(Detail::FromWords<Image, 4>({u64{0x3F} << 52, 0, 0, 0}).data_format == 0x3F);
static_assert(Detail::FromWords<Image, 4>({u64{0xF} << 58, 0, 0, 0}).num_format == 0xF);
static_assert(Detail::FromWords<Image, 4>({0, u64{0x3FFF} << 14, 0, 0}).height == 0x3FFF);
static_assert(Detail::FromWords<Image, 4>({0, u64{7} << 41, 0, 0}).dst_sel_w == 7);
static_assert(Detail::FromWords<Image, 4>({0, u64{0xF} << 48, 0, 0}).last_level == 0xF);
static_assert(Detail::FromWords<Image, 4>({0, u64{0x1F} << 52, 0, 0}).tiling_index == 0x1F);
static_assert(Detail::FromWords<Image, 4>({0, u64{1} << 57, 0, 0}).pow2pad == 1);
static_assert(Detail::FromWords<Image, 4>({0, u64{0xF} << 60, 0, 0}).type == 0xF);
static_assert(Detail::FromWords<Image, 4>({0, 0, u64{0x3FFF} << 13, 0}).pitch == 0x3FFF);
static_assert(Detail::FromWords<Image, 4>({0, 0, u64{0x1FFF} << 45, 0}).last_array == 0x1FFF);
static_assert(Detail::FromWords<Image, 4>({0, 0, 0, u64{1} << 24}).alt_tile_mode == 1);
static_assert(Detail::FromWords<Sampler, 2>({u64{7} << 12, 0}).depth_compare_func ==
              DepthCompare::Always);
static_assert(Detail::FromWords<Sampler, 2>({u64{1} << 20, 0}).force_degamma == 1);
static_assert(Detail::FromWords<Sampler, 2>({u64{0xFFF} << 44, 0}).max_lod == 0xFFF);
static_assert(Detail::FromWords<Sampler, 2>({0, u64{2} << 26}).mip_filter == MipFilter::Linear);
static_assert(Detail::FromWords<Sampler, 2>({0, u64{0xFFF} << 32}).border_color_ptr == 0xFFF);
static_assert(Detail::FromWords<Sampler, 2>({0, u64{3} << 62}).border_color_type ==
              BorderColor::Custom);

} // namespace AmdGpu
