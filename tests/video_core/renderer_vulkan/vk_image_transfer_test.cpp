// The transfer runtime's image operations on lavapipe: transitions and their
// trace, uploads and downloads, copies, resolves, clears and sample-count
// backings with the multisample blit helper.

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/slot_vector.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"
#include "image_samples.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using Vulkan::Runtime;

// The trace switch is read at the first transition of the process; no other
// image of this executable lives at this address.
constexpr u64 kTracedAddress = 0x7ACE0000;
// A namespace-scope initialiser puts the variable in the environment before the tests run. The
// letters after the address must not spoil its parsing: the trace test still expects the image at
// 0x7ACE0000 to match.
const int kTraceSwitch = setenv("QUARN_TRACE_IMAGE", "0x7ACE0000zz", 1);

constexpr auto kCopy = vk::PipelineStageFlagBits2::eCopy;
constexpr auto kDst = vk::ImageLayout::eTransferDstOptimal;
constexpr auto kSrc = vk::ImageLayout::eTransferSrcOptimal;

// Keeps the accesses reported by the runtime in call order. The image pointers are not owned, so
// they can be compared as long as the fixture holds the images.
class RecordingSceneTargets : public Vulkan::NativeAccessListener {
public:
    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) override {
        seen.push_back({&image, access});
    }
    struct Call {
        VideoCore::Image* image;
        vk::AccessFlags2 access;
    };
    std::vector<Call> seen;
};

// The callers' code addresses differ from build to build.
std::string WithoutCallers(std::string text) {
    // Cuts from the address to the end of the line, which works because the caller is the last
    // item on a trace line. A last line without a newline is cut to the end of the text.
    for (std::size_t at = text.find("caller 0x"); at != std::string::npos;
         at = text.find("caller 0x", at)) {
        const std::size_t end = text.find('\n', at);
        text.replace(at, end - at, "caller X");
        at += 8;
    }
    return text;
}

// Owns one instance, scheduler and runtime per test, with helpers that move known bytes in and out
// of images. Images are built on the instance, the runtime and the view table, so those must
// outlive them; TearDown and the order of the members see to that.
class ImageTransferTest : public testing::Test {
protected:
    // The mention of the trace switch ties the fixture to the variable's initialiser. Staging
    // memory is installed before the runtime is built.
    void SetUp() override {
        (void)kTraceSwitch;
        Vulkan::InstallStagingMemory(&VideoCore::BufferStagingMemory());
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance, true);
        runtime = std::make_unique<Runtime>(*instance, *scheduler);
    }
    void TearDown() override {
        // Recorded commands may still use the images, so the GPU has to finish before they go. The
        // images hold on to the runtime they were built with and therefore go before it; scheduler
        // and instance follow as members, in reverse order of declaration.
        scheduler->Finish();
        images.clear();
        runtime.reset();
    }

    // The reference stays valid when further images are made: the vector holds pointers, so its
    // growth moves those and not the images.
    VideoCore::Image& MakeImage(vk::Format format, u32 width, u32 height, u32 mips = 1,
                                u32 layers = 1, u64 address = 0,
                                AmdGpu::ImageType type = AmdGpu::ImageType::Color2D,
                                u32 depth = 1) {
        VideoCore::ImageInfo info;
        info.type = type;
        info.depth = depth;
        info.pitch = width;
        // These flags are derived from the formats listed here alone. A test that brings in
        // another depth or block format has to extend the lists, or its image is described as
        // plain colour.
        info.props.is_depth = format == vk::Format::eD16Unorm ||
                              format == vk::Format::eD32Sfloat ||
                              format == vk::Format::eD32SfloatS8Uint;
        info.props.has_stencil = format == vk::Format::eD32SfloatS8Uint;
        info.props.is_block = format == vk::Format::eBc1RgbaUnormBlock ||
                              format == vk::Format::eBc7UnormBlock;
        info.pixel_format = format;
        info.width = width;
        info.height = height;
        info.mips = mips;
        info.layers = layers;
        info.guest_address = address;
        // Allows 16 bytes a texel, the size of an RGBA32F texel, whatever the format. Widening the
        // first factor makes the whole product 64 bits wide; 8 x 8 with one layer gives 1024.
        info.guest_size = u64{width} * height * layers * 16;
        images.push_back(std::make_unique<VideoCore::Image>(*instance, *runtime, views, info));
        return *images.back();
    }

    // Makes a host-mapped buffer with a repeatable pattern; seed 0 means all zeros, as wanted for
    // a download target.
    std::unique_ptr<Buffer> MakeBuffer(u64 size, u8 seed) {
        auto buffer = std::make_unique<Buffer>(*instance, 0, size, MemoryType::HostCached);
        for (u64 i = 0; i < size; ++i) {
            // i * 7 alone repeats every 256 bytes, so a copy that is off by 256 would go
            // unnoticed. The i / 251 term breaks that: byte 0 is seed, byte 256 is seed + 1.
            buffer->MappedData()[i] = seed == 0 ? 0 : static_cast<u8>(i * 7 + seed + i / 251);
        }
        // Host-cached memory need not be coherent, so writes through the mapping are flushed
        // before the device reads them.
        buffer->Flush(0, size);
        return buffer;
    }

    // Fills every texel of the image with distinct bytes (per aspect);
    // returns them in the layout that Read gives back.
    std::vector<u8> Fill(VideoCore::Image& image, u32 texel_bytes, u8 seed,
                         vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
        const auto regions = Regions(image, texel_bytes, aspect);
        // The regions lie back to back, so the end of the last one is the size of the whole
        // buffer. This needs at least one mip.
        const u64 size = regions.back().bufferOffset + Span(image, regions.back(), texel_bytes);
        const auto buffer = MakeBuffer(size, seed);
        // Arbitrary bytes could form NaNs or depths outside [0, 1], which need not survive a copy
        // or a comparison. Float formats therefore get k / 997 with k from 0 to 996; with seed 1
        // the first texel is 1 / 997.
        if (image.info.pixel_format == vk::Format::eD32Sfloat ||
            (image.info.pixel_format == vk::Format::eD32SfloatS8Uint &&
             aspect == vk::ImageAspectFlagBits::eDepth) ||
            image.info.pixel_format == vk::Format::eR32Sfloat) {
            for (u64 i = 0; i + 4 <= size; i += 4) {
                const float value = static_cast<float>((i / 4 + seed) % 997) / 997.0f;
                std::memcpy(buffer->MappedData() + i, &value, 4);
            }
            buffer->Flush(0, size);
        }
        runtime->UploadImage(&image, buffer.get(), regions);
        // The buffer is local to this function, so the upload has to be over before it is
        // destroyed.
        scheduler->Finish();
        return {buffer->MappedData(), buffer->MappedData() + size};
    }
    // Counterpart of Fill with the same regions, so the two results can be compared byte for byte.
    // The target starts as zeros, so texels the download misses show up as differences.
    std::vector<u8> Read(VideoCore::Image& image, u32 texel_bytes,
                         vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor) {
        const auto regions = Regions(image, texel_bytes, aspect);
        const u64 size = regions.back().bufferOffset + Span(image, regions.back(), texel_bytes);
        const auto buffer = MakeBuffer(size, 0);
        runtime->DownloadImage(&image, buffer.get(), regions);
        scheduler->Finish();
        // Finish makes the GPU's writes complete; the invalidate then makes them visible through
        // the cached mapping. Reading before either could return the zeros written at creation.
        buffer->Invalidate(0, size);
        return {buffer->MappedData(), buffer->MappedData() + size};
    }
    // One tightly packed region per mip, all layers (or the whole depth).
    static std::vector<vk::BufferImageCopy> Regions(const VideoCore::Image& image, u32 texel_bytes,
                                                    vk::ImageAspectFlags aspect) {
        // Offsets add up the sizes of the earlier mips. For 16 x 16 RGBA8 with 6 layers, mip 0
        // takes 6144 bytes and mip 1 takes 1536, so mip 2 starts at 7680.
        std::vector<vk::BufferImageCopy> regions;
        u64 offset = 0;
        // A 3D image has one layer and a depth that halves with each mip, while the layer count of
        // an array is the same at every mip. Depth 8 gives 8, 4, 2 and 1 slices.
        const bool is_3d = image.info.type == AmdGpu::ImageType::Color3D;
        for (u32 m = 0; m < image.info.mips; ++m) {
            const vk::BufferImageCopy region{
                .bufferOffset = offset,
                .imageSubresource = {aspect, m, 0, is_3d ? 1 : image.info.layers},
                .imageExtent = {std::max(1u, image.info.width >> m),
                                std::max(1u, image.info.height >> m),
                                is_3d ? std::max(1u, image.info.depth >> m) : 1},
            };
            regions.push_back(region);
            offset += Span(image, region, texel_bytes);
        }
        return regions;
    }
    // Counts bytes without row padding and per texel, not per block, so Fill and Read do not fit
    // block-compressed formats; tests of those build their own regions.
    static u64 Span(const VideoCore::Image&, const vk::BufferImageCopy& region, u32 texel_bytes) {
        return u64{texel_bytes} * region.imageExtent.width * region.imageExtent.height *
               region.imageExtent.depth * region.imageSubresource.layerCount;
    }

    // Like MakeImage, for a multisampled 2D image. D32Sfloat is the one format it marks as depth.
    // The sample count asked for can be lowered by the device, so tests that need it check the
    // backing's Vulkan image.
    VideoCore::Image& MakeMsImage(vk::Format format, u32 width, u32 height, u32 samples) {
        VideoCore::ImageInfo info;
        info.type = AmdGpu::ImageType::Color2DMsaa;
        info.props.is_depth = format == vk::Format::eD32Sfloat;
        info.pixel_format = format;
        info.width = info.pitch = width;
        info.height = height;
        info.num_samples = samples;
        info.guest_size = u64{width} * height * samples * 16;
        images.push_back(std::make_unique<VideoCore::Image>(*instance, *runtime, views, info));
        return *images.back();
    }

    using Sample = VulkanTest::Sample;

    // Every sample of one layer of the image's current (multisampled)
    // backing, pixel by pixel, as the shader reads them.
    std::vector<Sample> ReadSamples(VideoCore::Image& image, u32 layer = 0) {
        return VulkanTest::ReadSamples(*instance, *scheduler, *runtime, image, layer);
    }
    // Writes every sample of a four-channel float multisampled image.
    void WriteSamples(VideoCore::Image& image, std::span<const Sample> samples) {
        VulkanTest::WriteSamples(*instance, *scheduler, *runtime, image, samples);
    }

    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Runtime> runtime;
    Common::SlotVector<VideoCore::ImageView> views;
    std::vector<std::unique_ptr<VideoCore::Image>> images;
};

