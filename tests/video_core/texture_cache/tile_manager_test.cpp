/*
 * Checks GPU detiling and tiling against a CPU reference that computes the address of each
 * element. Pseudo-random bytes stand for a tiled surface: they are detiled by TileManager, read
 * back through a host-visible buffer and compared with the reference, and where the mapping is one
 * to one they are tiled again to give the input back. Other tests cover input that must pass
 * through unrecorded, the pipeline cache, block-compressed parameters and dispatches split by a
 * group limit. Each test gets its own device objects, so pipeline counts start at zero.
 */
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/slot_vector.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/tile_manager.h"
#include "video_core/texture_cache/reference_addressing.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::TileMode;
using VideoCore::Buffer;
using VideoCore::ImageInfo;
using VideoCore::MemoryType;
using VideoCore::TileManager;
using TileReference::ReferenceAddressing;


// The linear texels of a tiled surface, mip after mip.
std::vector<u8> ReferenceDetile(const ImageInfo& info, std::span<const u8> tiled) {
    // Walks the linear elements and fetches each from its tiled address. With pitch 64 and height
    // 32, index 2113 is x = 2113 % 64 = 1, y = 33 % 32 = 1, slice = 2113 / 2048 = 1. The slice
    // runs over array layers and depth slices alike.
    const ReferenceAddressing addressing{info};
    const u32 element = info.num_bits / 8;
    std::vector<u8> linear(info.guest_size, 0);
    u32 linear_offset = 0;
    for (u32 mip = 0; mip < info.mips; ++mip) {
        const VideoCore::MipInfo& level = info.mips_layout[mip];
        const u32 count = level.size / element;
        for (u32 index = 0; index < count; ++index) {
            const u32 x = index % level.pitch;
            const u32 y = (index / level.pitch) % level.height;
            const u32 slice = index / (level.pitch * level.height);
            const u32 address =
                level.offset + addressing.Address(x, y, slice, level.pitch, level.height);
            // The two sides use different bases: the tiled address starts at the mip's own offset
            // in the guest layout, while the linear output is packed, each mip directly after the
            // elements of the previous one.
            std::memcpy(&linear[linear_offset + index * element], &tiled[address], element);
        }
        linear_offset += count * element;
    }
    // The result has the full guest size, so bytes after the last mip's elements stay zero.
    return linear;
}

// One row of a test table, in the order tile mode, bits per element, extents, layers, depth, mips
// and bank swizzle. A depth above 1 makes MakeInfo describe a volume.
struct Surface {
    TileMode tile_mode;
    u32 bits;
    u32 width;
    u32 height;
    u32 layers;
    u32 depth;
    u32 mips;
    u8 bank_swizzle;
};

// Turns a row into an image description. The pixel format is a fixed placeholder that need not
// agree with the element width; a test that creates a real image or looks for the format's name
// sets its own. UpdateSize must follow the fields it derives the layout from, so a test that sets
// is_block afterwards calls it again.
ImageInfo MakeInfo(const Surface& surface) {
    ImageInfo info;
    info.props.is_tiled = 1;
    info.props.is_volume = surface.depth > 1;
    info.type = surface.depth > 1 ? AmdGpu::ImageType::Color3D : AmdGpu::ImageType::Color2D;
    info.tile_mode = surface.tile_mode;
    info.array_mode = AmdGpu::GetArrayMode(surface.tile_mode);
    info.num_bits = surface.bits;
    info.width = surface.width;
    info.pitch = surface.width;
    info.height = surface.height;
    info.layers = surface.layers;
    info.depth = surface.depth;
    info.mips = surface.mips;
    info.bank_swizzle = surface.bank_swizzle;
    info.pixel_format = vk::Format::eR8Uint;
    info.UpdateSize();
    return info;
}

std::string Describe(const Surface& s) {
    return fmt::format("{} {} bits {}x{} layers {} depth {} mips {}", AmdGpu::NameOf(s.tile_mode),
                       s.bits, s.width, s.height, s.layers, s.depth, s.mips);
}

