// The upscaler's image dumps on lavapipe: the triggers that grant them, the
// raw files the GPU copies end up in, and what happens when the folder is
// missing or the device refuses a host buffer.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "common/temp_folder.h"
#include "host/scoped_env.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_dump.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/image.h"

// Named rather than anonymous: the folder's sources are compiled in batches.
namespace UpscalerDumpTests {

using Test::ScopedEnv;
using Test::TempFolder;
using Vulkan::DumpImage;
using Bytes = std::vector<u8>;
namespace fs = std::filesystem;

// A path that cannot be opened reads as empty, because the iterator of a failed stream already
// equals the end. Callers that must tell a missing file from an empty one check that it exists
// first.
Bytes ReadFile(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return Bytes{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

// The stream is a temporary, so the file is written and closed when the statement ends and is
// there for the next poll.
void Touch(const fs::path& path) {
    std::ofstream{path} << "dump\n";
}

// What an image holds, aspect by aspect, as the test put it there.
struct Layout {
    vk::Format format;
    u32 width, height;
    struct Aspect {
        vk::ImageAspectFlagBits aspect;
        u32 bytes_per_pixel;
        const char* name;
        const char* format_name;
    };
    // Fill and Entries both walk this list in order, which is what lets the tests match a dump
    // entry to its bytes by index.
    std::vector<Aspect> aspects;
};

// Owns the image whose raw handle Entries copies, so it has to live until the dumps made from it
// are done.
struct Filled {
    std::unique_ptr<VideoCore::UniqueImage> image;
    std::vector<Bytes> contents; // one per aspect
};

// Texel bytes that differ from image to image; depth stays within 0 to 1.
Bytes Pattern(u32 size, u32 seed, bool depth) {
    Bytes bytes(size);
    if (depth) {
        for (u32 i = 0; i + 4 <= size; i += 4) {
            // The remainder is 0 to 96, so the quotient is 0 to 1, as Vulkan asks of depth values
            // copied from a buffer. With seed 5 the second texel (i = 4) gives (7 + 5) % 97 = 12,
            // and 12 / 96 = 0.125.
            const float value = static_cast<float>((i / 4 * 7 + seed) % 97) / 96.0f;
            std::memcpy(&bytes[i], &value, 4);
        }
        return bytes;
    }
    for (u32 i = 0; i < size; ++i) {
        // The mask keeps bytes within 0 to 127. For i = 10 and seed 1 the sum is 370 + 11 + 2 =
        // 383, which leaves 127. Without the i / 5 term the bytes would repeat every 128, and a
        // copy shifted by that much would go unnoticed.
        bytes[i] = static_cast<u8>((i * 37 + seed * 11 + i / 5) & 0x7F);
    }
    return bytes;
}

class UpscalerDumpTest : public testing::Test {
protected:
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
    }
    void TearDown() override {
        scheduler->Finish();
    }

    // An image filled with known bytes in every aspect, left in the general layout.
    Filled Fill(const Layout& layout, u32 seed) {
        Filled filled{std::make_unique<VideoCore::UniqueImage>(instance->GetDevice(),
                                                               instance->GetAllocator()),
                      {}};
        // One mip, one layer and one sample, which is all that the copy regions and Barrier cover.
        // The two transfer usages are for the upload here and for the dump's copy out.
        filled.image->Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = layout.format,
            .extent = {layout.width, layout.height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        // A first pass gathers the aspects and the staging size, since the barriers name depth and
        // stencil together and one buffer serves both. The 7x5 depth-stencil image needs 35 * 4 +
        // 35 * 1 = 175 bytes.
        vk::ImageAspectFlags all{};
        u32 total = 0;
        for (const Layout::Aspect& aspect : layout.aspects) {
            all |= aspect.aspect;
            total += layout.width * layout.height * aspect.bytes_per_pixel;
        }
        auto staging = std::make_unique<VulkanTest::HostBuffer>(*instance, total);
        std::vector<vk::BufferImageCopy> regions;
        u32 offset = 0;
        for (const Layout::Aspect& aspect : layout.aspects) {
            const u32 size = layout.width * layout.height * aspect.bytes_per_pixel;
            // The seed moves on with each aspect, so depth and stencil of one image get different
            // bytes, and a dump that mixes them up fails the comparison.
            Bytes bytes = Pattern(size, seed++, aspect.aspect == vk::ImageAspectFlagBits::eDepth);
            std::memcpy(staging->Mapped() + offset, bytes.data(), size);
            filled.contents.push_back(std::move(bytes));
            // Aspects lie one after the other in the buffer: for the 7x5 depth-stencil image depth
            // starts at 0 and stencil at 140. Vulkan wants these offsets to be multiples of 4,
            // which holds because depth comes first; after 35 bytes of stencil it would not. The
            // row length is left at zero, meaning tightly packed rows.
            regions.push_back({.bufferOffset = offset,
                               .imageSubresource = {aspect.aspect, 0, 0, 1},
                               .imageExtent = {layout.width, layout.height, 1}});
            offset += size;
        }
        // Host writes to memory that is not coherent reach the device only after a flush, so this
        // comes before the copy is submitted.
        staging->Flush(0, VK_WHOLE_SIZE);
        const vk::CommandBuffer cmdbuf = scheduler->CommandBuffer();
        // The old layout is undefined because the new image has no contents to keep. The copy
        // below needs the transfer destination layout.
        Barrier(cmdbuf, filled.image->image, all, {}, vk::AccessFlagBits2::eTransferWrite,
                vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
        cmdbuf.copyBufferToImage(staging->Handle(), filled.image->image,
                                 vk::ImageLayout::eTransferDstOptimal, regions);
        // Makes the upload visible to later transfer reads. The entries that Entries builds carry
        // no layout, so the images are all left in the same one before a dump.
        Barrier(cmdbuf, filled.image->image, all, vk::AccessFlagBits2::eTransferWrite,
                vk::AccessFlagBits2::eTransferRead, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eGeneral);
        // The staging buffer is freed when this function returns, so the copy has to be over by
        // then.
        scheduler->Finish();
        return filled;
    }

    // Both sides wait on transfer stages alone, which suits the copies in these tests but not an
    // image used by a shader. The range is the first mip and the first layer.
    static void Barrier(vk::CommandBuffer cmdbuf, vk::Image image, vk::ImageAspectFlags aspects,
                        vk::AccessFlags2 src, vk::AccessFlags2 dst, vk::ImageLayout from,
                        vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
            .srcAccessMask = src,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
            .dstAccessMask = dst,
            .oldLayout = from,
            .newLayout = to,
            .image = image,
            .subresourceRange = {aspects, 0, 1, 0, 1},
        };
        cmdbuf.pipelineBarrier2({.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    // The dump entries of the filled images, aspect by aspect.
    static std::vector<DumpImage> Entries(const std::vector<Layout>& layouts,
                                          const std::vector<Filled>& images) {
        std::vector<DumpImage> entries;
        for (std::size_t i = 0; i < layouts.size(); ++i) {
            for (const Layout::Aspect& aspect : layouts[i].aspects) {
                // The handle is borrowed from the filled image. An image with two aspects yields
                // two entries with the same handle, told apart by name, format name, texel size
                // and aspect.
                entries.push_back({images[i].image->image, layouts[i].width, layouts[i].height,
                                   aspect.bytes_per_pixel, aspect.name, aspect.format_name,
                                   aspect.aspect});
            }
        }
        return entries;
    }

    // Flattens the bytes in the order Entries uses, so contents[i] belongs to entries[i]. For
    // RunImages that makes six, with depth at 4 and stencil at 5.
    static std::vector<Bytes> Contents(const std::vector<Filled>& images) {
        std::vector<Bytes> contents;
        for (const Filled& image : images) {
            contents.insert(contents.end(), image.contents.begin(), image.contents.end());
        }
        return contents;
    }

    // Submits what was recorded and waits until the priority thread has run
    // every file write handed to it so far.
    void AwaitWrites() {
        // Read before the flush, so that it names the work about to be submitted and not what is
        // recorded after it. The operation below is queued on this tick behind the file writes.
        const u64 tick = scheduler->CurrentTick();
        scheduler->Flush();
        std::promise<void> written;
        std::future<void> done = written.get_future();
        scheduler->DeferPriorityOperationAt(tick, [&written] { written.set_value(); });
        done.wait();
    }

    // Dumps the entries as frame `frame` into `directory`; what was printed.
    std::string Dump(int frame, const std::vector<DumpImage>& entries, const std::string& directory,
                     VmaAllocator allocator = nullptr) {
        // The capture spans both the recording and the wait, so lines printed by the file writes
        // on the priority thread are part of the result too.
        testing::internal::CaptureStdout();
        // Without an allocator of its own a test gets the instance's. The refused buffer test
        // passes one whose buffer creation it controls.
        Vulkan::DumpImages(*instance, allocator != nullptr ? allocator : instance->GetAllocator(),
                           *scheduler, scheduler->CommandBuffer(), frame, entries, directory);
        AwaitWrites();
        return ::Test::CapturedStdout();
    }

    // Declared before the scheduler that is built from it, so it is destroyed after it.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

// The images an upscale run dumps, in their own formats and sizes.
std::vector<Layout> RunImages() {
    using A = vk::ImageAspectFlagBits;
    // The texel sizes run from 1 to 16 bytes and the widths are odd, so padded rows would show: a
    // stencil row is 7 bytes and its file 35, while the output image comes to 11 * 6 * 8 = 528.
    return {
        {vk::Format::eR8G8B8A8Unorm, 7, 5, {{A::eColor, 4, "input", "rgba"}}},
        {vk::Format::eR16G16Sfloat, 7, 5, {{A::eColor, 4, "motion", "rg16f"}}},
        {vk::Format::eR16G16B16A16Sfloat, 11, 6, {{A::eColor, 8, "output", "rgba16f"}}},
        {vk::Format::eR32G32B32A32Sfloat, 7, 5, {{A::eColor, 16, "objects", "rgba32f"}}},
        {vk::Format::eD32SfloatS8Uint, 7, 5,
         {{A::eDepth, 4, "depth", "f32"}, {A::eStencil, 1, "stencil", "u8"}}},
    };
}

// Each file of the frame holds its image's bytes, rows packed, nothing more.
void ExpectFrameFiles(const fs::path& folder, int frame, const std::vector<DumpImage>& entries,
                      const std::vector<Bytes>& contents) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const fs::path path = Vulkan::DumpFilePath(folder.string(), frame, entries[i]);
        SCOPED_TRACE(path.string());
        // A fatal failure leaves this helper but not the test that called it, so the caller goes
        // on with its next frame.
        ASSERT_TRUE(fs::exists(path));
        EXPECT_TRUE(ReadFile(path) == contents[i]);
    }
}

// Drives the trigger through a whole burst for several burst lengths, dumping whenever a frame
// number is granted, and then compares both the numbers and the files left in the folder.
TEST_F(UpscalerDumpTest, ATriggerDumpsABurstOfFramesAsRawFiles) {
    const std::vector<Layout> layouts = RunImages();
    std::vector<Filled> images;
    for (u32 i = 0; i < layouts.size(); ++i) {
        // Steps of three keep the seeds apart even though the depth-stencil image uses two of
        // them, here 13 and 14.
        images.push_back(Fill(layouts[i], i * 3 + 1));
    }
    const std::vector<DumpImage> entries = Entries(layouts, images);
    const std::vector<Bytes> contents = Contents(images);
    EXPECT_EQ(fs::path{Vulkan::DumpFilePath("out", 4, entries[2])}, fs::path{"out/f004_output_11x6_rgba16f.raw"});

    struct Case {
        const char* frames; // QUARN_DUMP_FRAMES, null for unset
        int burst;
    };
    // Unset gives the default of eight frames, and a count of zero still gives one.
    for (const Case& c : {Case{nullptr, 8}, Case{"0", 1}, Case{"1", 1}, Case{"3", 3}}) {
        SCOPED_TRACE(c.frames != nullptr ? c.frames : "unset");
        const TempFolder folder{"upscaler_dump"};
        const fs::path trigger_file = folder.Path() / "dump.trigger";
        // Both variables have to be set before FromEnvironment below, which takes the trigger's
        // settings from them.
        const ScopedEnv trigger_path{"QUARN_DUMP_TRIGGER", trigger_file.c_str()};
        const ScopedEnv frames{"QUARN_DUMP_FRAMES", c.frames};
        Vulkan::FrameDumpTrigger trigger = Vulkan::FrameDumpTrigger::FromEnvironment();

        // The poll of the 30th run finds no file; the one of the 60th takes it.
        std::vector<int> numbers;
        // One run more than the burst needs, to see it end. With a burst of 3, runs 60 to 62 give
        // 0, 1 and 2, and run 63 gives -1.
        for (int run = 1; run <= 60 + c.burst; ++run) {
            if (run == 31) {
                Touch(trigger_file);
            }
            const int frame = trigger.Next();
            numbers.push_back(frame);
            // The file has been there since run 31, but no poll has come up since, so it must
            // still be untouched.
            if (run == 59) {
                EXPECT_TRUE(fs::exists(trigger_file));
            }
            if (frame >= 0) {
                // The trigger file is gone as soon as the first frame is granted, so a burst is
                // not started again by the same file.
                EXPECT_FALSE(fs::exists(trigger_file));
                Dump(frame, entries, folder.Path().string());
            }
        }
        // The 59 runs before the second poll, followed by the burst and a closing -1.
        std::vector<int> expected(59, -1);
        for (int frame = 0; frame < c.burst; ++frame) {
            expected.push_back(frame);
        }
        expected.push_back(-1);
        EXPECT_EQ(numbers, expected);
        for (int frame = 0; frame < c.burst; ++frame) {
            ExpectFrameFiles(folder.Path(), frame, entries, contents);
        }
        // One set of files a frame of the burst, and nothing else.
        const auto files = std::distance(fs::directory_iterator{folder.Path()}, {});
        // The default directory iterator is the end, so the distance counts the folder's entries.
        // A burst of 8 leaves 6 * 8 = 48 files; a trigger file left behind would make it 49.
        EXPECT_EQ(files, static_cast<long>(entries.size()) * c.burst);
    }
    // Without a trigger path nothing is ever due.
    Vulkan::FrameDumpTrigger none{"", 8};
    // Sixty calls go past both the 30th and the 60th, the runs at which the trigger above polled.
    for (int run = 1; run <= 60; ++run) {
        ASSERT_EQ(none.Next(), -1);
    }
}

// The dump neither creates the folder nor reports the failure to open its files; the usual frame
// line is printed all the same.
TEST_F(UpscalerDumpTest, AMissingFolderGetsTheLineButNoFile) {
    const Layout layout = RunImages()[0];
    std::vector<Filled> images;
    images.push_back(Fill(layout, 5));
    const TempFolder folder{"upscaler_dump"};
    const fs::path missing = folder.Path() / "missing";
    const std::string printed = Dump(3, Entries({layout}, images), missing.string());
    EXPECT_EQ(printed, "Dump: frame 3 -> " + missing.string() + "\n");
    EXPECT_FALSE(fs::exists(missing));
    // The parent is checked as well, so a file that landed beside the missing folder would be
    // noticed.
    EXPECT_TRUE(fs::is_empty(folder.Path()));
}

// A file that cannot be written whole (a full disk, stood in for by a link
// to /dev/full) gets one line; the frame's other files are written.
TEST_F(UpscalerDumpTest, AShortWriteGetsALineAndTheOtherFilesAreWritten) {
    const std::vector<Layout> layouts = RunImages();
    std::vector<Filled> images;
    for (u32 i = 0; i < layouts.size(); ++i) {
        images.push_back(Fill(layouts[i], i * 5 + 2));
    }
    const std::vector<DumpImage> entries = Entries(layouts, images);
    const std::vector<Bytes> contents = Contents(images);
    const TempFolder folder{"upscaler_dump"};
    const fs::path full = Vulkan::DumpFilePath(folder.Path().string(), 2, entries[1]);
    // The link sits where the motion image's file will go, before the dump runs. Opening it works,
    // but on Linux writes to /dev/full fail with the error for a full disk, so the failure shows
    // up in writing and not in opening.
    fs::create_symlink("/dev/full", full);
    const std::string printed = Dump(2, entries, folder.Path().string());
    // The frame line comes first, and the complaint follows it from the file write, with the
    // system's text for the error.
    EXPECT_EQ(printed, "Dump: frame 2 -> " + folder.Path().string() + "\nDump: " + full.string() +
                           " is cut short: No space left on device\n");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The linked file is left out because reading /dev/full yields zero bytes without end, and
        // ReadFile would never return.
        if (i == 1) {
            continue;
        }
        const fs::path path = Vulkan::DumpFilePath(folder.Path().string(), 2, entries[i]);
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(ReadFile(path) == contents[i]);
    }
}

// A device that refuses the creation of one buffer, counted from the first
// the allocator asks for; the others are its own.
namespace RefusingDevice {

// The index of the creation to refuse, counted from 0. While it is empty creations pass through
// and are not counted.
std::optional<int> refused;
// Creations seen since the test last set it to 0, the refused one included.
int created = 0;
// Filled in when the allocator looks up vkCreateBuffer, so it is set before CreateBuffer can be
// called through that lookup.
PFN_vkCreateBuffer create_buffer = nullptr;
PFN_vkGetDeviceProcAddr device_proc_addr = nullptr;
PFN_vkGetInstanceProcAddr instance_proc_addr = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                            const VkAllocationCallbacks* callbacks,
                                            VkBuffer* buffer) {
    // The count is compared and then raised, and only while a refusal is set. With refused at 1
    // the first call compares 0 and passes, the second compares 1 and fails, and the third
    // compares 2 and passes again.
    if (refused && created++ == *refused) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return create_buffer(device, info, callbacks, buffer);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice device, const char* name) {
    // Answers with itself, so that a caller who asks for the lookup again and uses the result
    // still comes through here and gets the replaced vkCreateBuffer.
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceProcAddr);
    }
    // The device's own function is kept for the creations that are let through, and the counting
    // one is handed out in its place.
    if (std::strcmp(name, "vkCreateBuffer") == 0) {
        create_buffer = reinterpret_cast<PFN_vkCreateBuffer>(device_proc_addr(device, name));
        return reinterpret_cast<PFN_vkVoidFunction>(&CreateBuffer);
    }
    return device_proc_addr(device, name);
}

// The allocator's dispatcher finds the device's functions through the
// instance's, and then asks the device for its own lookup again.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance instance,
                                                             const char* name) {
    // Handing out the device's real lookup here would let the allocator find the real
    // vkCreateBuffer and miss the refusal.
    if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        return reinterpret_cast<PFN_vkVoidFunction>(&GetDeviceProcAddr);
    }
    return instance_proc_addr(instance, name);
}

} // namespace RefusingDevice