// Transitions only queue: two images moved before one flush share one
// barrier command; a transition that changes nothing queues nothing, yet the
// hook and the scene targets still see it.
TEST_F(ImageTransferTest, TransitionsQueueAndShareOneBarrier) {
    int hook_calls = 0;
    // The hook is a plain function with an untyped argument, so the counter is passed by address
    // and cast back.
    runtime->pre_flush_hook = [](void* arg) { ++*static_cast<int*>(arg); };
    runtime->pre_flush_hook_arg = &hook_calls;
    RecordingSceneTargets targets;
    runtime->scene_targets = &targets;

    VideoCore::Image& a = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16);
    VideoCore::Image& b = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16);
    EXPECT_TRUE(runtime->Transit(&a, kDst, kCopy, vk::AccessFlagBits2::eTransferWrite));
    EXPECT_TRUE(runtime->Transit(&b, kDst, kCopy, vk::AccessFlagBits2::eTransferWrite));
    // Both transitions are still waiting in the queue: no barrier command exists until the flush,
    // which then writes one for the two.
    EXPECT_EQ(runtime->image_barriers.size(), 2u);
    EXPECT_EQ(runtime->BarrierCommandCount(), 0u);
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->BarrierCommandCount(), 1u);

    // Reads after reads in the same layout need no barrier.
    EXPECT_TRUE(runtime->Transit(&a, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead));
    runtime->FlushBarriers();
    EXPECT_FALSE(runtime->Transit(&a, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead));
    EXPECT_TRUE(runtime->image_barriers.empty());
    ASSERT_EQ(targets.seen.size(), 4u);
    // Entry 3 is the last transition, the one that needed no barrier, so the listener is told
    // before or regardless of that decision.
    EXPECT_EQ(targets.seen[3].image, &a);
    EXPECT_EQ(targets.seen[3].access, vk::AccessFlagBits2::eTransferRead);
    EXPECT_EQ(hook_calls, 6); // four transitions and two flushes
    // The listener and the counter are locals of this test, while the runtime lives on until
    // TearDown, so it must let go of both here.
    runtime->scene_targets = nullptr;
    runtime->pre_flush_hook = nullptr;
}

// The trace prints one line per transition of the chosen image, the earlier
// state being the backing's, up to 300 lines in the life of the process.
TEST_F(ImageTransferTest, TraceOfOneImageMatchesAndStopsAt300) {
    // Two mips, so that a transition of mip 1 alone can be traced as well. It must be the first
    // traced image of the process, since the 300 lines are counted across tests.
    VideoCore::Image& traced =
        MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 2, 1, kTracedAddress);
    VideoCore::Image& other = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 0x1000);
    testing::internal::CaptureStdout();
    runtime->Transit(&traced, kDst, kCopy, vk::AccessFlagBits2::eTransferWrite);
    // An image at another address, moved between two traced transitions: it must leave no line.
    runtime->Transit(&other, kDst, kCopy, vk::AccessFlagBits2::eTransferWrite);
    runtime->Transit(&traced, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead);
    runtime->Transit(&traced, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead);
    // Mip 1 was moved along with the whole image above, so this transition finds it in the wanted
    // state and prints barrier 0, as the one before it did.
    runtime->Transit(&traced, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead,
                     VideoCore::SubresourceRange{.base_level = 1, .levels = 1});
    runtime->FlushBarriers();
    std::string out = ::Test::CapturedStdout();
    out = WithoutCallers(out);
    EXPECT_EQ(out, "Trace image: transit Undefined/None/{ AllCommands } -> "
                   "TransferDstOptimal/{ TransferWrite }/{ Copy }, barrier 1, caller X\n"
                   "Trace image: transit TransferDstOptimal/{ TransferWrite }/{ Copy } -> "
                   "TransferSrcOptimal/{ TransferRead }/{ Copy }, barrier 1, caller X\n"
                   "Trace image: transit TransferSrcOptimal/{ TransferRead }/{ Copy } -> "
                   "TransferSrcOptimal/{ TransferRead }/{ Copy }, barrier 0, caller X\n"
                   "Trace image: transit TransferSrcOptimal/{ TransferRead }/{ Copy } -> "
                   "TransferSrcOptimal/{ TransferRead }/{ Copy }, barrier 0, caller X\n");

    testing::internal::CaptureStdout();
    // Starts with the source layout, which the image already has. That round still uses up a line,
    // because lines are counted per transition and not per barrier.
    for (int i = 0; i < 400; ++i) {
        runtime->Transit(&traced, i % 2 ? kDst : kSrc, kCopy,
                         i % 2 ? vk::AccessFlagBits2::eTransferWrite
                               : vk::AccessFlagBits2::eTransferRead);
        runtime->FlushBarriers();
    }
    out = ::Test::CapturedStdout();
    // Four lines were printed above, which leaves 300 - 4 = 296 for these 400 transitions.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 296);
}

