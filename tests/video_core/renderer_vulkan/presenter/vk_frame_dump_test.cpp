// Frame and guest-image dumps: file names and sizes, the list file's forms
// and cap, and raw files that hold exactly the image's bytes.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "video_core/renderer_vulkan/presenter/vk_frame.h"
#include "video_core/renderer_vulkan/presenter/vk_frame_dump.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_info.h"

namespace {

using namespace Vulkan::FrameDump;

// Sizes are counted in whole blocks, rounded up on each axis. A 1920x1080 image in 4x4 blocks of 8
// bytes is 480 * 270 * 8 = 1036800, and 5x5 texels need 2x2 blocks of 16 bytes, hence 64.
TEST(FrameDump, RawSizesAndNames) {
    EXPECT_EQ(RawSize(1920, 1080, 8, 4, 4), 1036800u);
    EXPECT_EQ(RawSize(1000, 1000, 4, 1, 1), 4000000u);
    EXPECT_EQ(RawSize(5, 5, 16, 4, 4), 64u);
    // The frame number is padded to three digits but not cut to three, so 7 becomes 007 while 1234
    // keeps its four digits.
    EXPECT_EQ(RawPath("out/dump", "display", 7, 320, 180), "out/dump/display_007_320x180.raw");
    EXPECT_EQ(RawPath("d", "guest_8000000_R8G8B8A8Srgb", 1234, 16, 16),
              "d/guest_8000000_R8G8B8A8Srgb_1234_16x16.raw");
    EXPECT_EQ(GuestImageName(0x8000000, vk::Format::eR8G8B8A8Srgb), "guest_8000000_R8G8B8A8Srgb");
    // A value that is no named format still yields a name, because vk::to_string spells it out as
    // "invalid" with the hex value. The address is in hex without a prefix.
    EXPECT_EQ(GuestImageName(0x10, static_cast<vk::Format>(0x7fff)), "guest_10_invalid ( 7fff )");
    // A single layer keeps the bare name. With more layers the names carry an _L suffix with the
    // layer index, and the list stops at eight, so 12 layers end at img_L7.
    EXPECT_EQ(DumpedLayerNames("img", 1), std::vector<std::string>{"img"});
    const std::vector<std::string> twelve = DumpedLayerNames("img", 12);
    ASSERT_EQ(twelve.size(), 8u);
    EXPECT_EQ(twelve[1], "img_L1");
    EXPECT_EQ(twelve[7], "img_L7");
}

// The layout tells a dump how many bytes to copy per block and which aspect to read. An empty
// result means the image has no layout to dump with, as for 4 bits outside a block format or for
// more than one sample.
TEST(FrameDump, TexelLayouts) {
    using F = vk::Format;
    const auto color = vk::ImageAspectFlags{vk::ImageAspectFlagBits::eColor};
    const auto depth = vk::ImageAspectFlags{vk::ImageAspectFlagBits::eDepth};
    struct Case {
        F format;
        // For the two BC rows this counts bits per texel: 4 bits over 16 texels make the 8-byte
        // BC1 block. In the R32G32Uint row it covers the whole block instead, 128 / 8 = 16 bytes.
        u32 bits;
        bool is_block;
        u32 samples;
        // Empty where no layout is expected. D32SfloatS8Uint expects 4 bytes and the depth aspect
        // alone, so stencil is not part of its dump.
        std::optional<TexelLayout> layout;
    };
    const std::vector<Case> cases{
        {F::eR8Unorm, 8, false, 1, TexelLayout{1, 1, 1, color}},
        {F::eR8G8Unorm, 16, false, 1, TexelLayout{2, 1, 1, color}},
        {F::eR16G16B16A16Sfloat, 64, false, 1, TexelLayout{8, 1, 1, color}},
        {F::eR8G8B8A8Unorm, 32, false, 1, TexelLayout{4, 1, 1, color}},
        {F::eD16Unorm, 16, false, 1, TexelLayout{2, 1, 1, depth}},
        {F::eD32SfloatS8Uint, 32, false, 1, TexelLayout{4, 1, 1, depth}},
        {F::eBc1RgbaUnormBlock, 4, true, 1, TexelLayout{8, 4, 4, color}},
        {F::eBc7SrgbBlock, 8, true, 1, TexelLayout{16, 4, 4, color}},
        // The image's own bits decide for other formats.
        {F::eR8G8B8A8Unorm, 64, false, 1, TexelLayout{8, 1, 1, color}},
        {F::eR32G32Uint, 128, true, 1, TexelLayout{16, 4, 4, color}},
        {F::eR8Unorm, 4, false, 1, std::nullopt},
        {F::eR8G8B8A8Unorm, 32, false, 2, std::nullopt},
    };
    for (const Case& test : cases) {
        const std::optional<TexelLayout> layout =
            GuestTexelLayout(test.format, test.bits, test.is_block, test.samples);
        // This has to stop the test on a mismatch, since the block below dereferences the expected
        // layout after testing just the returned one.
        ASSERT_EQ(layout.has_value(), test.layout.has_value()) << vk::to_string(test.format);
        if (layout) {
            // std::tie compares the three numbers in one go and the message names format and bits,
            // because several rows share a format. The aspect is compared on its own below.
            EXPECT_EQ(std::tie(layout->bytes_per_block, layout->block_width, layout->block_height),
                      std::tie(test.layout->bytes_per_block, test.layout->block_width,
                               test.layout->block_height))
                << vk::to_string(test.format) << " " << test.bits;
            EXPECT_EQ(layout->aspect, test.layout->aspect);
        }
    }
}

TEST(FrameDump, Folders) {
    // Clears a value inherited from the shell, without which the default folder could not be
    // checked.
    unsetenv("QUARN_DUMP_DIR");
    EXPECT_EQ(DumpFolder(), "out/dump");
    EXPECT_EQ(ListFolder(), "out/dump");
    setenv("QUARN_DUMP_DIR", "", 1);
    EXPECT_EQ(DumpFolder(), "out/dump");
    EXPECT_EQ(ListFolder(), "");
    setenv("QUARN_DUMP_DIR", "/tmp/frames", 1);
    EXPECT_EQ(DumpFolder(), "/tmp/frames");
    EXPECT_EQ(ListFolder(), "/tmp/frames");
    // The environment belongs to the whole process, so a value left here would reach later tests.
    unsetenv("QUARN_DUMP_DIR");
}

// One call of the list reader's query callback, with its six arguments in order. Sizes and
// addresses are kept as inclusive-looking pairs exactly as passed, and the defaulted comparison
// lets a test match a whole query at once.
struct Query {
    u32 min_width, max_width, min_height, max_height;
    u64 begin, end;
    bool operator==(const Query&) const = default;
};

// A list file with the given text, and the queries it makes.
std::vector<std::pair<u64, u32>> ReadList(const std::string& text, std::vector<Query>& queries,
                                          std::size_t answers_per_query = 1) {
    std::FILE* file = std::tmpfile();
    std::fputs(text.c_str(), file);
    // The write left the position at the end of the file. Without the rewind the reader would find
    // no text, and C also requires a reposition between writing and reading the same stream.
    std::rewind(file);
    const auto selected = ReadGuestImageList(
        file, [&](u32 min_w, u32 max_w, u32 min_h, u32 max_h, u64 begin, u64 end) {
            // Recorded before the answers are built, so queries.size() below already counts this
            // query and starts at 1.
            queries.push_back({min_w, max_w, min_h, max_h, begin, end});
            std::vector<std::pair<u64, u32>> found;
            for (std::size_t i = 0; i < answers_per_query; ++i) {
                // Each query gets its own address block: the first answers from 0x1000 * 1000
                // upwards, the second from 0x1000 * 2000. Answers of different queries stay
                // distinct as long as one query returns at most 1000.
                found.emplace_back(0x1000 * (queries.size() * 1000 + i), 0x100);
            }
            return found;
        });
    // Closing also deletes the temporary file.
    std::fclose(file);
    return selected;
}

// Three of the six lines become queries, the bare address and size pair is taken directly without
// one, and the last two match no complete form and add nothing. With one answer per query that
// makes 3 + 1 = 4 selected images.
TEST(FrameDump, ListForms) {
    std::vector<Query> queries;
    const auto selected = ReadList("size 1920 1080\n"
                                   "max 64 64\n"
                                   "range 100000 200000\n"
                                   "8000000 1000\n"
                                   "nothing here\n"
                                   "size 12\n",
                                   queries);
    const u64 all = ~0ULL;
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[0], (Query{1920, 1920, 1080, 1080, 0, all}));
    // "max" has a lower bound of 16 on both axes as well as the upper bound it names.
    EXPECT_EQ(queries[1], (Query{16, 64, 16, 64, 0, all}));
    // "range" reads its numbers as hex without a prefix and leaves the size open, from 1 up to the
    // largest u32.
    EXPECT_EQ(queries[2], (Query{1, ~0U, 1, ~0U, 0x100000, 0x200000}));
    ASSERT_EQ(selected.size(), 4u);
    // The selection follows the order of the file, so the bare pair on the fourth line lands at
    // index 3.
    EXPECT_EQ(selected[3], (std::pair<u64, u32>{0x8000000, 0x1000}));
}

