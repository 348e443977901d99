#pragma once

#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace VulkanTest {

// Staging buffers in real device memory, standing in for the buffer
// cache's buffers: a plain ring whose space is reused once the GPU has
// passed the tick it was reserved at.
const Vulkan::StagingMemoryServices& TestStagingMemory();

} // namespace VulkanTest
