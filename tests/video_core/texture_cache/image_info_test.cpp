/*
 * Builds ImageInfo from texture descriptors, display buffer attributes and colour and depth target
 * registers, and checks the format, tiling, mip layout and guest size that come out. Most expected
 * sizes are literal byte counts, so a change in padding or alignment shows up as a different
 * number. Later tests take finished ImageInfo objects and check how they relate: which mip or
 * slice of a parent an image is, which extent two aliases can copy, and which formats may view
 * each other. The helpers hold no state, and the fixture builds its parent image afresh for each
 * test.
 */
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/videoout/video_out_records.h"
#include "texture_descriptors.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/tile.h"

namespace VideoCore {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::TileMode;
using Libraries::VideoOut::PixelFormat;
using Testing::Binding;
using Testing::TextureDescriptor;

// The depth flag travels in the binding, not in the descriptor, so one descriptor can be read as
// colour or as depth.
ImageInfo Texture(const TextureDescriptor& descriptor, bool depth = false) {
    return ImageInfo{descriptor.Build(), Binding(depth)};
}

// The pitch equals the width, so with the 1920-wide buffers below, any growth in guest size comes
// from height padding or texel size. Tiling mode 0 is expected to give a tiled surface and 1 a
// linear one.
ImageInfo DisplayBuffer(PixelFormat format, s32 tiling_mode, u32 width, u32 height) {
    Libraries::VideoOut::BufferAttributeGroup group{};
    group.attrib.pixel_format = format;
    group.attrib.tiling_mode = tiling_mode;
    group.attrib.width = width;
    group.attrib.height = height;
    group.attrib.pitch_in_pixel = width;
    return ImageInfo{group, 0x200000};
}

// Each expected record reads size in bytes, pitch, height, offset from the start of the image.
// Pitch and height are the padded ones, in texels.
void ExpectMips(const ImageInfo& info, const std::vector<MipInfo>& expected, u32 guest_size) {
    // Guards the indexing of expected below. A failed ASSERT leaves only this helper; the calling
    // test goes on.
    ASSERT_EQ(info.mips, expected.size());
    for (u32 mip = 0; mip < info.mips; ++mip) {
        SCOPED_TRACE(testing::Message() << "mip " << mip);
        EXPECT_EQ(info.mips_layout[mip].size, expected[mip].size);
        EXPECT_EQ(info.mips_layout[mip].pitch, expected[mip].pitch);
        EXPECT_EQ(info.mips_layout[mip].height, expected[mip].height);
        EXPECT_EQ(info.mips_layout[mip].offset, expected[mip].offset);
    }
    EXPECT_EQ(info.guest_size, guest_size);
}

TEST(ImageInfoTest, DisplayBuffersTiledAndLinear) {
    const ImageInfo tiled = DisplayBuffer(PixelFormat::A8R8G8B8Srgb, 0, 1920, 1080);
    EXPECT_EQ(tiled.tile_mode, TileMode::Display2DThin);
    EXPECT_EQ(tiled.pixel_format, vk::Format::eR8G8B8A8Srgb);
    // The 32-bit macro tile of this mode is 128x64, so 1080 rows round up to 17 * 64 = 1088, while
    // 1920 is already 15 * 128. The size is then 1920 * 1088 * 4 = 8355840.
    EXPECT_EQ(tiled.mips_layout[0].height, 1088u);
    EXPECT_EQ(tiled.guest_size, 8'355'840u);

    const ImageInfo linear = DisplayBuffer(PixelFormat::A2R10G10B10, 1, 1920, 1080);
    EXPECT_EQ(linear.tile_mode, TileMode::DisplayLinearAligned);
    EXPECT_EQ(linear.pixel_format, vk::Format::eA2B10G10R10UnormPack32);
    // Linear rows need no height padding: 1920 * 1080 * 4 = 8294400.
    EXPECT_EQ(linear.guest_size, 8'294'400u);
}

// FP16 display buffers are described, at 64 bits a pixel.
TEST(ImageInfoTest, HalfFloatDisplayBuffer) {
    const ImageInfo info = DisplayBuffer(PixelFormat::A16R16G16B16Float, 0, 1920, 1080);
    EXPECT_EQ(info.pixel_format, vk::Format::eR16G16B16A16Sfloat);
    EXPECT_EQ(info.num_bits, 64u);
    EXPECT_EQ(info.guest_size, 64u * 1920 * 1088 / 8);
}

TEST(ImageInfoTest, LinearMipsTakeTheirWidthFromThePitch) {
    TextureDescriptor d;
    d.data_format = DataFormat::Format8;
    d.width = 100;
    d.pitch = 128;
    d.height = 100;
    d.last_level = 2;
    // At one byte a texel, halving the pitch alone would give mip 1 a slice of 64 * 50 = 3200
    // bytes, which is not a multiple of 256; a pitch of 128 gives 6400, which is. Mip 2 has 25
    // rows, and 64, 128 and 192 all miss a multiple of 256, so its pitch grows to 256, wider than
    // the mip above it.
    ExpectMips(Texture(d), {{12800, 128, 100, 0}, {6400, 128, 50, 12800}, {6400, 256, 25, 19200}},
               25600);
}

TEST(ImageInfoTest, MacroTiledMipsBecomeMicroTiledBelowOneMacroTile) {
    TextureDescriptor d;
    d.tile_mode = TileMode::Thin2DThin;
    d.width = d.height = d.pitch = 512;
    d.last_level = 9;
    // Mip 3 keeps a pitch of 64 instead of being padded to a macro tile, which is where micro
    // tiling takes over. Each offset is the sum of the sizes before it.
    std::vector<MipInfo> mips{{1048576, 512, 512, 0},     {262144, 256, 256, 1048576},
                              {65536, 128, 128, 1310720}, {16384, 64, 64, 1376256},
                              {4096, 32, 32, 1392640},    {1024, 16, 16, 1396736}};
    // Mips 6 to 9 are 8, 4, 2 and 1 texels wide, and each still fills a whole 8x8 micro tile: 8 *
    // 8 * 4 = 256 bytes. The four end at 1397760 + 4 * 256 = 1398784.
    for (u32 offset = 1397760; mips.size() < 10; offset += 256) {
        mips.push_back({256, 8, 8, offset});
    }
    ExpectMips(Texture(d), mips, 1398784);
}

TEST(ImageInfoTest, BlockCompressedMicroTiledMips) {
    TextureDescriptor d;
    d.data_format = DataFormat::FormatBc1;
    d.tile_mode = TileMode::Thin1DThin;
    d.width = d.height = d.pitch = 256;
    d.last_level = 8;
    std::vector<MipInfo> mips{{32768, 256, 256, 0}, {8192, 128, 128, 32768}, {2048, 64, 64, 40960}};
    // A micro tile is 8x8 blocks, so 32x32 texels, and at 8 bytes a block takes 512 bytes. Mip 3
    // fills it exactly; mips 4 to 8 are padded up to it.
    for (u32 offset = 43008; mips.size() < 9; offset += 512) {
        mips.push_back({512, 32, 32, offset});
    }
    const ImageInfo info = Texture(d);
    EXPECT_TRUE(info.props.is_block);
    ExpectMips(info, mips, 46080);
}

// A block-compressed macro-tiled texture has no layout; its mip records are
// zero, not what the memory held before.
TEST(ImageInfoTest, BlockCompressedMacroTiledHasNoLayout) {
    TextureDescriptor d;
    d.data_format = DataFormat::FormatBc1;
    d.tile_mode = TileMode::Thin2DThin;
    d.width = d.height = d.pitch = 256;
    d.last_level = 3;
    alignas(ImageInfo) std::byte storage[sizeof(ImageInfo)];
    // A field the constructor leaves unwritten would keep this pattern and fail the zero checks.
    std::memset(storage, 0xAB, sizeof(storage));
    const auto* info = new (storage) ImageInfo(d.Build(), Binding());
    EXPECT_EQ(info->guest_size, 0u);
    // Walks the whole array, including records past the four levels the descriptor asks for.
    for (const MipInfo& mip : info->mips_layout) {
        EXPECT_EQ(mip.size, 0u);
        EXPECT_EQ(mip.pitch, 0u);
        EXPECT_EQ(mip.height, 0u);
        EXPECT_EQ(mip.offset, 0u);
    }
    // Placement new gives the object no owner, so the destructor has to be called by hand.
    info->~ImageInfo();
}

// Tile mode 31 (linear general) is sized as rows without padding.
TEST(ImageInfoTest, LinearGeneralTextureIsUnpaddedLinear) {
    TextureDescriptor d;
    d.tile_mode = TileMode::DisplayLinearGeneral;
    d.width = d.pitch = 100;
    d.height = 10;
    d.last_level = 1;
    const ImageInfo info = Texture(d);
    EXPECT_FALSE(info.props.is_tiled);
    // 100 * 10 * 4 = 4000 and 50 * 5 * 4 = 1000. Neither is a multiple of 256, unlike the slices
    // of the linear test above.
    ExpectMips(info, {{4000, 100, 10, 0}, {1000, 50, 5, 4000}}, 5000);
}

// A multisampled descriptor may encode up to 2^15 samples; the host image
// takes at most 8.
TEST(ImageInfoTest, SamplesAboveEightAreClamped) {
    TextureDescriptor d;
    d.type = ImageType::Color2DMsaa;
    d.tile_mode = TileMode::Thin2DThin;
    d.width = d.height = d.pitch = 256;
    // For a multisampled type this field holds the log2 of the sample count: 4 asks for 16
    // samples, and the image still has a single mip.
    d.last_level = 4;
    const ImageInfo info = Texture(d);
    EXPECT_EQ(info.num_samples, 8u);
    EXPECT_EQ(info.mips, 1u);
    // The extents are asked for with 8 samples, the clamped count, since the layout must match the
    // image that is really described.
    const MacroTileExtents extents = GetMacroTileExtents(TileMode::Thin2DThin, 32, 8, false);
    EXPECT_EQ(info.guest_size, 8u * 32 * std::max(256u, extents.width) *
                                   std::max(256u, extents.height) / 8);
}

TEST(ImageInfoTest, LayersOfCubesAndPaddedArrays) {
    TextureDescriptor d;
    d.type = ImageType::Cube;
    const ImageInfo cube = Texture(d);
    EXPECT_EQ(cube.layers, 6u);
    EXPECT_EQ(cube.type, ImageType::Color2D);
    d.depth = 3;
    d.pow2 = true;
    // Three cubes make 3 * 6 = 18 faces, and the pow2 flag rounds that up to 32.
    EXPECT_EQ(Texture(d).layers, 32u);
    d.type = ImageType::Color3D;
    d.pow2 = false;
    // The same depth field now counts slices of a volume, so it moves to depth and layers stays 1.
    const ImageInfo volume = Texture(d);
    EXPECT_EQ(volume.layers, 1u);
    EXPECT_EQ(volume.depth, 3u);
    EXPECT_TRUE(volume.props.is_volume);
}

TEST(ImageInfoTest, DepthReadOfAColourFormatIsUnsized) {
    TextureDescriptor d;
    const ImageInfo colour = Texture(d, true);
    EXPECT_EQ(colour.pixel_format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_TRUE(colour.props.is_depth);
    // The colour format is kept although the binding reads depth, and the zero size marks that no
    // layout was worked out. Format32 with Float has a depth counterpart and gets a size.
    EXPECT_EQ(colour.guest_size, 0u);
    d.data_format = DataFormat::Format32;
    d.number_format = AmdGpu::NumberFormat::Float;
    const ImageInfo depth = Texture(d, true);
    EXPECT_EQ(depth.pixel_format, vk::Format::eD32Sfloat);
    EXPECT_NE(depth.guest_size, 0u);
}

TEST(ImageInfoTest, LinearGeneralColourTarget) {
    AmdGpu::ColorBuffer buffer{};
    buffer.base_address = 0x1234;
    buffer.info.linear_general = 1;
    buffer.info.format = static_cast<u32>(DataFormat::Format8_8_8_8);
    // Only the low eight bits count here, as a byte offset: 0x1C5 gives 0xC5, added below the base
    // that is stored in units of 256 bytes, so the address is 0x1234C5.
    buffer.view.slice_start = 0x1C5;
    // Pitch is stored in 8-texel tiles minus one: (15 + 1) * 8. The slice field counts 64-texel
    // tiles minus one: (127 + 1) * 64 = 8192.
    buffer.pitch.tile_max = 15;  // 128
    buffer.slice.tile_max = 127; // 8192 elements: 64 rows
    // With an empty extent the size has to come from the registers: width from the pitch, height
    // from slice over pitch, 8192 / 128.
    const ImageInfo info{buffer, AmdGpu::CbDbExtent{}};
    EXPECT_EQ(info.tile_mode, TileMode::DisplayLinearGeneral);
    EXPECT_FALSE(info.props.is_tiled);
    EXPECT_EQ(info.guest_address, (0x1234ull << 8) | 0xC5);
    EXPECT_EQ(info.width, 128u);
    EXPECT_EQ(info.height, 64u);
    EXPECT_EQ(info.guest_size, 128u * 64 * 4);
}

TEST(ImageInfoTest, DepthTargetReadAndWriteBases) {
    AmdGpu::DepthBuffer buffer{};
    buffer.z_info.format = AmdGpu::DepthBuffer::ZFormat::Z32Float;
    buffer.stencil_info.format = AmdGpu::DepthBuffer::StencilFormat::Stencil8;
    buffer.z_info.tile_mode_index = 2;
    buffer.z_read_base = 0x100;
    buffer.z_write_base = 0x200;
    buffer.stencil_read_base = 0x300;
    buffer.stencil_write_base = 0x400;
    // (15 + 1) * 8 = 128 wide and (7 + 1) * 8 = 64 high, which agrees with a slice of (127 + 1) *
    // 64 = 8192 texels.
    buffer.depth_size.pitch_tile_max = 15;
    buffer.depth_size.height_tile_max = 7;
    buffer.depth_slice.slice_tile_max = 127;
    // The last argument picks the write bases over the read bases, for depth and stencil alike.
    // The 0x9000 passed as the tile surface address must be dropped, because the registers do not
    // enable one.
    const ImageInfo read{buffer, 1, 0x9000, AmdGpu::CbDbExtent{}, false};
    const ImageInfo write{buffer, 1, 0x9000, AmdGpu::CbDbExtent{}, true};
    EXPECT_EQ(read.guest_address, 0x10000u);
    EXPECT_EQ(write.guest_address, 0x20000u);
    EXPECT_EQ(read.stencil_address, 0x30000u);
    EXPECT_EQ(write.stencil_address, 0x40000u);
    EXPECT_EQ(read.htile_address, 0u) << "no tile surface";
    EXPECT_TRUE(read.props.has_stencil);
    // Counts the 32-bit depth plane alone; stencil has its own address and adds nothing here.
    EXPECT_EQ(read.guest_size, 128u * 64 * 4);
    EXPECT_EQ(read.width, 128u);
    EXPECT_EQ(read.height, 64u);
}

TEST(ImageInfoTest, MacroTileExtentsFollowTheTilingRules) {
    using Extent = std::pair<u32, u32>;
    const auto extent = [](TileMode mode, u32 bits, u32 samples, bool alt) {
        const MacroTileExtents e = GetMacroTileExtents(mode, bits, samples, alt);
        return Extent{e.width, e.height};
    };
    struct Row {
        TileMode mode;
        bool alt;
        // Indexed by the log2 of the bytes per element: 8, 16, 32, 64 and 128 bits.
        Extent by_bits[5];
    };
    const Row rows[]{
        {TileMode::Display2DThin, false, {{256, 128}, {128, 128}, {128, 64}, {128, 64}, {64, 64}}},
        {TileMode::Depth2DThin64, false, {{256, 128}, {256, 128}, {256, 128}, {256, 128}, {256, 128}}},
        {TileMode::Thick2DThick, false, {{128, 64}, {128, 64}, {64, 64}, {64, 64}, {64, 64}}},
        {TileMode::Display2DThin, true, {{256, 128}, {256, 128}, {128, 128}, {128, 128}, {128, 64}}},
    };
    for (const Row& row : rows) {
        for (u32 column = 0; column < 5; ++column) {
            SCOPED_TRACE(testing::Message() << AmdGpu::NameOf(row.mode) << " " << (8 << column));
            EXPECT_EQ(extent(row.mode, 8u << column, 1, row.alt), row.by_bits[column]);
        }
    }
    EXPECT_EQ(extent(TileMode::Thin3DThinPrt, 8, 1, false), (Extent{256, 256}));
    // Micro-tiled modes have no macro tile, which is reported as 0x0.
    EXPECT_EQ(extent(TileMode::Display1DThin, 32, 1, false), (Extent{0, 0}));
    // 96 bits must round down to 64, not up: 128 bits would give 64x64 where 64 bits gives 128x64.
    // Three samples likewise count as two.
    EXPECT_EQ(extent(TileMode::Display2DThin, 96, 1, false),
              extent(TileMode::Display2DThin, 64, 1, false));
    EXPECT_EQ(extent(TileMode::Thin2DThin, 32, 3, false),
              extent(TileMode::Thin2DThin, 32, 2, false));
}

TEST(ImageInfoTest, FormatCompatibilityTable) {
    using F = vk::Format;
    struct Case {
        F base;
        F view;
        bool compatible;
    };
    // The relation is not symmetric: a BC1 image may be viewed as a 64-bit colour format, one
    // texel per block, but not the reverse. Colour and depth never mix in either direction, and an
    // undefined view is accepted only for a base that the table knows.
    const Case cases[]{
        {F::eBc1RgbaUnormBlock, F::eR32G32Uint, true},
        {F::eR32G32Uint, F::eBc1RgbaUnormBlock, false},
        {F::eD32Sfloat, F::eR32Sfloat, false},
        {F::eR32Sfloat, F::eD32Sfloat, false},
        {F::eR8G8B8A8Unorm, F::eR32Uint, true},
        {F::eR8G8B8A8Unorm, F::eR16G16B16A16Sfloat, false},
        {F::eBc7SrgbBlock, F::eR32G32B32A32Uint, true},
        {F::eR8G8B8A8Unorm, F::eUndefined, true},
        // Outside the table: compatible only with itself.
        {F::eG8B8G8R8422Unorm, F::eG8B8G8R8422Unorm, true},
        {F::eG8B8G8R8422Unorm, F::eR8G8B8A8Unorm, false},
        {F::eR8G8B8A8Unorm, F::eG8B8G8R8422Unorm, false},
        {F::eG8B8G8R8422Unorm, F::eUndefined, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsVulkanFormatCompatible(c.base, c.view), c.compatible)
            << vk::to_string(c.base) << " <- " << vk::to_string(c.view);
    }
}

// A 4-mip 256x256 32-bit linear texture and candidate single-mip targets.
class ImageRelationTest : public testing::Test {
protected:
    ImageRelationTest() {
        TextureDescriptor d;
        d.width = d.height = d.pitch = 256;
        d.last_level = 3;
        d.depth = 2;
        d.type = ImageType::Color2DArray;
        // Mip sizes cover both layers, so mip 1 takes 128 * 128 * 4 * 2 = 131072 bytes, with its
        // second layer 65536 bytes in. The tests below rely on this order, layers within a mip.
        parent = Texture(d);
    }

    // Pitch equals size, so the result matches a parent mip of the same width without padding.
    ImageInfo Single(u32 size, u64 address, u32 layers = 1) const {
        TextureDescriptor d;
        d.width = d.height = d.pitch = size;
        d.address = address;
        d.depth = layers;
        d.type = layers > 1 ? ImageType::Color2DArray : ImageType::Color2D;
        return Texture(d);
    }

    ImageInfo parent;
};

TEST_F(ImageRelationTest, MipOf) {
    const u64 base = parent.guest_address;
    const auto mip_address = [&](u32 mip) { return base + parent.mips_layout[mip].offset; };
    EXPECT_EQ(Single(256, base, 2).MipOf(parent), 0);
    EXPECT_EQ(Single(128, mip_address(1), 2).MipOf(parent), 1);
    EXPECT_EQ(Single(64, mip_address(2), 2).MipOf(parent), 2);
    // The second layer of mip 1 is still inside mip 1.
    EXPECT_EQ(Single(128, mip_address(1) + parent.mips_layout[1].size / 2, 2).MipOf(parent), 1);
    // Wrong size at the mip, an address between slices, another format.
    EXPECT_EQ(Single(64, mip_address(1), 2).MipOf(parent), -1);
    // A slice of mip 1 is 65536 bytes, so 256 bytes in is no slice boundary.
    EXPECT_EQ(Single(128, mip_address(1) + 256, 2).MipOf(parent), -1);
    ImageInfo other = Single(128, mip_address(1), 2);
    // Address and size still match mip 1; only the format, now 64 bits a texel, rules it out.
    other.pixel_format = vk::Format::eR16G16B16A16Sfloat;
    EXPECT_EQ(other.MipOf(parent), -1);
    EXPECT_EQ(parent.MipOf(parent), -1) << "several mips are not one mip";
}

TEST_F(ImageRelationTest, SliceOf) {
    const u64 mip1 = parent.guest_address + parent.mips_layout[1].offset;
    // Slice addresses step by the mip's size over the layer count, here 65536 bytes.
    const u32 slice = parent.mips_layout[1].size / parent.layers;
    EXPECT_EQ(Single(128, mip1).SliceOf(parent, 1), 0);
    EXPECT_EQ(Single(128, mip1 + slice).SliceOf(parent, 1), 1);
    EXPECT_EQ(Single(128, mip1 + slice / 2).SliceOf(parent, 1), -1);
    EXPECT_EQ(Single(64, mip1).SliceOf(parent, 1), -1) << "size of another mip";
    // The address and size are those of mip 1, but the caller asks about mip 2, and no other mip
    // is searched.
    EXPECT_EQ(Single(128, mip1).SliceOf(parent, 2), -1);
}

TEST(ImageInfoTest, AliasCopyExtents) {
    TextureDescriptor d;
    d.width = d.height = d.pitch = 128;
    const ImageInfo a = Texture(d);
    d.height = 64;
    const ImageInfo shorter = Texture(d);
    d.number_format = AmdGpu::NumberFormat::Uint;
    d.height = 256;
    const ImageInfo other_format_taller = Texture(d);
    // The descriptor keeps its earlier changes, so this image differs from the accepted one before
    // it in pitch alone.
    d.pitch = 256;
    const ImageInfo other_pitch = Texture(d);

    EXPECT_EQ(GetAliasCopyExtent(a, shorter), (vk::Extent3D{128, 64, 1}));
    // The copy covers the smaller of each dimension, min(128, 256) rows here, and a different
    // number format does not prevent it.
    EXPECT_EQ(GetAliasCopyExtent(a, other_format_taller), (vk::Extent3D{128, 128, 1}));
    EXPECT_FALSE(GetAliasCopyExtent(a, other_pitch));
    ImageInfo depth = shorter;
    // A copy of an image that was accepted above, so the depth flag alone causes the refusal.
    depth.props.is_depth = 1;
    EXPECT_FALSE(GetAliasCopyExtent(a, depth));
}

} // namespace
} // namespace VideoCore