TEST(FrameDump, ListHoldsAtMost256) {
    std::vector<Query> queries;
    const auto selected = ReadList("max 64 64\nsize 8 8\n8000000 1000\n", queries, 300);
    EXPECT_EQ(selected.size(), kMaxListedImages);
    // The first query alone offers 300 images and fills the list, so the "size" line after it must
    // not cause another lookup.
    EXPECT_EQ(queries.size(), 1u);

    queries.clear();
    std::string many;
    for (int i = 0; i < 300; ++i) {
        // Written in hex without a prefix, the form in which the list reads addresses.
        many += fmt::format("{:x} 1000\n", 0x100000 + i * 0x1000);
    }
    const auto bare = ReadList(many, queries);
    ASSERT_EQ(bare.size(), kMaxListedImages);
    // The first 256 lines are kept and the rest dropped, so the last entry is index 255, at
    // 0x100000 + 0xff000 = 0x1ff000.
    EXPECT_EQ(bare.back().first, 0x100000u + 255 * 0x1000);
}

TEST(FrameDump, GuestImageDescription) {
    VideoCore::ImageInfo info;
    info.guest_address = 0x8000000;
    info.guest_size = 0x4000;
    info.pitch = 64;
    info.width = 64;
    info.height = 64;
    info.num_bits = 32;
    info.mips = 2;
    info.bank_swizzle = 3;
    // Each entry is size, pitch, height, offset, as the expected text shows: the second mip has
    // 0x1000 bytes and begins at 0x4000, right after the first.
    info.mips_layout[0] = {0x4000, 64, 64, 0};
    info.mips_layout[1] = {0x1000, 32, 32, 0x4000};
    // Address, sizes, offsets and flags are printed in hex, while pitch, width, height and bits
    // are decimal. The two modes are taken from the info itself, so the test does not depend on
    // their default values.
    EXPECT_EQ(DescribeGuestImage(info, 0x9),
              fmt::format("address=8000000 guest_size=4000 flags=9 pitch=64 tile_mode={} "
                          "array_mode={} bank_swizzle=3 width=64 height=64 bits=32\n"
                          "mip=0 offset=0 size=4000 pitch=64 height=64\n"
                          "mip=1 offset=4000 size=1000 pitch=32 height=32\n",
                          static_cast<u32>(info.tile_mode), static_cast<u32>(info.array_mode)));
}

