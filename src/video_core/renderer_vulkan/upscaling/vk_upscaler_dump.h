#pragma once

#include <chrono>
#include <span>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

class Instance;
class Scheduler;

// One image of an upscale to copy to host memory and write as a raw file. The
// image is in the general layout when the dump is recorded.
struct DumpImage {
    vk::Image image{};
    u32 width = 0;
    u32 height = 0;
    u32 bytes_per_pixel = 0;
    std::string name;
    std::string format_name;
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
};

// The frame number to dump this upscale run with, or -1 when no dump is due.
int DumpFrame();

// Records the copies of the images into host buffers and has the files
// written once the GPU has passed the current tick.
void DumpImages(const Instance& instance, Scheduler& scheduler, vk::CommandBuffer cmdbuf, int frame,
                std::span<const DumpImage> images);

// DumpImages with the allocator of the host buffers and the folder of the
// files given.
void DumpImages(const Instance& instance, VmaAllocator allocator, Scheduler& scheduler,
                vk::CommandBuffer cmdbuf, int frame, std::span<const DumpImage> images,
                const std::string& directory);

// True, with the present number, when a presented display image is to be dumped.
bool PresentDumpDue(int& number);

// The format name of a presented display image's dump: "bgra" or "rgba".
const char* PresentFormatName(vk::Format format);

// Where the dumps go: QUARN_DUMP_DIR when set and not empty, else "out/dump";
// read once. The folder is not created.
const std::string& DumpDirectory();

// "DIR/fNNN_NAME_WxH_FORMAT.raw", at most 511 characters.
std::string DumpFilePath(const std::string& directory, int frame, const DumpImage& image);

// Frame dumps on request. Every 30th upscale run outside a burst looks for the
// trigger file; deleting it starts a burst of frames numbered from 0.
class FrameDumpTrigger {
public:
    // An empty path never dumps; a burst is at least one frame.
    FrameDumpTrigger(std::string path, long burst_length);
    // QUARN_DUMP_TRIGGER and QUARN_DUMP_FRAMES (8 frames when unset).
    static FrameDumpTrigger FromEnvironment();

    // The frame number of this run, or -1.
    int Next();

private:
    std::string path;
    int burst_length;
    int remaining = 0;
    int next_frame = 0;
    u32 polls = 0;
};

// Dumps of presented display images on request: the trigger file is looked
// for at most every 250 ms while no dumps remain; deleting it grants `count`
// dumps, numbered on from the previous ones.
class PresentDumpTrigger {
public:
    using Clock = std::chrono::steady_clock;

    // An empty path never dumps; a trigger grants at least one dump.
    PresentDumpTrigger(std::string path, long count);
    // QUARN_PRESENT_DUMP_TRIGGER and QUARN_PRESENT_DUMP_COUNT (1 when unset).
    static PresentDumpTrigger FromEnvironment();

    // True, with the present number, when this presented image is dumped.
    bool Due(int& number, Clock::time_point now);

private:
    std::string path;
    int count;
    int remaining = 0;
    int next_number = 0;
    bool polled = false;
    Clock::time_point last_poll{};
};

} // namespace Vulkan
