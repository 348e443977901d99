// Upscaler image dumps: on request through a trigger file, the images of an
// upscale and the presented display images are copied to host buffers on the
// GPU and written as raw files by the scheduler's priority thread once the
// copies are done.

#include "video_core/renderer_vulkan/upscaling/vk_upscaler_dump.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/emulator_settings.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

// Counted in calls of FrameDumpTrigger::Next that fall outside a burst, so an idle trigger costs
// one file system call in 30 upscale runs.
constexpr u32 kFramePollPeriod = 30;
constexpr auto kPresentPollInterval = std::chrono::milliseconds{250};

// A positive count from the environment; unset gives the default.
int CountSwitch(const char* name, long default_value) {
    // The clamp happens while the value is still a long, so the cast to int cannot overflow: 0 or
    // -5 becomes 1, and anything above INT_MAX becomes INT_MAX.
    return static_cast<int>(
        std::clamp(EmulatorSettingsImpl::Number(name, default_value), 1L, long{INT_MAX}));
}

std::string TextSwitch(const char* name) {
    // An unset variable and an empty one give the same result, an empty string, which the triggers
    // take as switched off and DumpDirectory as a wish for its default. The text is copied because
    // the pointer from getenv may not outlast later changes to the environment.
    const char* value = std::getenv(name);
    return value != nullptr ? std::string{value} : std::string{};
}

// Deleting the trigger file is how a request is taken.
bool TakeTrigger(const std::string& path) {
    // One call both tests for the file and consumes it, so a request is served once. A missing
    // file and one that cannot be deleted both count as no request.
    return std::remove(path.c_str()) == 0;
}

// A host buffer that one dump's copy lands in; freed when the operation
// that writes it goes, whether it ran or not.
class DumpBuffer {
public:
    DumpBuffer(VmaAllocator allocator_, VkBuffer buffer_, VmaAllocation allocation_, void* mapped_,
               std::size_t size_)
        : allocator{allocator_}, buffer{buffer_}, allocation{allocation_}, mapped{mapped_},
          size{size_} {}
    // The source gives up its handles, so the buffer is destroyed once however often it is moved
    // on its way into the deferred operation. A null allocation marks the moved-from state, which
    // the destructor checks.
    DumpBuffer(DumpBuffer&& other) noexcept
        : allocator{other.allocator}, buffer{std::exchange(other.buffer, VK_NULL_HANDLE)},
          allocation{std::exchange(other.allocation, nullptr)}, mapped{other.mapped},
          size{other.size} {}
    DumpBuffer(const DumpBuffer&) = delete;
    DumpBuffer& operator=(const DumpBuffer&) = delete;
    DumpBuffer& operator=(DumpBuffer&&) = delete;
    ~DumpBuffer() {
        if (allocation != nullptr) {
            vmaDestroyBuffer(allocator, buffer, allocation);
        }
    }

    // A file that cannot be opened is left out without a word; one that
    // cannot be written whole (a full disk) gets a line.
    void WriteTo(const std::string& path) const {
        // The memory may be host-cached without being coherent; without the invalidate the CPU
        // could read stale bytes from before the GPU copy. It has no effect on coherent memory.
        vmaInvalidateAllocation(allocator, allocation, 0, VK_WHOLE_SIZE);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
            return;
        }
        // The flush pushes buffered bytes out here, so a full disk shows up while errno still
        // belongs to this write.
        bool whole = std::fwrite(mapped, 1, size, file) == size && std::fflush(file) == 0;
        // Saved before fclose, which may overwrite errno.
        int error = errno;
        // A failed close counts only if everything before it succeeded; otherwise the earlier
        // error is the one reported.
        if (std::fclose(file) != 0 && whole) {
            whole = false;
            error = errno;
        }
        if (!whole) {
            std::printf("Dump: %s is cut short: %s\n", path.c_str(), std::strerror(error));
            std::fflush(stdout);
        }
    }

