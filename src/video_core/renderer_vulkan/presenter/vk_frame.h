#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

namespace Vulkan {

// One presentable image of the presenter, with what orders its use.
struct Frame {
    u32 width = 0;
    u32 height = 0;
    VmaAllocation allocation = nullptr;
    vk::Image image{};
    vk::ImageView image_view{};
    // Signalled when the present submission that used the frame has finished.
    vk::Fence present_done{};
    // Timeline semaphore of the scheduler whose submission rendered the frame.
    vk::Semaphore ready_semaphore{};
    u64 ready_tick = 0;
    bool is_hdr = false;
    u8 index = 0;
};

} // namespace Vulkan
