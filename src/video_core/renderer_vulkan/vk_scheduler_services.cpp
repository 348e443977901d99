/*
 * Keeps one process-wide, non-owning pointer per optional service, null until installed, exchanged
 * between threads without a lock.
 */
#include "video_core/renderer_vulkan/vk_scheduler_services.h"

#include <atomic>

namespace Vulkan {

namespace {
std::atomic<HostCopyPool*> g_host_copy_pool{nullptr};
std::atomic<TimestampProfiler*> g_timestamp_profiler{nullptr};
} // namespace

// The release store pairs with the acquire load, so a reader that gets the pointer also sees the
// pool's earlier initialisation.
void InstallHostCopyPool(HostCopyPool* pool) {
    g_host_copy_pool.store(pool, std::memory_order_release);
}

HostCopyPool* InstalledHostCopyPool() {
    return g_host_copy_pool.load(std::memory_order_acquire);
}

void InstallTimestampProfiler(TimestampProfiler* profiler) {
    g_timestamp_profiler.store(profiler, std::memory_order_release);
}

TimestampProfiler* InstalledTimestampProfiler() {
    return g_timestamp_profiler.load(std::memory_order_acquire);
}

} // namespace Vulkan
