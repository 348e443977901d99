#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace Vulkan::FrameCapture {

std::atomic<u32> state{0};

namespace {

// Display buffers are never forgotten. The first ones are also kept in a
// fixed list that the recording thread scans without the lock.
constexpr u32 kListed = 16;

std::mutex display_mutex;
std::vector<u64> display_buffers;
std::array<u64, kListed> display_list{};
std::atomic<u32> display_count{0};

} // namespace

void Poll() {}

bool IsDisplayBuffer(u64 address) {
    const u32 listed = display_count.load(std::memory_order_acquire);
    const auto listed_end = display_list.begin() + listed;
    if (std::find(display_list.begin(), listed_end, address) != listed_end) {
        return true;
    }
    if (listed < kListed) {
        return false;
    }
    std::scoped_lock lock{display_mutex};
    return std::ranges::find(display_buffers, address) != display_buffers.end();
}

void AddDisplayBuffer(VAddr address) {
    std::scoped_lock lock{display_mutex};
    if (std::ranges::find(display_buffers, address) != display_buffers.end()) {
        return;
    }
    display_buffers.push_back(address);
    const u32 listed = display_count.load(std::memory_order_relaxed);
    if (listed < kListed) {
        display_list[listed] = address;
        display_count.store(listed + 1, std::memory_order_release);
    }
}

// No capture is ever started here, so there is no entry to add to.
void Draw(u64, u64, u32, u32) {}

void Dispatch(u64, u32, u32, u32) {}

void Note(const char*) {}

void Buffer(u64, u32, u64, const void*, u64) {}

} // namespace Vulkan::FrameCapture