// Refuses the host buffer of each image in turn and checks that its file alone is missing. This
// counts on one buffer creation per entry, in the order of the entries.
TEST_F(UpscalerDumpTest, ARefusedHostBufferSkipsThatImageOnly) {
    std::vector<Layout> layouts = RunImages();
    // Keeps the three images at the front, which have one aspect each, so there are three entries
    // and three rounds.
    layouts.resize(3);
    std::vector<Filled> images;
    for (u32 i = 0; i < layouts.size(); ++i) {
        images.push_back(Fill(layouts[i], i + 20));
    }
    const std::vector<DumpImage> entries = Entries(layouts, images);
    const std::vector<Bytes> contents = Contents(images);

    const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    // Both real lookups have to be in place before the allocator is created, because it fetches
    // its functions through the replacements during creation.
    RefusingDevice::device_proc_addr = dld.vkGetDeviceProcAddr;
    RefusingDevice::instance_proc_addr = dld.vkGetInstanceProcAddr;
    // Only the two lookups are given; the allocator finds the rest of its functions through them.
    const VmaVulkanFunctions functions{.vkGetInstanceProcAddr = &RefusingDevice::GetInstanceProcAddr,
                                       .vkGetDeviceProcAddr = &RefusingDevice::GetDeviceProcAddr};
    const VmaAllocatorCreateInfo create_info{.flags = 0,
                                             .physicalDevice = instance->GetPhysicalDevice(),
                                             .device = instance->GetDevice(),
                                             .preferredLargeHeapBlockSize = 0,
                                             .pVulkanFunctions = &functions,
                                             .instance = instance->GetInstance(),
                                             .vulkanApiVersion = VK_API_VERSION_1_3};
    VmaAllocator allocator = nullptr;
    // No refusal is set yet, so buffers made during creation would neither fail nor shift the
    // count.
    ASSERT_EQ(vmaCreateAllocator(&create_info, &allocator), VK_SUCCESS);

    for (int refused = 0; refused < static_cast<int>(entries.size()); ++refused) {
        SCOPED_TRACE(entries[refused].name);
        const TempFolder folder{"upscaler_dump"};
        RefusingDevice::refused = refused;
        // The count starts over with each round. Left at 3 after the first round, it would never
        // match 1 and the second round would refuse nothing.
        RefusingDevice::created = 0;
        const std::string printed = Dump(0, entries, folder.Path().string(), allocator);
        // The order is the reverse of the short write's: the buffer is refused before the frame
        // line is printed, whereas a short write is found after it.
        EXPECT_EQ(printed, "Dump: no host memory for " + entries[refused].name +
                               "\nDump: frame 0 -> " + folder.Path().string() + "\n");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const fs::path path = Vulkan::DumpFilePath(folder.Path().string(), 0, entries[i]);
            if (static_cast<int>(i) == refused) {
                EXPECT_FALSE(fs::exists(path));
            } else {
                ASSERT_TRUE(fs::exists(path)) << path;
                EXPECT_TRUE(ReadFile(path) == contents[i]) << path;
            }
        }
    }
    // This state outlives the test, so the refusal is switched off again.
    RefusingDevice::refused.reset();
    vmaDestroyAllocator(allocator);
}

