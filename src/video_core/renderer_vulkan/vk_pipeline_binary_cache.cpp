/*
 * Creates a graphics pipeline through the given Vulkan cache and adds the wall-clock time of the
 * driver call to a process-wide counter, whether or not creation succeeded.
 */
#include <chrono>

#include "video_core/renderer_vulkan/vk_pipeline_binary_cache.h"

namespace Vulkan {

std::atomic<u64> g_quarn_pipeline_driver_ns{0};

std::pair<vk::Result, vk::UniquePipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const GraphicsPipelineKey&, const vk::PipelineBinaryKeyKHR&, const std::filesystem::path&) {
    const auto start = std::chrono::steady_clock::now();
    auto [result, pipeline] = device.createGraphicsPipelineUnique(cache, info);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Relaxed order is enough because the counter publishes no other data; additions from several
    // threads are still not lost.
    g_quarn_pipeline_driver_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
        std::memory_order_relaxed);
    return {result, std::move(pipeline)};
}

} // namespace Vulkan
