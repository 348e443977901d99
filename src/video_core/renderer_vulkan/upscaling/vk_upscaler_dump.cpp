#include "video_core/renderer_vulkan/upscaling/vk_upscaler_dump.h"

namespace Vulkan {

int DumpFrame() {
    return -1;
}

void DumpImages(const Instance&, Scheduler&, vk::CommandBuffer, int, std::span<const DumpImage>) {}

bool PresentDumpDue(int&) {
    return false;
}

} // namespace Vulkan
