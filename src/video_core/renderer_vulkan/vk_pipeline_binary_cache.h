#pragma once

#include <atomic>
#include <filesystem>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline_key.h"

namespace Vulkan {

// Nanoseconds the driver spent creating graphics pipelines.
extern std::atomic<u64> g_quarn_pipeline_driver_ns;

// Creates a graphics pipeline on `cache`; the driver's time is counted.
std::pair<vk::Result, vk::UniquePipeline> CreateCachedGraphicsPipeline(
    vk::Device device, vk::PipelineCache cache, const vk::GraphicsPipelineCreateInfo& info,
    const GraphicsPipelineKey& key, const vk::PipelineBinaryKeyKHR& global_key,
    const std::filesystem::path& folder);

} // namespace Vulkan