// Gives each test a device, a scheduler and an empty-named dump folder of its own through the
// environment. Tests build images with MakeImage, call a dump, then FinishDumps, and compare what
// ReadFile returns; reading before FinishDumps could meet a file that is not yet written.
class FrameDumpDevice : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
        // The process id keeps test processes that run at the same time out of each other's files.
        folder = std::filesystem::temp_directory_path() /
                 ("quarn-dump-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        setenv("QUARN_DUMP_DIR", folder.c_str(), 1);
    }
    void TearDown() override {
        // Waits for the device before the folder is taken away, so that submitted work is done by
        // then.
        scheduler->Finish();
        unsetenv("QUARN_DUMP_DIR");
        // remove_all deletes a symbolic link itself and not its target, which matters for the link
        // to /dev/full made by one test.
        std::filesystem::remove_all(folder);
    }

    // An RGBA8 image filled with the bytes, left in the layout given.
    std::unique_ptr<VideoCore::UniqueImage> MakeImage(u32 width, u32 height,
                                                     const std::vector<u8>& bytes,
                                                     vk::ImageLayout layout) {
        auto image = std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(),
                                                              instance->GetAllocator());
        image->Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = vk::Format::eR8G8B8A8Unorm,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        // The bytes must be tightly packed rows, width * height * 4 in all, because the copy below
        // gives no row length of its own.
        VulkanTest::HostBuffer staging(*instance, bytes.size());
        std::memcpy(staging.Mapped(), bytes.data(), bytes.size());
        staging.Flush(0, VK_WHOLE_SIZE);
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // The image is new, so there is no earlier access to wait for and its undefined contents
        // may be discarded.
        vk::ImageMemoryBarrier2 barrier{
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .image = image->image,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        cmdbuf.copyBufferToImage(
            staging.Handle(), image->image, vk::ImageLayout::eTransferDstOptimal,
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {width, height, 1}});
        // The same barrier is reused for the second transition. It makes the copy's writes visible
        // to reads in later commands, which a dump recorded afterwards relies on.
        barrier.srcStageMask = vk::PipelineStageFlagBits2::eCopy;
        barrier.srcAccessMask = vk::AccessFlagBits2::eTransferWrite;
        barrier.dstStageMask = vk::PipelineStageFlagBits2::eAllCommands;
        barrier.dstAccessMask = vk::AccessFlagBits2::eMemoryRead;
        barrier.oldLayout = vk::ImageLayout::eTransferDstOptimal;
        barrier.newLayout = layout;
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
        // The staging buffer is destroyed when this method returns, so the copy that reads it has
        // to be complete first.
        scheduler->Finish();
        return image;
    }

    // Submits what was recorded and waits until the deferred writes ran.
    void FinishDumps() {
        // Shared ownership keeps the promise alive until set_value has returned, even if the
        // waiting side wakes and leaves earlier.
        auto written = std::make_shared<std::promise<void>>();
        std::future<void> done = written->get_future();
        // Queued for the current tick, before Finish submits it, so the marker belongs to the same
        // submission as the dumps recorded so far. Call this method after the dump calls it is to
        // wait for.
        scheduler->DeferPriorityOperationAt(scheduler->CurrentTick(),
                                            [written] { written->set_value(); });
        scheduler->Finish();
        done.wait();
    }

    // A file that is missing or cannot be opened reads as an empty vector, so it shows up as a
    // mismatch with the expected bytes.
    static std::vector<u8> ReadFile(const std::filesystem::path& path) {
        std::ifstream file{path, std::ios::binary};
        return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    }

    static std::vector<u8> Pattern(std::size_t size) {
        std::vector<u8> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // i * 7 alone would repeat every 256 bytes. The i / 251 term shifts each stretch: byte
            // 0 is 0, but byte 256 is 1792 + 1, which wraps to 1. Shifted or swapped rows
            // therefore show in a comparison.
            bytes[i] = static_cast<u8>(i * 7 + i / 251);
        }
        return bytes;
    }

    // Declared before the scheduler, which holds on to it, so that it is destroyed after it.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::filesystem::path folder;
};

