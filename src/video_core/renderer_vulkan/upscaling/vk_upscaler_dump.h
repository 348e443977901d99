#pragma once

#include <span>
#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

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

// True, with the present number, when a presented display image is to be dumped.
bool PresentDumpDue(int& number);

// The format name of a presented display image's dump: "bgra" or "rgba".
const char* PresentFormatName(vk::Format format);

} // namespace Vulkan