TEST(BufferImageCopySize, BlocksRowLengthsLayersAndBothDepthAspects) {
    // Zero for the row length or the image height means tightly packed, as in Vulkan itself.
    const auto region = [](u32 w, u32 h, u32 layers, u32 row, u32 slice) {
        return vk::BufferImageCopy{.bufferRowLength = row,
                                   .bufferImageHeight = slice,
                                   .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0,
                                                        layers},
                                   .imageExtent = {w, h, 1}};
    };
    struct Case {
        vk::BufferImageCopy region;
        vk::Format format;
        u32 size;
    };
    // BC1 at 16 x 16 is 4 x 4 blocks of 8 bytes, 128 in all. With rows of 32 texels three full
    // rows take 3 x 64 bytes and the last one 32, which makes 224. For depth/stencil both aspects
    // are added up although the region names colour: 16 texels of 4 + 1 bytes give 80, of 2 + 1
    // bytes 48. An undefined format has size 0.
    const Case cases[] = {
        {region(16, 16, 1, 0, 0), vk::Format::eBc1RgbaUnormBlock, 128},
        {region(16, 16, 1, 32, 0), vk::Format::eBc1RgbaUnormBlock, 224},
        {region(64, 64, 2, 0, 0), vk::Format::eR8G8B8A8Unorm, 32768},
        // Rows of partial blocks still span whole blocks.
        {region(6, 6, 1, 0, 0), vk::Format::eBc7UnormBlock, 64},
        {region(6, 6, 2, 0, 0), vk::Format::eBc1RgbaUnormBlock, 64},
        {region(4, 4, 1, 0, 0), vk::Format::eD32SfloatS8Uint, 80},
        {region(4, 4, 1, 0, 0), vk::Format::eD16UnormS8Uint, 48},
        {region(4, 4, 1, 0, 0), vk::Format::eD24UnormS8Uint, 64},
        {region(4, 4, 1, 0, 0), vk::Format::eUndefined, 0},
        // The last row is not padded to the row length.
        {region(2, 3, 1, 10, 0), vk::Format::eR8Unorm, 22},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::BufferImageCopySize(c.region, c.format), c.size)
            << vk::to_string(c.format);
    }
}