private:
    VmaAllocator allocator;
    VkBuffer buffer;
    VmaAllocation allocation;
    void* mapped;
    std::size_t size;
};

// Allocates a mapped host buffer, records the copy into it and hands the buffer to a deferred
// operation that writes the file. The image must already be in the given layout, which DumpImages
// sees to. On failure only this image is skipped, and the others of the frame are still dumped.
void RecordDump(VmaAllocator allocator, Scheduler& scheduler, vk::CommandBuffer cmdbuf, int frame,
                const DumpImage& image, vk::ImageLayout layout, const std::string& directory) {
    // Widening the first factor makes the whole product 64-bit: 16384 x 16384 at 16 bytes is 2^32,
    // which would wrap to 0 in 32 bits. bytes_per_pixel must match what Vulkan writes per texel
    // for the chosen aspect, or the copy and the buffer size disagree.
    const u64 size = u64{image.width} * image.height * image.bytes_per_pixel;
    const VkBufferCreateInfo buffer_info{
        .sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
        .pNext = nullptr,
        .flags = 0,
        .size = size,
        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
        .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
        .queueFamilyIndexCount = 0,
        .pQueueFamilyIndices = nullptr,
    };
    VmaAllocationCreateInfo allocation_info{};
    // Mapped for its whole life, so WriteTo can read through the pointer without a map call.
    // Random host access asks for memory that the CPU reads quickly, as fwrite goes through all of
    // it.
    allocation_info.flags =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo allocated{};
    // Vulkan has no empty buffers: the allocator would refuse one.
    if (size == 0 || vmaCreateBuffer(allocator, &buffer_info, &allocation_info, &buffer,
                                     &allocation, &allocated) != VK_SUCCESS) {
        std::printf("Dump: no host memory for %s\n", image.name.c_str());
        return;
    }
    // From here on the buffer has an owner, so no later path has to free it by hand.
    DumpBuffer copy{allocator, buffer, allocation, allocated.pMappedData,
                    static_cast<std::size_t>(size)};
    // A row length and image height of 0 mean tightly packed rows, so the file has no padding:
    // 1920 x 1080 at 8 bytes is exactly 16,588,800 bytes. Only mip 0 of layer 0 is copied.
    cmdbuf.copyImageToBuffer(image.image, layout, vk::Buffer{buffer},
                             vk::BufferImageCopy{
                                 .bufferOffset = 0,
                                 .bufferRowLength = 0,
                                 .bufferImageHeight = 0,
                                 .imageSubresource = {image.aspect, 0, 0, 1},
                                 .imageOffset = {0, 0, 0},
                                 .imageExtent = {image.width, image.height, 1},
                             });
    // The buffer has to outlive the GPU copy, so the operation owns it and is tied to the tick
    // being recorded now. The path is built at once and stored by value, since the DumpImage is
    // only a reference into the caller's span. Holding a DumpBuffer makes the lambda move-only.
    scheduler.DeferPriorityOperationAt(
        scheduler.CurrentTick(),
        [copy = std::move(copy), path = DumpFilePath(directory, frame, image)] {
            copy.WriteTo(path);
        });
}

// The copies read from the transfer-source layout, which the layer asks for
// over the general one. A depth or stencil aspect changes layout on its own
// only where the device keeps the two apart; elsewhere it is read in place.
bool SourceLayoutPossible(vk::ImageAspectFlags aspect, bool separate_depth_stencil) {
    return aspect == vk::ImageAspectFlagBits::eColor || separate_depth_stencil;
}

