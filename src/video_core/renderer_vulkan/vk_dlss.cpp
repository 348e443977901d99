/*
 * Keeps one process-wide runtime pointer, null until installed; release and acquire make its setup
 * visible to readers.
 */
#include "video_core/renderer_vulkan/vk_dlss.h"

#include <atomic>

namespace Vulkan::Dlss {

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
}

Runtime* Get() {
    return g_runtime.load(std::memory_order_acquire);
}

void Install(Runtime* runtime) {
    g_runtime.store(runtime, std::memory_order_release);
}

} // namespace Vulkan::Dlss
