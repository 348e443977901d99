/*
 * Defines the ring's destructor, beside the include of the buffer header.
 */
#include "video_core/renderer_vulkan/vk_constant_ring.h"

#include "video_core/buffer_cache/buffer.h"

namespace Vulkan {

ConstantRing::~ConstantRing() = default;

} // namespace Vulkan
