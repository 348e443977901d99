// Debug labels in the draw scheduler's command buffer.
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

void Rasterizer::ScopedMarkerInsert(std::string_view, bool) {}

void Rasterizer::ScopeMarkerBegin(std::string_view, bool) {}

void Rasterizer::ScopeMarkerEnd(bool) {}

void Rasterizer::ScopedMarkerInsertColor(std::string_view, u32, bool) {}

} // namespace Vulkan
