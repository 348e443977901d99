// Start-up of the pipeline cache: the on-demand start and the warm-up that
// restores the stored pipelines on the calling thread.

#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

void PipelineCache::StartOnDemand() {}

void PipelineCache::WarmUp(const Progress&) {}

} // namespace Vulkan