TEST_F(FrameDumpDevice, DisplayAndOutputAreByteExact) {
    // 37 texels make rows of 148 bytes, an uneven width at which any row padding in the file would
    // break the comparison.
    const std::vector<u8> display_bytes = Pattern(37 * 19 * 4);
    const auto display = MakeImage(37, 19, display_bytes, vk::ImageLayout::eTransferSrcOptimal);
    std::vector<u8> output_bytes = Pattern(20 * 12 * 4);
    // Reversed so that the two pictures differ in content as well as size.
    std::reverse(output_bytes.begin(), output_bytes.end());
    const auto output = MakeImage(20, 12, output_bytes, vk::ImageLayout::eGeneral);

    // Neither dump call is told a layout. The display image is handed over as a transfer source
    // and the output image in the general layout.
    DumpDisplay(*instance, *scheduler, display->image, 37, 19, 3);
    const Vulkan::Frame frame{.width = 20, .height = 12, .image = output->image};
    DumpOutput(*instance, *scheduler, frame, 3);
    FinishDumps();

    EXPECT_EQ(ReadFile(folder / "display_003_37x19.raw"), display_bytes);
    EXPECT_EQ(ReadFile(folder / "output_003_20x12.raw"), output_bytes);
}

// A dump into a missing folder writes nothing and says which file it could not
// write; so does a dump onto a full disk (a link to /dev/full).
TEST_F(FrameDumpDevice, AFileThatCannotBeWrittenIsNamed) {
    const std::vector<u8> bytes = Pattern(8 * 8 * 4);
    const auto image = MakeImage(8, 8, bytes, vk::ImageLayout::eTransferSrcOptimal);
    // The folder is named but deliberately not created, and the check below also demands that the
    // dump does not create it.
    setenv("QUARN_DUMP_DIR", (folder / "absent").c_str(), 1);
    testing::internal::CaptureStderr();
    DumpDisplay(*instance, *scheduler, image->image, 8, 8, 0);
    FinishDumps();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::filesystem::exists(folder / "absent"));
    EXPECT_NE(log.find("Frame dump: " + (folder / "absent" / "display_000_8x8.raw").string() +
                       " not written: No such file or directory\n"),
              std::string::npos)
        << log;

    setenv("QUARN_DUMP_DIR", folder.c_str(), 1);
    // /dev/full can be opened but refuses writes for lack of space. This reaches failures after a
    // successful open, unlike the missing folder above, where the open itself fails.
    std::filesystem::create_symlink("/dev/full", folder / "display_001_8x8.raw");
    testing::internal::CaptureStderr();
    DumpDisplay(*instance, *scheduler, image->image, 8, 8, 1);
    FinishDumps();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Frame dump: " + (folder / "display_001_8x8.raw").string() +
                       " not written: No space left on device\n"),
              std::string::npos)
        << log;
}

} // namespace