// The sRGB and the linear variant of a format share a name, as the file holds the raw texel bytes
// and a copy converts nothing.
TEST_F(UpscalerDumpTest, PresentDumpsAreNamedByTheDisplayFormat) {
    struct Case {
        vk::Format format;
        const char* format_name;
    };
    for (const Case& c : {Case{vk::Format::eB8G8R8A8Srgb, "bgra"},
                          Case{vk::Format::eB8G8R8A8Unorm, "bgra"},
                          Case{vk::Format::eR8G8B8A8Unorm, "rgba"},
                          Case{vk::Format::eR8G8B8A8Srgb, "rgba"}}) {
        SCOPED_TRACE(vk::to_string(c.format));
        // Fatal, because the name goes into the layout and the file path below.
        ASSERT_STREQ(Vulkan::PresentFormatName(c.format), c.format_name);
        const Layout layout{c.format, 6, 4,
                            {{vk::ImageAspectFlagBits::eColor, 4, "present",
                              Vulkan::PresentFormatName(c.format)}}};
        std::vector<Filled> images;
        images.push_back(Fill(layout, 9));
        const TempFolder folder{"upscaler_dump"};
        Dump(12, Entries({layout}, images), folder.Path().string());
        // Spelled out by hand and not taken from DumpFilePath, so a change in the naming of the
        // files fails here.
        const fs::path path = folder.Path() / fmt::format("f012_present_6x4_{}.raw", c.format_name);
        ASSERT_TRUE(fs::exists(path));
        EXPECT_TRUE(ReadFile(path) == images[0].contents[0]);
    }
}