class TileManagerTest : public testing::Test {
protected:
    void SetUp() override {
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Vulkan::Runtime>(*instance, *scheduler);
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler, MemoryType::Stream,
                                                           4ULL << 20);
        tiles = std::make_unique<TileManager>(*instance, *scheduler, *runtime, *stream);
    }
    void TearDown() override {
        // Recorded work may still use the tiler's pipelines, so the GPU has to be idle before they
        // are destroyed.
        scheduler->Finish();
        tiles.reset();
    }

    std::unique_ptr<Buffer> HostBuffer(std::span<const u8> bytes) {
        auto buffer = std::make_unique<Buffer>(*instance, 0, bytes.size(), MemoryType::HostCached);
        std::memcpy(buffer->MappedData(), bytes.data(), bytes.size());
        // Cached host memory need not be coherent, so the write is flushed to make it visible to
        // the GPU.
        buffer->Flush(0, bytes.size());
        return buffer;
    }

    // The bytes of a range after everything recorded so far has run.
    std::vector<u8> Read(const Buffer* buffer, u64 offset, u64 size) {
        auto host = HostBuffer(std::vector<u8>(size, 0));
        const vk::BufferCopy copy{.srcOffset = offset, .dstOffset = 0, .size = size};
        runtime->CopyBuffer(buffer, host.get(), {&copy, 1});
        // The order matters: the barriers are recorded, Finish submits and waits for the copy, and
        // only then are the CPU's cached lines invalidated. Reading the mapping earlier could give
        // the zeros it was filled with.
        runtime->FlushBarriers();
        scheduler->Finish();
        host->Invalidate(0, size);
        return {host->MappedData(), host->MappedData() + size};
    }

    // Tiles linear bytes of the image through the tiler pipeline.
    std::vector<u8> Tile(const ImageInfo& info, std::span<const u8> linear) {
        auto source = HostBuffer(linear);
        auto target = HostBuffer(std::vector<u8>(info.guest_size, 0));
        const TileManager::TilingInfo params = TileManager::MakeTilingInfo(info);
        // The parameters are bound as a uniform buffer at this offset, so it has to meet the
        // device's alignment for such offsets.
        const u64 params_offset = stream->Copy(
            &params, sizeof(params), instance->GetProperties().limits.minUniformBufferOffsetAlignment);
        runtime->FlushBarriers();
        // The tiled buffer is bound first and the linear one second, though here the tiled one is
        // written; the direction comes from the true passed to GetTilingPipeline.
        tiles->RecordTilingDispatch(tiles->GetTilingPipeline(info, true),
                                    {target->Handle(), 0, info.guest_size},
                                    {source->Handle(), 0, info.guest_size},
                                    {stream->Handle(), params_offset, sizeof(params)},
                                    TileManager::GroupCount(info));
        // The dispatch was recorded directly, so the runtime is told of the shader's write here.
        // The copy in Read can then be ordered after it.
        runtime->AccessBuffer(target.get(), 0, info.guest_size,
                              vk::PipelineStageFlagBits2::eComputeShader,
                              vk::AccessFlagBits2::eShaderWrite);
        // Read waits for the GPU before it returns, so the local source and target buffers outlive
        // the dispatch that uses them.
        return Read(target.get(), 0, info.guest_size);
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<TileManager> tiles;
};

