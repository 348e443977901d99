/*
 * Defines DrawPipe's destructor and a per-thread flag that starts false.
 */
#include "video_core/renderer_vulkan/vk_draw_pipe.h"

namespace Vulkan {

thread_local bool DrawPipe::on_stage_b = false;

DrawPipe::~DrawPipe() = default;

} // namespace Vulkan