// Upload then download compares bytes for colour with mips, layers and row
// lengths, block-compressed, and depth/stencil formats (one aspect a region).
TEST_F(ImageTransferTest, UploadDownloadRoundTrips) {
    // texel_bytes is the size of one block for compressed formats, and the size of this one aspect
    // for depth/stencil, where each aspect is copied by a region of its own.
    struct Aspect {
        vk::ImageAspectFlagBits aspect;
        u32 texel_bytes;
    };
    struct Case {
        vk::Format format;
        u32 width, height, mips, layers;
        u32 block;
        std::vector<Aspect> aspects;
        // Extra texels per buffer row; 0 leaves the rows tightly packed.
        u32 row_pad;
    };
    const vk::ImageAspectFlagBits kColor = vk::ImageAspectFlagBits::eColor;
    const Case cases[] = {
        {vk::Format::eR8G8B8A8Unorm, 32, 16, 3, 2, 1, {{kColor, 4}}, 0},
        {vk::Format::eR8G8B8A8Unorm, 20, 10, 1, 1, 1, {{kColor, 4}}, 12},
        {vk::Format::eBc1RgbaUnormBlock, 16, 16, 3, 1, 4, {{kColor, 8}}, 4},
        {vk::Format::eBc7UnormBlock, 32, 16, 2, 2, 4, {{kColor, 16}}, 0},
        {vk::Format::eD16Unorm, 16, 8, 1, 1, 1, {{vk::ImageAspectFlagBits::eDepth, 2}}, 0},
        {vk::Format::eD32Sfloat, 16, 8, 1, 2, 1, {{vk::ImageAspectFlagBits::eDepth, 4}}, 8},
        {vk::Format::eD32SfloatS8Uint, 16, 8, 1, 1, 1,
         {{vk::ImageAspectFlagBits::eDepth, 4}, {vk::ImageAspectFlagBits::eStencil, 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(vk::to_string(c.format));
        VideoCore::Image& image = MakeImage(c.format, c.width, c.height, c.mips, c.layers);
        std::vector<vk::BufferImageCopy> regions;
        std::vector<std::pair<u64, u64>> spans;
        u64 offset = 0;
        for (const Aspect& aspect : c.aspects) {
            for (u32 mip = 0; mip < c.mips; ++mip) {
                const u32 w = std::max(1u, c.width >> mip);
                const u32 h = std::max(1u, c.height >> mip);
                // Vulkan wants the row length of a compressed copy to be a multiple of the block
                // width, so the padded width is rounded up. BC1 at 16 wide with 4 extra gives 20
                // texels, or 5 blocks; its next mip gives 12.
                const u32 row = c.row_pad == 0 ? 0 : (w + c.row_pad + c.block - 1) / c.block * c.block;
                const vk::BufferImageCopy region{
                    .bufferOffset = offset,
                    .bufferRowLength = row,
                    .imageSubresource = {aspect.aspect, mip, 0, c.layers},
                    .imageExtent = {w, h, 1},
                };
                regions.push_back(region);
                const u32 size = Vulkan::BufferImageCopySize(region, c.format);
                // Only the texels the region addresses make the round trip.
                const u32 blocks_wide = (w + c.block - 1) / c.block;
                // Distance between rows in blocks. Without padding it comes from the width itself,
                // which is a whole number of blocks in the unpadded cases above.
                const u32 row_blocks = (row == 0 ? w : row) / c.block;
                const u32 blocks_high = (h + c.block - 1) / c.block;
                // Layers follow one another directly, so rows of blocks can be counted straight
                // through all of them. Each span covers the blocks in use; the padding after them
                // stays out, as the download leaves it zero while the upload holds the pattern
                // there.
                for (u32 slice = 0; slice < c.layers * blocks_high; ++slice) {
                    spans.emplace_back(offset + u64{slice} * row_blocks * aspect.texel_bytes,
                                       u64{blocks_wide} * aspect.texel_bytes);
                }
                // A region has to start at a multiple of its block size, and 16 is the largest
                // here. The padded BC1 mip 0 takes 3 x 40 + 32 = 152 bytes, so the next region
                // starts at 160.
                offset += (size + 15) / 16 * 16;
            }
        }
        const auto upload = MakeBuffer(offset, 3);
        // Depth values must stay in [0, 1] and stencil is bytes: the
        // depth aspect of D32 formats gets floats.
        if (c.format == vk::Format::eD32Sfloat || c.format == vk::Format::eD32SfloatS8Uint) {
            // D32Sfloat holds nothing but depth. For D32SfloatS8Uint the first region is depth and
            // the second stencil, so floats stop where the second begins and the stencil keeps its
            // byte pattern.
            const u64 end = c.format == vk::Format::eD32Sfloat ? offset : regions[1].bufferOffset;
            for (u64 i = 0; i + 4 <= end; i += 4) {
                const float value = static_cast<float>(i % 1000) / 1000.0f;
                std::memcpy(upload->MappedData() + i, &value, 4);
            }
            upload->Flush(0, offset);
        }
        const auto download = MakeBuffer(offset, 0);
        // Set beforehand to show that an upload clears the dirty flags but leaves this one alone.
        image.flags |= VideoCore::GpuModified;
        runtime->UploadImage(&image, upload.get(), regions);
        EXPECT_EQ(image.flags & VideoCore::kImageDirtyFlags, 0u);
        EXPECT_NE(image.flags & VideoCore::GpuModified, 0u);
        runtime->DownloadImage(&image, download.get(), regions);
        scheduler->Finish();
        download->Invalidate(0, offset);
        for (const auto& [start, length] : spans) {
            ASSERT_EQ(std::memcmp(upload->MappedData() + start, download->MappedData() + start,
                                  length),
                      0)
                << "at " << start;
        }
    }
}

// A download writes its buffer: an earlier read of the range makes it flush
// as much as an earlier write; a range nobody touched does not. (An upload
// always flushes: its transition follows the image's last write. That it
// waits for earlier writes of its buffer range, synchronisation validation
// checks.)
TEST_F(ImageTransferTest, BufferHazardsDecideTheFlush) {
    VideoCore::Image& image = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8);
    const auto buffer = MakeBuffer(16384, 1);
    const auto other = MakeBuffer(16384, 2);
    const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {8, 8, 1}};
    // Leaves the image as a transfer source that has already been read, with nothing queued. The
    // downloads below then need no image barrier, so whatever flush they make comes from the
    // buffer.
    runtime->CopyBuffer(other.get(), buffer.get(), std::array{vk::BufferCopy{0, 0, 256}});
    runtime->UploadImage(&image, buffer.get(), std::array{region});
    runtime->Transit(&image, kSrc, kCopy, vk::AccessFlagBits2::eTransferRead);
    runtime->FlushBarriers();

    struct Case {
        const char* name;
        u64 earlier_src, earlier_dst; // a copy other -> buffer or buffer -> other
        bool buffer_is_source;
        bool flushes;
    };
    const Case cases[] = {
        {"earlier write of the range", 0, 8192, false, true},
        {"earlier read of the range", 8192, 0, true, true},
        {"untouched range", 0, 12288, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the round without pending barriers. The round before has downloaded into the very
        // range this one is about to write.
        runtime->FlushBarriers();
        if (c.buffer_is_source) {
            runtime->CopyBuffer(buffer.get(), other.get(),
                                std::array{vk::BufferCopy{c.earlier_src, c.earlier_dst, 256}});
        } else {
            runtime->CopyBuffer(other.get(), buffer.get(),
                                std::array{vk::BufferCopy{c.earlier_src, c.earlier_dst, 256}});
        }
        // Taken after the earlier copy, so that a barrier which that copy needed itself is not
        // counted against the download.
        const u64 barriers = runtime->BarrierCommandCount();
        const vk::BufferImageCopy into{.bufferOffset = 8192,
                                       .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0,
                                                            0, 1},
                                       .imageExtent = {8, 8, 1}};
        // 8 x 8 texels of 4 bytes write bytes 8192 to 8447. The first case wrote them and the
        // second read them, so both conflict; the third wrote from 12288 on, which does not
        // overlap.
        runtime->DownloadImage(&image, buffer.get(), std::array{into});
        EXPECT_EQ(runtime->BarrierCommandCount(), barriers + (c.flushes ? 1 : 0));
    }
    scheduler->Finish();
}

// No regions record nothing; more than one chunk's worth become several
// complete commands, and every region arrives.
TEST_F(ImageTransferTest, EmptyAndLongRegionLists) {
    VideoCore::Image& image = MakeImage(vk::Format::eR8Uint, 64, 64);
    // The sequence moves when commands are recorded, so an equal value afterwards shows that both
    // empty calls returned without recording.
    const u64 sequence = scheduler->RecordSequence();
    runtime->UploadImage(&image, MakeBuffer(16, 1).get(), {});
    runtime->DownloadImage(&image, MakeBuffer(16, 1).get(), {});
    EXPECT_EQ(scheduler->RecordSequence(), sequence);

    const u32 count = static_cast<u32>(Runtime::kMaxBufferImageRegionsPerCommand) + 5;
    // Pins the chunk size, so that a change to it is noticed here. 2327 regions make one full
    // command and a second one with 5.
    ASSERT_EQ(Runtime::kMaxBufferImageRegionsPerCommand, 2322u);
    std::vector<vk::BufferImageCopy> regions;
    for (u32 i = 0; i < count; ++i) {
        // Region i moves byte i to texel (i mod 64, i / 64), one byte per texel. The last, 2326,
        // is at x 22 and y 36, well inside the image, and a dropped or misplaced region shows up
        // as a wrong byte.
        regions.push_back({.bufferOffset = i,
                           .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                           .imageOffset = {static_cast<s32>(i % 64), static_cast<s32>(i / 64), 0},
                           .imageExtent = {1, 1, 1}});
    }
    const auto upload = MakeBuffer(count, 9);
    const auto download = MakeBuffer(count, 0);
    runtime->UploadImage(&image, upload.get(), regions);
    runtime->DownloadImage(&image, download.get(), regions);
    scheduler->Finish();
    download->Invalidate(0, count);
    EXPECT_EQ(std::memcmp(upload->MappedData(), download->MappedData(), count), 0);
}

// A profiler that keeps what the marks hand it.
class RecordingProfiler : public Vulkan::TimestampProfiler {
public:
    explicit RecordingProfiler(const Vulkan::Scheduler* scheduler_) : scheduler{scheduler_} {}
    const Vulkan::Scheduler* ProfiledScheduler() const override {
        return scheduler;
    }
    // Lets the runtime ask before it builds a label, so the text for a key is made once.
    bool HasLabel(u64 key) const override {
        return labels.contains(key);
    }
    // Counts every call, since emplace ignores a key that is already there and the map alone would
    // hide a repeated label.
    void AddLabel(u64 key, const char* text) override {
        ++added;
        labels.emplace(key, text);
    }
    // Zero stands for no mark yet. The runtime takes the last key as the one to resume after its
    // own work, and with zero it writes no resume mark.
    u64 LastWrittenKey() const override {
        return written.empty() ? 0 : written.back();
    }
    void WriteTimestamp(u64 key) override {
        written.push_back(key);
    }
    const Vulkan::Scheduler* scheduler;
    std::map<u64, std::string> labels;
    std::vector<u64> written;
    int added = 0;
};

TEST_F(ImageTransferTest, MarksLabelOncePerKeyAndResume) {
    VideoCore::Image& image = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 8);
    const auto buffer = MakeBuffer(1024, 1);
    const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {16, 8, 1}};
    {
        // Not this scheduler's profiler: nothing is written.
        Vulkan::Scheduler other{*instance, false};
        // This profiler belongs to another scheduler, whose command stream the upload is not part
        // of, so neither a mark nor a label may reach it.
        RecordingProfiler foreign{&other};
        Vulkan::InstallTimestampProfiler(&foreign);
        runtime->UploadImage(&image, buffer.get(), std::array{region});
        // Uninstalled before the profiler goes out of scope, because the installed pointer does
        // not own it.
        Vulkan::InstallTimestampProfiler(nullptr);
        EXPECT_TRUE(foreign.written.empty());
        EXPECT_TRUE(foreign.labels.empty());
    }
    RecordingProfiler profiler{scheduler.get()};
    Vulkan::InstallTimestampProfiler(&profiler);
    runtime->UploadImage(&image, buffer.get(), std::array{region});
    // Nothing was current before: no resume.
    ASSERT_EQ(profiler.written.size(), 1u);
    // Stands for a mark that a caller had made before the transfer, which each transfer has to
    // restore once it is done.
    profiler.written.push_back(42);
    runtime->UploadImage(&image, buffer.get(), std::array{region});
    runtime->DownloadImage(&image, buffer.get(), std::array{region});
    Vulkan::InstallTimestampProfiler(nullptr);
    const u64 upload_key = profiler.written[0];
    // The first upload wrote its key alone and 42 was added by hand. The second upload and the
    // download then each write their own key followed by 42. The download's key is not known
    // beforehand, so it is taken from place 4.
    EXPECT_EQ(profiler.written,
              (std::vector<u64>{upload_key, 42, upload_key, 42, profiler.written[4], 42}));
    // Two uploads share a key and a label, and the download adds the second.
    EXPECT_EQ(profiler.added, 2);
    EXPECT_EQ(profiler.labels[upload_key], "image upload R8G8B8A8Unorm 16x8");
    EXPECT_EQ(profiler.labels[profiler.written[4]], "image download R8G8B8A8Unorm 16x8");
    scheduler->Finish();
}

