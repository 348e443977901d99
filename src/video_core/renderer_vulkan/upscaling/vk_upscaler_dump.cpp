#include "video_core/renderer_vulkan/upscaling/vk_upscaler_dump.h"

namespace Vulkan {

int DumpFrame() {
    return -1;
}

void DumpImages(const Instance&, Scheduler&, vk::CommandBuffer, int, std::span<const DumpImage>) {}

bool PresentDumpDue(int&) {
    return false;
}

const char* PresentFormatName(vk::Format format) {
    return format == vk::Format::eB8G8R8A8Unorm || format == vk::Format::eB8G8R8A8Srgb ? "bgra"
                                                                                       : "rgba";
}

} // namespace Vulkan