std::size_t Occurrences(const std::string& text, std::string_view part) {
    std::size_t found = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" is
    // found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Gives the same bytes on each run, so a failure can be repeated. The generator wraps modulo 2^32,
// and the top byte is taken because the low bits of such a sequence repeat after short periods.
std::vector<u8> Pattern(u32 size) {
    std::vector<u8> bytes(size);
    u32 state = 0x12345678;
    for (u8& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<u8>(state >> 24);
    }
    return bytes;
}

TEST_F(TileManagerTest, DetileMatchesTheReferenceAndTilingGivesTheInputBack) {
    // The 32-bit Thin2DThin row is the one with a non-zero bank swizzle, 3, and it has two layers
    // as well.
    const Surface surfaces[] = {
        // Micro-tiled, every element width and micro tile mode.
        {TileMode::Thin1DThin, 8, 64, 32, 1, 1, 1, 0},
        {TileMode::Thin1DThin, 16, 64, 32, 2, 1, 1, 0},
        {TileMode::Thin1DThin, 32, 64, 64, 1, 1, 3, 0},
        {TileMode::Thin1DThin, 64, 32, 32, 1, 1, 1, 0},
        {TileMode::Thin1DThin, 96, 32, 32, 1, 1, 1, 0},
        {TileMode::Thin1DThin, 128, 32, 32, 1, 1, 1, 0},
        {TileMode::Display1DThin, 8, 64, 32, 1, 1, 1, 0},
        {TileMode::Display1DThin, 32, 64, 32, 1, 1, 1, 0},
        {TileMode::Display1DThin, 128, 32, 32, 1, 1, 1, 0},
        {TileMode::Depth1DThin, 32, 64, 32, 1, 1, 1, 0},
        // Macro-tiled, every element width.
        {TileMode::Thin2DThin, 8, 256, 256, 1, 1, 1, 0},
        {TileMode::Thin2DThin, 16, 256, 128, 1, 1, 1, 0},
        {TileMode::Thin2DThin, 32, 128, 128, 2, 1, 1, 3},
        {TileMode::Thin2DThin, 64, 128, 128, 1, 1, 1, 0},
        {TileMode::Thin2DThin, 96, 128, 128, 1, 1, 1, 0},
        {TileMode::Thin2DThin, 128, 128, 128, 1, 1, 1, 0},
        {TileMode::Display2DThin, 32, 256, 128, 1, 1, 2, 0},
        {TileMode::Depth2DThin64, 32, 128, 128, 1, 1, 1, 0},
        {TileMode::Thin3DThin, 32, 128, 128, 4, 1, 1, 0},
        // Thick.
        {TileMode::Thick1DThick, 32, 32, 32, 1, 8, 1, 0},
        {TileMode::Thick2DThick, 32, 128, 128, 1, 8, 1, 0},
        {TileMode::Thick2DXThick, 16, 128, 128, 1, 16, 1, 0},
        // Partially resident.
        {TileMode::Thin2DThinPrt, 32, 256, 256, 1, 1, 1, 0},
        {TileMode::ThinThinPrt, 32, 256, 256, 1, 1, 1, 0},
        {TileMode::Thick2DThickPrt, 32, 128, 128, 1, 4, 1, 0},
    };
    for (const Surface& surface : surfaces) {
        SCOPED_TRACE(Describe(surface));
        const ImageInfo info = MakeInfo(surface);
        ASSERT_GT(info.guest_size, 0u);
        const std::vector<u8> tiled = Pattern(info.guest_size);
        const auto input = HostBuffer(tiled);

        const auto [linear, linear_offset] = tiles->DetileImage(input.get(), 0, info);
        // A tiled image must come back in another buffer; getting the input back would mean it was
        // passed through undetiled.
        ASSERT_NE(linear, input.get());
        const std::vector<u8> detiled = Read(linear, linear_offset, info.guest_size);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of both
        // vectors. The trace names the surface instead.
        EXPECT_TRUE(detiled == ReferenceDetile(info, tiled));
        // A 12-byte element crosses the 256-byte pipe interleave, whose next
        // chunk belongs to other elements: macro-tiled 96-bit surfaces do not
        // map one to one.
        if (surface.bits != 96 || !AmdGpu::IsMacroTiled(info.array_mode)) {
            // Any bytes form a valid tiled surface, so tiling the detiled result must restore the
            // input exactly. This catches an element written to the wrong place or lost.
            EXPECT_TRUE(Tile(info, detiled) == tiled);
        }
    }
}

TEST_F(TileManagerTest, LinearImagesPassThroughUntouched) {
    ImageInfo info = MakeInfo({TileMode::Thin1DThin, 32, 64, 64, 1, 1, 1, 0});
    // Only the flag changes; the tile mode and the layout still describe a tiled surface, so the
    // flag alone must decide.
    info.props.is_tiled = 0;
    const auto input = HostBuffer(Pattern(info.guest_size));
    // An unchanged sequence number after the call shows that no command was recorded, not merely
    // that the same buffer came back.
    const u64 recorded = scheduler->RecordSequence();
    const auto [buffer, offset] = tiles->DetileImage(input.get(), 128, info);
    EXPECT_EQ(buffer, input.get());
    EXPECT_EQ(offset, 128u);
    EXPECT_EQ(scheduler->RecordSequence(), recorded);
    EXPECT_EQ(tiles->PipelineCount(), 0u);
}

TEST_F(TileManagerTest, ImagesWithoutGuestBytesRecordNothingAndWarnOncePerFormat) {
    // Block-compressed macro-tiled images have no guest layout.
    ImageInfo info = MakeInfo({TileMode::Thin2DThin, 64, 128, 128, 1, 1, 1, 0});
    info.props.is_block = 1;
    info.pixel_format = vk::Format::eBc1RgbaUnormBlock;
    info.UpdateSize();
    // The rest of the test depends on this: a layout with bytes would be detiled normally and give
    // no warning.
    ASSERT_EQ(info.guest_size, 0u);
    ImageInfo other = info;
    other.pixel_format = vk::Format::eBc3UnormBlock;
    const auto input = HostBuffer(Pattern(4096));
    const u64 recorded = scheduler->RecordSequence();
    testing::internal::CaptureStderr();
    // The first format is passed twice and the second once, so one warning for each shows that
    // repeats are silent and that one format does not silence another.
    for (const ImageInfo* image : {&info, &info, &other}) {
        const auto [buffer, offset] = tiles->DetileImage(input.get(), 64, *image);
        EXPECT_EQ(buffer, input.get());
        EXPECT_EQ(offset, 64u);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(scheduler->RecordSequence(), recorded);
    const auto count = [&log](std::string_view text) { return Occurrences(log, text); };
    EXPECT_EQ(count("Bc1RgbaUnormBlock"), 1u) << log;
    EXPECT_EQ(count("Bc3UnormBlock"), 1u) << log;
}

// A repeated request must return the cached pipeline. The last request differs from the first in
// both sample count and direction, and the total of 3 shows that it is also distinct from the
// 4-sample detiler.
TEST_F(TileManagerTest, SampleCountsAndDirectionsGetTheirOwnPipelines) {
    ImageInfo info = MakeInfo({TileMode::Thin2DThin, 32, 128, 128, 1, 1, 1, 0});
    const vk::Pipeline single = tiles->GetTilingPipeline(info, false);
    EXPECT_EQ(tiles->GetTilingPipeline(info, false), single);
    info.num_samples = 4;
    EXPECT_NE(tiles->GetTilingPipeline(info, false), single);
    EXPECT_NE(tiles->GetTilingPipeline(info, true), single);
    EXPECT_EQ(tiles->PipelineCount(), 3u);
}

TEST_F(TileManagerTest, BlockCompressedParametersAreInBlocks) {
    ImageInfo info = MakeInfo({TileMode::Thin1DThin, 64, 128, 64, 1, 1, 2, 0});
    info.props.is_block = 1;
    info.UpdateSize();
    const TileManager::TilingInfo params = TileManager::MakeTilingInfo(info);
    ASSERT_EQ(params.num_mips, 2u);
    for (u32 mip = 0; mip < 2; ++mip) {
        // Texels are rounded up to 4x4 blocks: a pitch of 64 gives 67 / 4 = 16 and a pitch of 2
        // gives 5 / 4 = 1. The lower bound of 4 keeps even an empty extent at one block. Offsets
        // remain in bytes.
        EXPECT_EQ(params.mips[mip].pitch, std::max(info.mips_layout[mip].pitch + 3, 4u) / 4);
        EXPECT_EQ(params.mips[mip].height, std::max(info.mips_layout[mip].height + 3, 4u) / 4);
        EXPECT_EQ(params.mips[mip].offset, info.mips_layout[mip].offset);
    }
    // Entries past the mip count have to stay zero.
    EXPECT_EQ(params.mips[2].size, 0u);
}

TEST_F(TileManagerTest, TileImageWritesTheImageBackInItsGuestLayout) {
    ImageInfo info = MakeInfo({TileMode::Thin2DThin, 32, 128, 128, 1, 1, 1, 0});
    // A real image is created here, so the format has to match the 32-bit elements, unlike the
    // placeholder from MakeInfo.
    info.pixel_format = vk::Format::eR32Uint;
    const std::vector<u8> tiled = Pattern(info.guest_size);
    // The linear texels come from the CPU reference and not from DetileImage, so an error shared
    // by both GPU directions cannot cancel out.
    const std::vector<u8> linear = ReferenceDetile(info, tiled);
    Common::SlotVector<VideoCore::ImageView> views;
    VideoCore::Image image{*instance, *runtime, views, info};
    std::vector<vk::BufferImageCopy> copies{{
        .bufferOffset = 0,
        .bufferRowLength = info.mips_layout[0].pitch,
        .bufferImageHeight = info.mips_layout[0].height,
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {info.width, info.height, 1},
    }};
    const auto source = HostBuffer(linear);
    runtime->UploadImage(&image, source.get(), copies);

    // A non-zero start shows that the output offset is honoured. 256 is a multiple of any storage
    // buffer offset alignment that Vulkan lets a device require.
    constexpr u64 kOffset = 256;
    const auto target = HostBuffer(std::vector<u8>(kOffset + info.guest_size, 0));
    tiles->TileImage(image, copies, target.get(), kOffset);
    EXPECT_TRUE(Read(target.get(), kOffset, info.guest_size) == tiled);
}

// Mips whose pitch is not a multiple of 8, and whose sizes leave the next
// mip starting inside a micro tile row, move element by element and still
// match the addressing rules.
TEST_F(TileManagerTest, RowsThatAreNotWholeMicroTileRowsMatchTheReference) {
    ImageInfo info = MakeInfo({TileMode::Thin1DThin, 32, 64, 32, 1, 1, 2, 0});
    // The fields are size, pitch, height and offset. Mip 0 takes 60 * 31 * 4 = 7440 bytes, or 1860
    // elements, so mip 1 starts 4 elements into a group of 64.
    info.mips_layout[0] = {60 * 31 * 4, 60, 31, 0};
    info.mips_layout[1] = {32 * 16 * 4, 32, 16, 60 * 31 * 4};
    const u32 covered = info.mips_layout[1].offset + info.mips_layout[1].size;
    // Whole 64-element groups, as a tiled surface has.
    info.guest_size = (covered / 4 + 63) / 64 * 64 * 4;
    const std::vector<u8> tiled = Pattern(info.guest_size);
    const auto input = HostBuffer(tiled);
    const auto [linear, linear_offset] = tiles->DetileImage(input.get(), 0, info);
    std::vector<u8> detiled = Read(linear, linear_offset, info.guest_size);
    std::vector<u8> expected = ReferenceDetile(info, tiled);
    // The last 240 bytes are padding that belongs to no mip. The reference leaves them zero while
    // the GPU may write there, so both sides are cut to the bytes the mips cover.
    detiled.resize(covered);
    expected.resize(covered);
    EXPECT_TRUE(detiled == expected);
}

// The limit and the message are read and printed once per process.
TEST_F(TileManagerTest, DispatchesAboveTheGroupLimitGoInPiecesWithTheSameBytes) {
    // Set before the detiling below, since a value read once would not pick up a later change.
    setenv("QUARN_TEST_MAX_GROUPS_X", "4", 1);
    const ImageInfo info = MakeInfo({TileMode::Thin2DThin, 32, 512, 128, 1, 1, 1, 0});
    // 512 x 128 elements in 128 groups is 512 elements a group. With at most 4 groups in a
    // dispatch, the work needs at least 32 of them, and each has to continue where the previous
    // one stopped.
    ASSERT_EQ(TileManager::GroupCount(info), 128u);
    const std::vector<u8> tiled = Pattern(info.guest_size);
    const auto input = HostBuffer(tiled);
    testing::internal::CaptureStdout();
    // The second run shows that the message is not repeated, while the bytes are checked both
    // times.
    for (int run = 0; run < 2; ++run) {
        const auto [linear, linear_offset] = tiles->DetileImage(input.get(), 0, info);
        EXPECT_TRUE(Read(linear, linear_offset, info.guest_size) == ReferenceDetile(info, tiled));
    }
    const std::string out = ::Test::CapturedStdout();
    EXPECT_EQ(Occurrences(out, "GPU: texture tiling in pieces (128 work groups, limit 4)\n"), 1u)
        << out;
}

} // namespace