// Searches on from the next character, so overlapping matches would count too; the messages looked
// for here cannot overlap themselves.
u64 Occurrences(const std::string& text, const std::string& what) {
    u64 count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// 6 layers and 3 mips into 4 layers and 5 mips: mips 0 to 2, layers 0 to 3
// arrive, the rest of the destination keeps its contents; the layer counts
// are coerced with one warning a mip.
TEST_F(ImageTransferTest, CopyImageOfCommonMipsAndLayers) {
    VideoCore::Image& src = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16, 3, 6, 0, 
                                      AmdGpu::ImageType::Color2DArray);
    VideoCore::Image& dst = MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16, 5, 4, 0,
                                      AmdGpu::ImageType::Color2DArray);
    const std::vector<u8> from = Fill(src, 4, 1);
    // Starts as the destination's own contents and is then patched with what should arrive, so the
    // comparison also covers mips 3 and 4, which must stay as they were.
    std::vector<u8> expected = Fill(dst, 4, 2);
    src.flags = VideoCore::GpuModified;
    testing::internal::CaptureStderr();
    runtime->CopyImage(&src, &dst);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(log, "Coercing copy source layers 6 and destination layers 4 to "
                               "minimum."),
              3u)
        << log;
    EXPECT_EQ(dst.flags, VideoCore::GpuModified);
    const auto src_regions = Regions(src, 4, vk::ImageAspectFlagBits::eColor);
    const auto dst_regions = Regions(dst, 4, vk::ImageAspectFlagBits::eColor);
    for (u32 m = 0; m < 3; ++m) {
        // Layers lie one after another within a mip, so the first four are a prefix of the region.
        // At mip 0 a layer is 16 x 16 x 4 = 1024 bytes and 4096 of the source's 6144 are taken.
        const u64 layer_bytes = Span(src, src_regions[m], 4) / 6;
        std::memcpy(expected.data() + dst_regions[m].bufferOffset,
                    from.data() + src_regions[m].bufferOffset, layer_bytes * 4);
    }
    EXPECT_EQ(Read(dst, 4), expected);
}

// 2D arrays and 3D images both ways, by contents and warnings.
TEST_F(ImageTransferTest, CopyImageBetweenArraysAnd3D) {
    using AmdGpu::ImageType;
    VideoCore::Image& array8 = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 8, 0,
                                         ImageType::Color2DArray);
    VideoCore::Image& volume8 =
        MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 0, ImageType::Color3D, 8);
    const std::vector<u8> slices = Fill(array8, 4, 3);
    testing::internal::CaptureStderr();
    runtime->CopyImage(&array8, &volume8);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Coercing"), std::string::npos);
    // Layer z becomes depth slice z, and both are stored one after another in the buffer, so the
    // bytes match without any reordering.
    EXPECT_EQ(Read(volume8, 4), slices);

    VideoCore::Image& volume4 =
        MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 1, 0, ImageType::Color3D, 4);
    testing::internal::CaptureStderr();
    runtime->CopyImage(&array8, &volume4);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(log, "Coercing copy 2D source layers 8 to 3D destination depth 4"), 1u)
        << log;
    // Depth 4 holds the first four of the eight layers, which is the first half of the bytes.
    EXPECT_EQ(Read(volume4, 4), std::vector<u8>(slices.begin(), slices.begin() + slices.size() / 2));

    // 3D of depth 8 and 4 mips into 8 layers and 4 mips: at mip 2 the depth
    // is 2, at mip 3 it is 1.
    VideoCore::Image& volume =
        MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16, 4, 1, 0, ImageType::Color3D, 8);
    VideoCore::Image& array =
        MakeImage(vk::Format::eR8G8B8A8Unorm, 16, 16, 4, 8, 0, ImageType::Color2DArray);
    const std::vector<u8> volume_bytes = Fill(volume, 4, 4);
    std::vector<u8> expected = Fill(array, 4, 5);
    testing::internal::CaptureStderr();
    runtime->CopyImage(&volume, &array);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Occurrences(log, "Coercing copy 2D destination layers 8 to 3D source depth 2"), 1u)
        << log;
    EXPECT_EQ(Occurrences(log, "Coercing copy 2D destination layers 8 to 3D source depth 1"), 1u);
    const auto vr = Regions(volume, 4, vk::ImageAspectFlagBits::eColor);
    const auto ar = Regions(array, 4, vk::ImageAspectFlagBits::eColor);
    // The volume's depth halves with each mip, so 8, 4, 2 and 1 layers are overwritten at mips 0
    // to 3. The array's remaining layers keep the contents of the second Fill.
    for (u32 m = 0; m < 4; ++m) {
        std::memcpy(expected.data() + ar[m].bufferOffset, volume_bytes.data() + vr[m].bufferOffset,
                    Span(volume, vr[m], 4));
    }
    EXPECT_EQ(Read(array, 4), expected);
}

// Formats whose texel blocks differ in size are not copied (the copy would
// be invalid); a depth/stencil image copies its depth aspect only.
TEST_F(ImageTransferTest, CopyImageRefusesSizeIncompatibleFormatsAndCopiesDepthOnly) {
    VideoCore::Image& rgba8 = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8);
    VideoCore::Image& rg32 = MakeImage(vk::Format::eR32G32Sfloat, 8, 8);
    // Read back at the end: a refused copy has to leave the destination as it was. The texels are
    // 8 bytes here against 4 in the source.
    const std::vector<u8> before = Fill(rg32, 8, 6);
    Fill(rgba8, 4, 7);
    testing::internal::CaptureStderr();
    runtime->CopyImage(&rgba8, &rg32);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("different texel sizes"),
              std::string::npos);
    EXPECT_EQ(Read(rg32, 8), before);

    VideoCore::Image& ds_src = MakeImage(vk::Format::eD32SfloatS8Uint, 8, 8);
    VideoCore::Image& ds_dst = MakeImage(vk::Format::eD32SfloatS8Uint, 8, 8);
    // (lavapipe moves whole depth/stencil texels, so only the depth aspect's
    // arrival is checked here.)
    const std::vector<u8> depth = Fill(ds_src, 4, 8, vk::ImageAspectFlagBits::eDepth);
    // Gives the destination other depths first, so that equal values afterwards prove that the
    // copy took place.
    Fill(ds_dst, 4, 9, vk::ImageAspectFlagBits::eDepth);
    runtime->CopyImage(&ds_src, &ds_dst);
    EXPECT_EQ(Read(ds_dst, 4, vk::ImageAspectFlagBits::eDepth), depth);
}

// Depth into colour and back through a buffer (no single image copy for
// that pair here), and a source larger than the old fixed 128 MiB staging.
TEST_F(ImageTransferTest, ColorAndDepthThroughTheBuffer) {
    // With maintenance8 a depth and a colour image can be copied directly, and the path through
    // the buffer would not be the one tested.
    ASSERT_FALSE(instance->IsMaintenance8Supported());
    // Both formats hold a 32-bit float per texel, so the raw bytes can be compared across them.
    // Two layers check that the buffer copy covers the whole array.
    VideoCore::Image& depth = MakeImage(vk::Format::eD32Sfloat, 32, 16, 1, 2);
    VideoCore::Image& color = MakeImage(vk::Format::eR32Sfloat, 32, 16, 1, 2);
    const std::vector<u8> values = Fill(depth, 4, 1, vk::ImageAspectFlagBits::eDepth);
    EXPECT_TRUE(runtime->CopyColorAndDepth(&depth, &color));
    EXPECT_EQ(Read(color, 4), values);
    const std::vector<u8> others = Fill(color, 4, 2);
    EXPECT_TRUE(runtime->CopyColorAndDepth(&color, &depth));
    EXPECT_EQ(Read(depth, 4, vk::ImageAspectFlagBits::eDepth), others);

    // 8192 x 4160 x 4 bytes: 130 MiB.
    VideoCore::Image& big_depth = MakeImage(vk::Format::eD32Sfloat, 8192, 4160);
    VideoCore::Image& big_color = MakeImage(vk::Format::eR32Sfloat, 8192, 4160);
    // Goes through the same Fill as the small images, so it also needs an upload buffer of this
    // size; the assertion below makes sure the image really exceeds 128 MiB.
    const std::vector<u8> big = Fill(big_depth, 4, 3, vk::ImageAspectFlagBits::eDepth);
    ASSERT_GT(big.size(), 128ull << 20);
    EXPECT_TRUE(runtime->CopyColorAndDepth(&big_depth, &big_color));
    EXPECT_TRUE(Read(big_color, 4) == big);
}