vk::ImageMemoryBarrier2 LayoutBarrier(const DumpImage& image, vk::ImageLayout from,
                                      vk::ImageLayout to) {
    // The target layout tells the direction. Going in, the barrier waits for all earlier writes
    // and makes them visible to the transfer read. Going back there is nothing to flush, as the
    // copy only read the image, so the source access mask is empty.
    const bool before = to == vk::ImageLayout::eTransferSrcOptimal;
    return vk::ImageMemoryBarrier2{
        .srcStageMask = before ? vk::PipelineStageFlagBits2::eAllCommands
                               : vk::PipelineStageFlagBits2::eAllTransfer,
        .srcAccessMask = before ? vk::AccessFlagBits2::eMemoryWrite : vk::AccessFlags2{},
        .dstStageMask = before ? vk::PipelineStageFlagBits2::eAllTransfer
                               : vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = before ? vk::AccessFlagBits2::eTransferRead
                                : vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image.image,
        .subresourceRange = {image.aspect, 0, 1, 0, 1},
    };
}

FrameDumpTrigger& ProcessFrameTrigger() {
    // Built at the first call, so the environment is read once and later changes to it have no
    // effect. The burst state lives as long as the process.
    static FrameDumpTrigger trigger = FrameDumpTrigger::FromEnvironment();
    return trigger;
}

PresentDumpTrigger& ProcessPresentTrigger() {
    static PresentDumpTrigger trigger = PresentDumpTrigger::FromEnvironment();
    return trigger;
}

} // namespace

const std::string& DumpDirectory() {
    // The initialiser runs on the first call only, and the returned reference stays valid until
    // the program ends.
    static const std::string directory = [] {
        std::string value = TextSwitch("QUARN_DUMP_DIR");
        return value.empty() ? std::string{"out/dump"} : value;
    }();
    return directory;
}

std::string DumpFilePath(const std::string& directory, int frame, const DumpImage& image) {
    char path[512];
    // Frame 3 of a 1920x1080 image "color" in format "rgba16f" gives
    // "out/dump/f003_color_1920x1080_rgba16f.raw" with the default folder. Three digits are a
    // minimum width, so frame 1000 becomes "f1000".
    std::snprintf(path, sizeof(path), "%s/f%03d_%s_%ux%u_%s.raw", directory.c_str(), frame,
                  image.name.c_str(), image.width, image.height, image.format_name.c_str());
    return path;
}

FrameDumpTrigger::FrameDumpTrigger(std::string path_, long burst_length_)
    : path{std::move(path_)},
      burst_length{static_cast<int>(std::clamp(burst_length_, 1L, long{INT_MAX}))} {}

FrameDumpTrigger FrameDumpTrigger::FromEnvironment() {
    return FrameDumpTrigger{TextSwitch("QUARN_DUMP_TRIGGER"), CountSwitch("QUARN_DUMP_FRAMES", 8)};
}

// Call it once per upscale run, because each call advances either the burst or the poll count.
// With a burst of 3, the call that takes the trigger returns 0, the next two return 1 and 2, and
// then polling resumes.
int FrameDumpTrigger::Next() {
    if (path.empty()) {
        return -1;
    }
    if (remaining > 0) {
        --remaining;
        return next_frame++;
    }
    // The count is tested first, so the file system is touched only on every 30th idle call. Calls
    // inside a burst return earlier and do not advance it.
    if (++polls % kFramePollPeriod != 0 || !TakeTrigger(path)) {
        return -1;
    }
    // This call is itself frame 0 of the burst, hence one fewer remaining and 1 as the next
    // number.
    remaining = burst_length - 1;
    next_frame = 1;
    return 0;
}

PresentDumpTrigger::PresentDumpTrigger(std::string path_, long count_)
    : path{std::move(path_)}, count{static_cast<int>(std::clamp(count_, 1L, long{INT_MAX}))} {}

PresentDumpTrigger PresentDumpTrigger::FromEnvironment() {
    return PresentDumpTrigger{TextSwitch("QUARN_PRESENT_DUMP_TRIGGER"),
                              CountSwitch("QUARN_PRESENT_DUMP_COUNT", 1)};
}