// Feeds the trigger made-up times, so the 250 ms limit is checked to the millisecond and without
// sleeping.
TEST(PresentDumpTriggerTest, PollsAtMostEvery250MsAndNumbersOn) {
    const TempFolder folder{"present_dump"};
    const fs::path trigger_file = folder.Path() / "present.trigger";
    const ScopedEnv trigger_path{"QUARN_PRESENT_DUMP_TRIGGER", trigger_file.c_str()};
    const ScopedEnv count{"QUARN_PRESENT_DUMP_COUNT", "2"};
    Vulkan::PresentDumpTrigger trigger = Vulkan::PresentDumpTrigger::FromEnvironment();
    const Vulkan::PresentDumpTrigger::Clock::time_point start{std::chrono::hours{1}};

    struct Step {
        int ms;
        bool touch;       // the trigger file is made before the call
        int number;       // the present number granted, -1 for none
        bool file_after;  // the trigger file is still there
    };
    // The steps share one trigger and build on each other, so their order matters. Polls fall at
    // 0, 250, 500 and 800 ms, the limit counting from the last poll: the file made at 400 is only
    // 150 ms after one and waits until 500. The dumps at 251 and 501 come from the count already
    // granted and need no poll.
    const Step steps[] = {
        {0, false, -1, false},   // polled: nothing there
        {100, true, -1, true},   // too soon to poll again
        {249, false, -1, true},
        {250, false, 0, false},  // taken: two dumps
        {251, false, 1, false},
        {252, false, -1, false}, // none left, and too soon to poll
        {400, true, -1, true},
        {500, false, 2, false},  // numbers go on across triggers
        {501, false, 3, false},
        {800, false, -1, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ms);
        if (step.touch) {
            Touch(trigger_file);
        }
        // Due reports the number through this argument, and it is compared only when a dump was
        // granted.
        int number = -1;
        const bool due = trigger.Due(number, start + std::chrono::milliseconds{step.ms});
        EXPECT_EQ(due, step.number >= 0);
        if (due) {
            EXPECT_EQ(number, step.number);
        }
        // Checked whether or not a dump was due: a file has to survive calls that come too soon
        // and be gone once it is taken.
        EXPECT_EQ(fs::exists(trigger_file), step.file_after);
    }
}