// A multisampled source cannot be copied here: warned, reported, and the
// destination keeps its contents.
TEST_F(ImageTransferTest, UnsupportedSampleCountsReportNoCopy) {
    // Built by hand because MakeImage makes images of one sample. This one is colour with 4
    // samples going into depth with one, the reverse of the case the blit helper draws.
    VideoCore::ImageInfo info;
    info.pixel_format = vk::Format::eR32Sfloat;
    info.width = info.height = info.pitch = 8;
    info.num_samples = 4;
    info.guest_size = 256;
    images.push_back(std::make_unique<VideoCore::Image>(*instance, *runtime, views, info));
    VideoCore::Image& ms = *images.back();
    VideoCore::Image& depth = MakeImage(vk::Format::eD32Sfloat, 8, 8);
    const std::vector<u8> before = Fill(depth, 4, 1, vk::ImageAspectFlagBits::eDepth);
    testing::internal::CaptureStderr();
    // The return value tells the caller that nothing was copied; the depths read at the end
    // confirm it.
    EXPECT_FALSE(runtime->CopyColorAndDepth(&ms, &depth));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unimplemented depth overlap copy"),
              std::string::npos);
    EXPECT_EQ(Read(depth, 4, vk::ImageAspectFlagBits::eDepth), before);
}

// A single-level image into one mip of a larger one, block-compressed
// images below one block wide included.
TEST_F(ImageTransferTest, CopyMipComparesInWholeBlocks) {
    struct Case {
        u32 src_size, dst_size, mip;
    };
    // The source is as large as the chosen mip: 256 >> 2 = 64, 8 >> 2 = 2 and 16 >> 4 = 1. The
    // last two are smaller than a block, and the copy still has to move one whole block.
    for (const Case c : {Case{64, 256, 2}, Case{2, 8, 2}, Case{1, 16, 4}}) {
        SCOPED_TRACE(c.src_size);
        VideoCore::Image& src = MakeImage(vk::Format::eBc1RgbaUnormBlock, c.src_size, c.src_size);
        VideoCore::Image& dst =
            MakeImage(vk::Format::eBc1RgbaUnormBlock, c.dst_size, c.dst_size, c.mip + 1);
        // MakeImage leaves the per-mip layout unset, so the pitch of each mip is filled in here,
        // in texels and at least 1.
        for (u32 m = 0; m <= c.mip; ++m) {
            dst.info.mips_layout[m].pitch = std::max(1u, c.dst_size >> m);
        }
        const vk::BufferImageCopy region{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {c.src_size, c.src_size, 1}};
        // 64 x 64 texels are 16 x 16 blocks, 2048 bytes; sizes 2 and 1 are a single block of 8
        // bytes.
        const u32 bytes = Vulkan::BufferImageCopySize(region, vk::Format::eBc1RgbaUnormBlock);
        const auto upload = MakeBuffer(bytes, 5);
        const auto download = MakeBuffer(bytes, 0);
        runtime->UploadImage(&src, upload.get(), std::array{region});
        runtime->CopyMip(&src, &dst, c.mip, 0);
        // The same extent read from the target mip, so the bytes can be compared directly with the
        // upload.
        vk::BufferImageCopy back = region;
        back.imageSubresource.mipLevel = c.mip;
        runtime->DownloadImage(&dst, download.get(), std::array{back});
        scheduler->Finish();
        download->Invalidate(0, bytes);
        EXPECT_EQ(std::memcmp(upload->MappedData(), download->MappedData(), bytes), 0);
    }
}

// The bytes of an RGBA8 texel as a shader reads them.
bool SameTexel(const std::array<float, 4>& sample, const u8* texel) {
    for (u32 c = 0; c < 4; ++c) {
        // Undoes the unorm conversion, in which byte b reads as b / 255. Rounding absorbs the
        // float error, so the comparison of the bytes can be exact.
        if (std::lround(sample[c] * 255.0f) != texel[c]) {
            return false;
        }
    }
    return true;
}

// Asking for 8 samples where the device offers 4: the backing says 8, its
// Vulkan image has 4 (which the carried contents are drawn with), and the
// same backing is found again later.
TEST_F(ImageTransferTest, SampleCountBackingsAreMadeOnceAndLowered) {
    VideoCore::Image& image = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8);
    // Narrowed by hand, so that the request for 8 samples has to be lowered whatever the device
    // can do.
    image.supported_samples = vk::SampleCountFlagBits::e1 | vk::SampleCountFlagBits::e4;
    const std::vector<u8> texels = Fill(image, 4, 1);
    VideoCore::Image::BackingImage* const own = image.backing;
    runtime->SetBackingSamples(&image, 8, true);
    VideoCore::Image::BackingImage* const eight = image.backing;
    ASSERT_NE(eight, own);
    // The backing keeps the count that was asked for, since later requests are matched against it.
    // With the lowered count instead, asking for 8 again would find no match.
    EXPECT_EQ(eight->num_samples, 8u);
    EXPECT_EQ(eight->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    const std::vector<Sample> samples = ReadSamples(image);
    ASSERT_EQ(samples.size(), 8u * 8 * 4);
    // Four samples a pixel and four bytes a texel: sample 9 belongs to pixel 2, whose bytes start
    // at 9 / 4 * 4 = 8. All samples of a pixel hold the same texel, as the source had just one.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_TRUE(SameTexel(samples[i], &texels[i / 4 * 4])) << i;
    }
    // Without carrying, switching just changes the current backing; the pointers compared here
    // show that neither switch makes a new one.
    runtime->SetBackingSamples(&image, 1, false);
    EXPECT_EQ(image.backing, own);
    runtime->SetBackingSamples(&image, 8, false);
    EXPECT_EQ(image.backing, eight);
    EXPECT_EQ(image.backings.size(), 2u);
    // An upload goes to the image's own backing, without carrying contents.
    Fill(image, 4, 1);
    // Transfers work on the backing with the description's sample count, so the upload has
    // switched back from the 8-sample one.
    EXPECT_EQ(image.backing, own);
}

// A cleared mip and layer range leaves the other subresources intact.
TEST_F(ImageTransferTest, ClearOfARangeLeavesTheRest) {
    VideoCore::Image& image =
        MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 3, 3, 0, AmdGpu::ImageType::Color2DArray);
    std::vector<u8> expected = Fill(image, 4, 1);
    // Assigned rather than added, so that the check after the clear sees the exact result: the
    // dirty flag gone and GpuModified set.
    image.flags = VideoCore::CpuDirty;
    vk::ClearValue value{};
    value.color.uint32 = std::array<u32, 4>{0, 0, 0, 0};
    // The colour is a union, so the floats written last replace the zeros above. 1.0 is stored as
    // byte 255.
    value.color.float32 = std::array<float, 4>{1.0f, 0.0f, 1.0f, 0.0f};
    runtime->ClearImage(&image, {.base_level = 1, .base_layer = 1, .levels = 1, .layers = 2},
                        value);
    EXPECT_EQ(image.flags, VideoCore::GpuModified);
    const auto regions = Regions(image, 4, vk::ImageAspectFlagBits::eColor);
    // Mip 1 of an 8 x 8 image is 4 x 4 texels of 4 bytes, 64 bytes a layer.
    const u64 layer_bytes = 4 * 4 * 4;
    // Layers 1 and 2 are bytes 64 to 191 of the mip's region. Layer 0 before them and the other
    // two mips keep the pattern.
    for (u64 i = layer_bytes; i < 3 * layer_bytes; i += 4) {
        const u8 cleared[4] = {255, 0, 255, 0};
        std::memcpy(expected.data() + regions[1].bufferOffset + i, cleared, 4);
    }
    EXPECT_EQ(Read(image, 4), expected);
}

