#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {

// Vulkan format compatibility class as a bit mask; a block-compressed class
// also carries the bit of the plain class of its block size.
using CompatibilityClass = u32;

// The class of a format; a format outside the table has none (0).
CompatibilityClass FormatClass(vk::Format format);
bool HasFormatClass(vk::Format format);

// Whether a view of format `view` may be used on an image of format `base`:
// equal formats, or a view class with no bit the base class lacks. A format
// outside the table is compatible only with itself.
bool IsVulkanFormatCompatible(vk::Format base, vk::Format view);

} // namespace VideoCore