TEST(PresentDumpTriggerTest, ATriggerGrantsTheCountAtLeastOnce) {
    struct Case {
        const char* count; // QUARN_PRESENT_DUMP_COUNT, null for unset
        int granted;
    };
    // Unset, zero and a negative count all come out as one dump.
    for (const Case& c : {Case{nullptr, 1}, Case{"0", 1}, Case{"-4", 1}, Case{"3", 3}}) {
        SCOPED_TRACE(c.count != nullptr ? c.count : "unset");
        const TempFolder folder{"present_dump"};
        const fs::path trigger_file = folder.Path() / "present.trigger";
        const ScopedEnv trigger_path{"QUARN_PRESENT_DUMP_TRIGGER", trigger_file.c_str()};
        const ScopedEnv count{"QUARN_PRESENT_DUMP_COUNT", c.count};
        Vulkan::PresentDumpTrigger trigger = Vulkan::PresentDumpTrigger::FromEnvironment();
        Touch(trigger_file);
        // The time stands still for all the calls, so no second poll comes due and the loop below
        // ends when the granted count is used up.
        const Vulkan::PresentDumpTrigger::Clock::time_point now{std::chrono::hours{1}};
        int granted = 0;
        // Due sets the number in the loop condition, before the body compares it. A count of 3
        // gives 0, 1 and 2, and then the fourth call returns false.
        for (int number = -1; trigger.Due(number, now);) {
            EXPECT_EQ(number, granted);
            ++granted;
        }
        EXPECT_EQ(granted, c.granted);
    }
    // Without a trigger path nothing is ever due.
    Vulkan::PresentDumpTrigger none{"", 4};
    int number = -1;
    EXPECT_FALSE(none.Due(number, Vulkan::PresentDumpTrigger::Clock::now()));
}

} // namespace UpscalerDumpTests