// number is written only when the result is true. The time is passed in, so the polling interval
// depends solely on what the caller supplies.
bool PresentDumpTrigger::Due(int& number, Clock::time_point now) {
    if (path.empty()) {
        return false;
    }
    if (remaining == 0) {
        // polled lets the very first call look for the file at once; last_poll holds no real time
        // until then.
        if (polled && now - last_poll < kPresentPollInterval) {
            return false;
        }
        polled = true;
        last_poll = now;
        if (!TakeTrigger(path)) {
            return false;
        }
        // Falls through to the lines below, so the image that found the trigger uses up the first
        // of the granted dumps.
        remaining = count;
    }
    --remaining;
    // Never reset between triggers, so later files do not overwrite earlier ones of the same run:
    // with a count of 2 the first trigger gives 0 and 1, the second 2 and 3.
    number = next_number++;
    return true;
}

int DumpFrame() {
    return ProcessFrameTrigger().Next();
}

bool PresentDumpDue(int& number) {
    return ProcessPresentTrigger().Due(number, PresentDumpTrigger::Clock::now());
}

void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf, int frame,
                std::span<const DumpImage> images) {
    DumpImages(instance, instance.GetAllocator(), scheduler, cmdbuf, frame, images,
               DumpDirectory());
}

// Records one barrier for the whole set, then the copies, then one barrier back, so every image
// ends in the general layout it came in. The command buffer must be outside a render pass, where
// Vulkan allows image-to-buffer copies.
void DumpImages(const Instance& instance, VmaAllocator allocator, Scheduler& scheduler,
                vk::CommandBuffer cmdbuf, int frame, std::span<const DumpImage> images,
                const std::string& directory) {
    const bool separate_depth_stencil =
        instance.GetVk12Features().separateDepthStencilLayouts != VK_FALSE;
    // Holds the layout each image will have during its copy. Entries that stay general get no
    // image barrier and are read in place.
    std::vector<vk::ImageLayout> layouts(images.size(), vk::ImageLayout::eGeneral);
    std::vector<vk::ImageMemoryBarrier2> to_source;
    std::vector<vk::ImageMemoryBarrier2> to_general;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (!SourceLayoutPossible(images[i].aspect, separate_depth_stencil)) {
            continue;
        }
        layouts[i] = vk::ImageLayout::eTransferSrcOptimal;
        to_source.push_back(LayoutBarrier(images[i], vk::ImageLayout::eGeneral, layouts[i]));
        to_general.push_back(LayoutBarrier(images[i], layouts[i], vk::ImageLayout::eGeneral));
    }
    // Covers the images that keep the general layout: they have no barrier of their own, yet their
    // earlier writes must be finished and visible before the copy reads them.
    const vk::MemoryBarrier2 written{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                     .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                     .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{
        .memoryBarrierCount = 1,
        .pMemoryBarriers = &written,
        .imageMemoryBarrierCount = static_cast<u32>(to_source.size()),
        .pImageMemoryBarriers = to_source.data(),
    });
    for (std::size_t i = 0; i < images.size(); ++i) {
        RecordDump(allocator, scheduler, cmdbuf, frame, images[i], layouts[i], directory);
    }
    // An execution dependency without access masks is enough for images read in place: later
    // commands may overwrite them, and a write after a read only has to wait.
    const vk::MemoryBarrier2 done{.srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                  .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands};
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{
        .memoryBarrierCount = 1,
        .pMemoryBarriers = &done,
        .imageMemoryBarrierCount = static_cast<u32>(to_general.size()),
        .pImageMemoryBarriers = to_general.data(),
    });
    // Printed when the copies are recorded; the files themselves appear later, when the deferred
    // operations run.
    std::printf("Dump: frame %d -> %s\n", frame, directory.c_str());
    std::fflush(stdout);
}

const char* PresentFormatName(vk::Format format) {
    // The UNORM and sRGB variants store their bytes in the same order, so they share a name. Every
    // other format is reported as "rgba".
    return format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eB8G8R8A8Srgb ? "bgra"
                                                                                       : "rgba";
}

} // namespace Vulkan
