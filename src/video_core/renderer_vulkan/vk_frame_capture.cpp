/*
 * Capture hooks that do nothing: state starts at zero and no address counts as a display buffer.
 */
#include "video_core/renderer_vulkan/vk_frame_capture.h"

namespace Vulkan::FrameCapture {

std::atomic<u32> state{0};

void Poll() {}

bool IsDisplayBuffer(u64) {
    return false;
}

void AddDisplayBuffer(VAddr) {}

void Draw(u64, u64, u32, u32) {}

void Dispatch(u64, u32, u32, u32) {}

void Note(const char*) {}

} // namespace Vulkan::FrameCapture
