// Test executables do not link the library's wiring, which installs the step
// that drains the image reaper and frees the spare blocks before a device's
// allocator goes. Without it the spare-block keeper would go on using the
// allocator of a device a test has destroyed. The test build adds this file
// to every test program that links the transfer runtime.

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/texture_cache/image_memory.h"

namespace {

const bool image_reaper_flush_installed = [] {
    Vulkan::Services().flush_image_reaper = VideoCore::ReleaseImageMemory;
    return true;
}();

} // namespace
