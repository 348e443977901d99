/*
 * Checks that packed buffer, image and sampler descriptors decode as intended, both field by field
 * and through the accessors that adjust what they return. The field tests cast hand-built dwords
 * to a descriptor, so a bit in the wrong place shows up as a wrong value; the other tests set
 * named fields on a zeroed descriptor. The bank swizzle test also depends on tiling rules, and
 * installs a small fake set before its first query.
 */
#include <array>
#include <bit>

#include <gtest/gtest.h>

#include "video_core/amdgpu/resource.h"
#include "video_core/amdgpu/tiling_services.h"

namespace {

using namespace AmdGpu;
using Sw = CompSwizzle;

// The bit cast compiles only if T is trivially copyable and exactly as large as the array, so a
// descriptor that grows or shrinks stops the build.
template <typename T, std::size_t N>
T FromDwords(const std::array<u32, N>& dwords) {
    return std::bit_cast<T>(dwords);
}

TEST(Descriptors, BufferFieldsAtTheirDwords) {
    const auto buffer = FromDwords<Buffer>(std::array<u32, 4>{
        0x89ABCDEF, 0x12u | (0x1FFFu << 16) | (1u << 31), 1000,
        4u | (5u << 3) | (6u << 6) | (7u << 9) | (7u << 12) | (7u << 15) | (2u << 19) |
            (3u << 21) | (1u << 23)});
    // The address spans two dwords: 0x12 from the low bits of the second goes above the 32 bits of
    // the first.
    EXPECT_EQ(buffer.BaseAddress(), 0x12'89AB'CDEFull);
    EXPECT_EQ(buffer.Stride(), 0x1FFFu);
    EXPECT_EQ(buffer.swizzle_enable, 1u);
    EXPECT_EQ(buffer.NumRecords(), 1000u);
    EXPECT_EQ(buffer.DstSelect(), (CompMapping{Sw::Red, Sw::Green, Sw::Blue, Sw::Alpha}));
    EXPECT_EQ(buffer.num_format, 7u);
    EXPECT_EQ(buffer.data_format, 7u);
    // These two accessors decode their fields instead of returning them: element size 2 means 8,
    // and index stride 3 means 64.
    EXPECT_EQ(buffer.ElementSize(), 8u);
    EXPECT_EQ(buffer.IndexStride(), 64u);
    EXPECT_EQ(buffer.add_tid_enable, 1u);
}

TEST(Descriptors, BufferTypedFormats) {
    Buffer buffer{};
    buffer.data_format = static_cast<u32>(DataFormat::Format11_11_10);
    buffer.num_format = static_cast<u32>(NumberFormat::Uscaled);
    // The format accessors return a substitute while the raw field keeps its value: the packed
    // layouts are swapped for the ones with reversed component order, and Uscaled is read as Uint.
    EXPECT_EQ(buffer.GetDataFmt(), DataFormat::Format10_11_11);
    EXPECT_EQ(buffer.GetNumberFmt(), NumberFormat::Uint);
    buffer.data_format = static_cast<u32>(DataFormat::Format10_10_10_2);
    EXPECT_EQ(buffer.GetDataFmt(), DataFormat::Format2_10_10_10);
    buffer.data_format = static_cast<u32>(DataFormat::Format32);
    buffer.num_format = static_cast<u32>(NumberFormat::Unorm);
    // The number format depends on the data format too: 32-bit components have no Unorm form here
    // and fall back to Uint.
    EXPECT_EQ(buffer.GetNumberFmt(), NumberFormat::Uint);
}

TEST(Descriptors, ImageFieldsAtTheirDwords) {
    const auto image = FromDwords<Image>(std::array<u32, 8>{
        0x00001234, 0x05u | (10u << 20) | (9u << 26), 1919u | (1079u << 14),
        4u | (5u << 3) | (6u << 6) | (7u << 9) | (1u << 12) | (9u << 16) | (13u << 20) |
            (1u << 25) | (13u << 28),
        5u | (2047u << 13), 0, 1u << 24, 0});
    // The stored address is 0x5'0000'1234 in units of 256 bytes, so the accessor shifts it left by
    // 8 bits.
    EXPECT_EQ(image.BaseAddress(), 0x5'0000'1234'00ull);
    EXPECT_EQ(image.GetDataFmt(), DataFormat::Format8_8_8_8);
    EXPECT_EQ(image.num_format, 9u);
    EXPECT_EQ(image.width, 1919u);
    EXPECT_EQ(image.height, 1079u);
    EXPECT_EQ(image.base_level, 1u);
    EXPECT_EQ(image.last_level, 9u);
    EXPECT_EQ(image.tiling_index, 13u);
    EXPECT_EQ(image.pow2pad, 1u);
    EXPECT_EQ(image.GetType(), ImageType::Color2DArray);
    EXPECT_EQ(image.depth, 5u);
    EXPECT_EQ(image.pitch, 2047u);
    EXPECT_EQ(image.alt_tile_mode, 1u);
}

// Fields not set here stay zero, among them alt_tile_mode and last_level, whose zero values the
// bank swizzle test starts from.
Image ImageOf(DataFormat format, CompMapping selects, NumberFormat number = NumberFormat::Unorm) {
    Image image{};
    image.data_format = static_cast<u64>(format);
    image.num_format = static_cast<u64>(number);
    image.dst_sel_x = static_cast<u64>(selects.r);
    image.dst_sel_y = static_cast<u64>(selects.g);
    image.dst_sel_z = static_cast<u64>(selects.b);
    image.dst_sel_w = static_cast<u64>(selects.a);
    return image;
}

TEST(Descriptors, ImageDestinationSelects) {
    const CompMapping xyzw{Sw::Red, Sw::Green, Sw::Blue, Sw::Alpha};
    struct Case {
        DataFormat format;
        CompMapping selects;
        CompMapping expected;
    };
    // The adjustment depends on the format. Format16 turns Alpha selects into Red, 11_11_10 and
    // 1_5_5_5 exchange the first and third selects, 10_10_10_2 reverses all four, and 4_4_4_4
    // moves the first to the end. The One and Zero selects in the 1_5_5_5 case show that positions
    // are exchanged, not channel names; 8_8_8_8 passes through.
    const Case cases[]{
        {DataFormat::Format16, {Sw::Alpha, Sw::Alpha, Sw::Alpha, Sw::Alpha},
         {Sw::Red, Sw::Red, Sw::Red, Sw::Red}},
        {DataFormat::Format11_11_10, xyzw, {Sw::Blue, Sw::Green, Sw::Red, Sw::Alpha}},
        {DataFormat::Format1_5_5_5, {Sw::One, Sw::Green, Sw::Zero, Sw::Alpha},
         {Sw::Zero, Sw::Green, Sw::One, Sw::Alpha}},
        {DataFormat::Format10_10_10_2, xyzw, {Sw::Alpha, Sw::Blue, Sw::Green, Sw::Red}},
        {DataFormat::Format4_4_4_4, xyzw, {Sw::Green, Sw::Blue, Sw::Alpha, Sw::Red}},
        {DataFormat::Format8_8_8_8, {Sw::Blue, Sw::One, Sw::Red, Sw::Zero},
         {Sw::Blue, Sw::One, Sw::Red, Sw::Zero}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.format));
        EXPECT_EQ(ImageOf(c.format, c.selects).DstSelect(), c.expected);
    }
    // Red is 4 and sits in the lowest byte, followed by Green 5, Blue 6 and Alpha 7.
    EXPECT_EQ(CompMapping::FromPacked(0x07060504), xyzw);
    EXPECT_EQ(xyzw.Packed(), 0x07060504u);
}

TEST(Descriptors, ImageEffectiveNumberFormat) {
    EXPECT_EQ(ImageOf(DataFormat::Format8, {}, NumberFormat::Float).GetNumberFmt(),
              NumberFormat::Uint);
    EXPECT_EQ(ImageOf(DataFormat::FormatBc4, {}, NumberFormat::Srgb).GetNumberFmt(),
              NumberFormat::Unorm);
    EXPECT_EQ(ImageOf(DataFormat::FormatBc7, {}, NumberFormat::Srgb).GetNumberFmt(),
              NumberFormat::Srgb);
}

TEST(Descriptors, SamplerFields) {
    const auto sampler = FromDwords<Sampler>(std::array<u32, 4>{
        2u | (6u << 3) | (1u << 6) | (4u << 9) | (3u << 12) | (1u << 15) | (1u << 20),
        256u | (0xC00u << 12), 0x3F00u | (1u << 20) | (3u << 22) | (2u << 26),
        17u | (2u << 30)});
    EXPECT_EQ(sampler.clamp_x, ClampMode::ClampLastTexel);
    EXPECT_EQ(sampler.clamp_y, ClampMode::ClampBorder);
    EXPECT_EQ(sampler.clamp_z, ClampMode::Mirror);
    EXPECT_EQ(sampler.max_aniso_ratio, 4u);
    EXPECT_EQ(sampler.depth_compare_func, DepthCompare::LessEqual);
    EXPECT_EQ(sampler.force_unnormalized, 1u);
    EXPECT_EQ(sampler.force_degamma, 1u);
    // Both level limits are fixed point with 8 fraction bits: 256 / 256 is 1.0 and 0xC00 / 256 is
    // 12.0.
    EXPECT_FLOAT_EQ(sampler.MinLod(), 1.0f);
    EXPECT_FLOAT_EQ(sampler.MaxLod(), 12.0f);
    // The bias is a signed 14-bit field with 8 fraction bits: 0x3F00 - 0x4000 is -256, which gives
    // -1.0.
    EXPECT_FLOAT_EQ(sampler.LodBias(), -1.0f);
    EXPECT_EQ(sampler.xy_mag_filter, Filter::Bilinear);
    EXPECT_EQ(sampler.xy_min_filter, Filter::AnisoLinear);
    EXPECT_EQ(sampler.mip_filter, MipFilter::Linear);
    EXPECT_EQ(sampler.border_color_ptr, 17u);
    EXPECT_EQ(sampler.border_color_type, BorderColor::OpaqueWhite);
}

// Tiling rules that report every tile mode but 8 as macro-tiled, 16 alternate banks.
const TilingServices kFakeTiling{
    [](u32 tile_mode) { return tile_mode == 8 ? 1u : 4u; },
    [](u32 array_mode) { return array_mode == 4; },
    [](u32, u32 bits, u32 samples) { return bits * samples >= 64 ? 3u : 2u; },
    [](u32 macro_tile_mode) { return macro_tile_mode == 3 ? 4u : 16u; },
};

TEST(Descriptors, BankSwizzle) {
    InstallTilingServices(&kFakeTiling);
    Image image = ImageOf(DataFormat::Format8_8_8_8, {});
    image.base_address = 0xABCD7;
    image.tiling_index = 10;
    EXPECT_EQ(image.GetBankSwizzle(), 0u) << "alternate tile mode bit clear";
    image.alt_tile_mode = 1;
    // Sixteen banks keep four bits of the address above its lowest four: 0xABCD7 >> 4 ends in 0xD.
    EXPECT_EQ(image.GetBankSwizzle(), 0xDu);
    image.tiling_index = 8;
    EXPECT_EQ(image.GetBankSwizzle(), 0u) << "not macro-tiled";
    image.tiling_index = 10;
    image.type = static_cast<u64>(ImageType::Color2DMsaa);
    // On a multisampled image last_level holds the base-2 logarithm of the sample count, so 1
    // means two samples. That makes 2 x 32 = 64 bits, which the fake rules map to mode 3 with four
    // banks, leaving 0xD & 3 = 1.
    image.last_level = 1;
    EXPECT_EQ(image.GetBankSwizzle(), 0x1u) << "two samples of 32 bits use four banks";
    image.data_format = 0;
    // The image is still macro-tiled with its alternate bit set, so the zero comes from the empty
    // format alone.
    EXPECT_EQ(image.GetBankSwizzle(), 0u);
}

} // namespace