// A clear value is what the image's memory holds afterwards, whatever the
// encoding: every byte value, one per layer, lands as it is in unorm and sRGB
// images alike. Alpha, which sRGB keeps linear, runs the other way.
TEST_F(ImageTransferTest, ClearStoresTheGivenBytesInEveryEncoding) {
    constexpr u32 kBytes = 256;
    for (const vk::Format format : {vk::Format::eR8G8B8A8Unorm, vk::Format::eR8G8B8A8Srgb,
                                    vk::Format::eB8G8R8A8Srgb}) {
        SCOPED_TRACE(vk::to_string(format));
        // One texel per layer, so a single image takes all 256 byte values. 256 layers is also
        // what every Vulkan device has to allow at least.
        VideoCore::Image& image =
            MakeImage(format, 1, 1, 1, kBytes, 0, AmdGpu::ImageType::Color2DArray);
        for (u32 byte = 0; byte < kBytes; ++byte) {
            // Vulkan encodes a clear colour when it writes an sRGB image: 128 / 255 passed on as
            // it is would be stored as 188. The runtime has to undo that in advance for the byte
            // to arrive as 128.
            const float stored = static_cast<float>(byte) / 255.0f;
            vk::ClearValue value{};
            // Red, green and blue are equal, so the swapped order of the BGRA format makes no
            // difference to the expected bytes; alpha comes last in both orders.
            value.color.float32 =
                std::array<float, 4>{stored, stored, stored, static_cast<float>(255 - byte) / 255.0f};
            runtime->ClearImage(&image, {.base_layer = byte, .layers = 1}, value);
        }
        const std::vector<u8> texels = Read(image, 4);
        ASSERT_EQ(texels.size(), kBytes * 4);
        for (u32 byte = 0; byte < kBytes; ++byte) {
            const std::vector<u8> expected{static_cast<u8>(byte), static_cast<u8>(byte),
                                           static_cast<u8>(byte), static_cast<u8>(255 - byte)};
            EXPECT_EQ(std::vector<u8>(texels.begin() + byte * 4, texels.begin() + byte * 4 + 4),
                      expected)
                << "byte " << byte;
        }
    }
}

// A resolve from a base layer takes only the layers above it. (The source's
// backing holds one sample, so the resolve is a copy.)
TEST_F(ImageTransferTest, ResolveFromABaseLayerStaysInsideTheImage) {
    // Described as an ordinary array of four layers with no sample count given, so its Vulkan
    // image has one sample.
    VideoCore::ImageInfo info;
    info.type = AmdGpu::ImageType::Color2DArray;
    info.pixel_format = vk::Format::eR8G8B8A8Unorm;
    info.width = info.height = info.pitch = 8;
    info.layers = 4;
    info.guest_size = 8 * 8 * 4 * 4;
    images.push_back(std::make_unique<VideoCore::Image>(*instance, *runtime, views, info));
    VideoCore::Image& ms = *images.back();
    for (u32 layer = 0; layer < 4; ++layer) {
        vk::ClearValue value{};
        // Red tells the layers apart: 0, 0.25, 0.5 and 0.75.
        value.color.float32 = std::array<float, 4>{layer / 4.0f, 1.0f, 0.0f, 1.0f};
        runtime->ClearImage(&ms, {.base_layer = layer, .layers = 1}, value);
    }
    VideoCore::Image& single =
        MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8, 1, 4, 0, AmdGpu::ImageType::Color2DArray);
    std::vector<u8> expected = Fill(single, 4, 3);
    // Layers 2 and 3 are all that lie above the base, so they go to layers 0 and 1. Counting all
    // four layers from base 2 would run past the end of the source.
    runtime->ResolveImage(&ms, &single, {.base_layer = 2}, {.base_layer = 0});
    const u64 layer_bytes = 8 * 8 * 4;
    // Source layer 2 has red 0.5, which is 127.5 and expected as 128; layer 3 has 0.75, or 191.25,
    // expected as 191. Destination layers 2 and 3 keep their pattern.
    for (u32 layer = 0; layer < 2; ++layer) {
        for (u64 i = 0; i < layer_bytes; i += 4) {
            const u8 texel[4] = {static_cast<u8>(layer == 0 ? 128 : 191), 255, 0, 255};
            std::memcpy(expected.data() + layer * layer_bytes + i, texel, 4);
        }
    }
    const std::vector<u8> seen = Read(single, 4);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Unorm conversion may round either way.
        ASSERT_LE(std::abs(int{seen[i]} - int{expected[i]}), 1) << i;
    }
    EXPECT_NE(single.flags & VideoCore::GpuModified, 0u);
}

// A single-sample RGBA32F image into a 4-sample depth image: sample i of
// each pixel takes channel i of the texel; a second copy reuses the pipeline.
TEST_F(ImageTransferTest, ColorChannelsBecomeTheSamplesOfMultisampledDepth) {
    constexpr u32 kSize = 8;
    VideoCore::Image& color = MakeImage(vk::Format::eR32G32B32A32Sfloat, kSize, kSize);
    VideoCore::Image& depth = MakeMsImage(vk::Format::eD32Sfloat, kSize, kSize, 4);
    // The mapping below needs four real samples, one for each colour channel, so a lowered count
    // would make the test meaningless.
    ASSERT_EQ(depth.backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    std::vector<Sample> texels(kSize * kSize);
    for (u32 i = 0; i < texels.size(); ++i) {
        for (u32 c = 0; c < 4; ++c) {
            // The values run from 0 to 255 / 256, inside the depth range and different for each
            // sample. Division by a power of two is exact in a float, which allows the exact
            // comparison below.
            texels[i][c] = static_cast<float>(i * 4 + c) / 256.0f;
        }
    }
    const auto buffer = MakeBuffer(texels.size() * sizeof(Sample), 0);
    std::memcpy(buffer->MappedData(), texels.data(), texels.size() * sizeof(Sample));
    buffer->Flush(0, texels.size() * sizeof(Sample));
    const vk::BufferImageCopy region{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                     .imageExtent = {kSize, kSize, 1}};
    runtime->UploadImage(&color, buffer.get(), std::array{region});

    EXPECT_TRUE(runtime->CopyColorAndDepth(&color, &depth));
    const std::vector<Sample> samples = ReadSamples(depth);
    ASSERT_EQ(samples.size(), texels.size() * 4);
    for (u32 i = 0; i < samples.size(); ++i) {
        // Sample 6 is sample 2 of pixel 1 and must hold channel 2 of texel 1, which is 6 / 256.
        // Depth arrives in the first component of the sample read.
        ASSERT_EQ(samples[i][0], texels[i / 4][i % 4]) << i;
    }
    // Taken after the first copy has made its pipeline; an equal count after the second shows that
    // it was found again.
    const std::size_t pipelines = runtime->Blits().PipelineCount();
    EXPECT_TRUE(runtime->CopyColorAndDepth(&color, &depth));
    EXPECT_EQ(runtime->Blits().PipelineCount(), pipelines);
}

// 1 to 4 samples and back on an image of two mips and two layers: every
// layer's pixels reach every sample and come back; mip 1, which a
// multisampled image lacks, keeps its contents. A view that must match the
// description's one sample switches back, carrying the contents.
TEST_F(ImageTransferTest, CarryingSamplesKeepsEveryLayerAndMip) {
    constexpr u32 kSize = 8;
    VideoCore::Image& image =
        MakeImage(vk::Format::eR8G8B8A8Unorm, kSize, kSize, 2, 2, 0, AmdGpu::ImageType::Color2DArray);
    // The image needs native support for 4 samples; otherwise the request would be lowered and
    // nothing would be spread over samples.
    ASSERT_TRUE(image.supported_samples & vk::SampleCountFlagBits::e4);
    const std::vector<u8> original = Fill(image, 4, 1);
    VideoCore::Image::BackingImage* const own = image.backing;

    runtime->SetBackingSamples(&image, 4, true);
    ASSERT_EQ(image.backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    constexpr u32 kLayerBytes = kSize * kSize * 4;
    for (u32 layer = 0; layer < 2; ++layer) {
        const std::vector<Sample> samples = ReadSamples(image, layer);
        ASSERT_EQ(samples.size(), kSize * kSize * 4);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // Offset of the layer plus that of the pixel: in layer 1, sample 5 is pixel 1, at byte
            // 256 + 4.
            ASSERT_TRUE(SameTexel(samples[i], &original[layer * kLayerBytes + i / 4 * 4]))
                << layer << " " << i;
        }
    }

    // Mip 0 of the own backing is overwritten; the samples bring it back.
    runtime->SetBackingSamples(&image, 1, false);
    ASSERT_EQ(image.backing, own);
    // Wipes mip 0 in both layers of the single-sample backing while the samples still hold the
    // original. Contents that come back later can therefore only stem from the samples.
    runtime->ClearImage(&image, {.levels = 1, .layers = 2}, vk::ClearValue{});
    // Selects the samples without carrying, so the wiped mip does not overwrite them.
    runtime->SetBackingSamples(&image, 4, false);
    // The second argument asks for a view whose backing matches the description's sample count.
    // That makes the image switch back and draw the samples into its own backing.
    image.FindView(VideoCore::ImageViewInfo{}, true);
    EXPECT_EQ(image.backing, own);
    EXPECT_EQ(Read(image, 4), original);

    // One pipeline each way, kept.
    EXPECT_EQ(runtime->Blits().PipelineCount(), 2u);
    // Another trip there and back with contents: it must use the same two pipelines and the same
    // two backings and still return the original bytes.
    runtime->SetBackingSamples(&image, 4, true);
    runtime->SetBackingSamples(&image, 1, true);
    EXPECT_EQ(runtime->Blits().PipelineCount(), 2u);
    EXPECT_EQ(image.backings.size(), 2u);
    EXPECT_EQ(Read(image, 4), original);
}

// Resolving four distinct samples gives their average.
TEST_F(ImageTransferTest, ResolveAveragesTheSamples) {
    constexpr u32 kSize = 4;
    VideoCore::Image& ms = MakeMsImage(vk::Format::eR32G32B32A32Sfloat, kSize, kSize, 4);
    ASSERT_EQ(ms.backing->image.image_ci.samples, vk::SampleCountFlagBits::e4);
    std::vector<Sample> samples(kSize * kSize * 4);
    for (u32 i = 0; i < samples.size(); ++i) {
        const float s = static_cast<float>(i % 4);
        const float pixel = static_cast<float>(i / 4);
        // Channels 0 and 1 differ from sample to sample in such a way that the mean equals none of
        // them: 0, 2, 8, 18 average to 7. A resolve that picked one sample would fail. Channel 2
        // names the pixel, and channel 3 mixes both.
        samples[i] = {s, 2.0f * s * s, pixel, pixel * s};
    }
    WriteSamples(ms, samples);
    VideoCore::Image& single = MakeImage(vk::Format::eR32G32B32A32Sfloat, kSize, kSize);
    runtime->ResolveImage(&ms, &single, {}, {});
    const std::vector<u8> bytes = Read(single, 16);
    ASSERT_EQ(bytes.size(), kSize * kSize * sizeof(Sample));
    for (u32 pixel = 0; pixel < kSize * kSize; ++pixel) {
        Sample seen;
        std::memcpy(seen.data(), bytes.data() + pixel * sizeof(Sample), sizeof(Sample));
        const float p = static_cast<float>(pixel);
        // Samples 0..3: the mean of s is 1.5, of 2 s^2 is 7.
        const Sample average{1.5f, 7.0f, p, 1.5f * p};
        // Compared with a tolerance of a few units in the last place, since the order of additions
        // in the average is up to the implementation.
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_FLOAT_EQ(seen[c], average[c]) << pixel << " " << c;
        }
    }
}

// A backing asked for 2 samples on a device that offers only 1 and 4 holds
// one sample: resolving it is a copy.
TEST_F(ImageTransferTest, ResolveGoesByTheSamplesTheVulkanImageHas) {
    VideoCore::Image& src = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8);
    // With 1 and 4 on offer a request for 2 goes down to 1 and not up to 4.
    src.supported_samples = vk::SampleCountFlagBits::e1 | vk::SampleCountFlagBits::e4;
    const std::vector<u8> texels = Fill(src, 4, 4);
    runtime->SetBackingSamples(&src, 2, true);
    ASSERT_EQ(src.backing->image.image_ci.samples, vk::SampleCountFlagBits::e1);
    VideoCore::Image& dst = MakeImage(vk::Format::eR8G8B8A8Unorm, 8, 8);
    // A Vulkan resolve needs a multisampled source. The backing still says 2 samples, so the
    // choice between resolve and copy has to look at the Vulkan image instead.
    runtime->ResolveImage(&src, &dst, {}, {});
    EXPECT_EQ(Read(dst, 4), texels);
}

// Samples the helper has no data for are refused with a warning; nothing is
// recorded and no pipeline made.
TEST_F(ImageTransferTest, BlitHelperRefusesSamplesWithoutSource) {
    // A helper of its own, not the runtime's, so its pipeline count starts at zero and shows
    // whether the refused calls made one.
    VideoCore::BlitHelper helper{*instance, *scheduler};
    VideoCore::Image& color = MakeImage(vk::Format::eR32G32B32A32Sfloat, 8, 8);
    VideoCore::Image& depth = MakeMsImage(vk::Format::eD32Sfloat, 8, 8, 4);
    VideoCore::Image& ms = MakeMsImage(vk::Format::eR32G32B32A32Sfloat, 8, 8, 4);
    VideoCore::Image& other_ms = MakeMsImage(vk::Format::eR32G32B32A32Sfloat, 8, 8, 4);
    // Taken after the images are made, so that just the two refused calls lie between this value
    // and the check at the end.
    const u64 recorded = scheduler->RecordSequence();
    testing::internal::CaptureStderr();
    // Eight samples, four channels.
    EXPECT_FALSE(helper.ReinterpretColorAsMsDepth(8, 8, 8, color.info.pixel_format,
                                                  depth.info.pixel_format,
                                                  color.backing->image.Handle(),
                                                  depth.backing->image.Handle()));
    // Two samples of source for four of destination.
    EXPECT_FALSE(helper.CopyBetweenMsImages(8, 8, 4, ms.info.pixel_format, 2,
                                            ms.backing->image.Handle(),
                                            other_ms.backing->image.Handle()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Colour into depth of 8 samples has channels for only 4; not copied"),
              std::string::npos);
    EXPECT_NE(log.find("Image of 2 samples has none for 4 samples; not copied"),
              std::string::npos);
    // The refusal has to come before anything is recorded or built, since a half-recorded pass
    // would be left in the command stream.
    EXPECT_EQ(scheduler->RecordSequence(), recorded);
    EXPECT_EQ(helper.PipelineCount(), 0u);
}

TEST(BlitHelperSampleCount, PowersOfTwoUpTo16) {
    for (const u32 n : {1u, 2u, 4u, 8u, 16u}) {
        // Vulkan's sample count bits have the value of the count itself, so the conversion back to
        // a number must give n again.
        EXPECT_EQ(static_cast<u32>(VideoCore::ToSampleCount(n)), n);
    }
    // 3 is no power of two and has no bit, so the process ends with code 23. GoogleTest runs the
    // call in a child process and matches the message against its stderr.
    EXPECT_EXIT(VideoCore::ToSampleCount(3), testing::ExitedWithCode(23),
                "Unknown samples count = 3");
}

} // namespace

