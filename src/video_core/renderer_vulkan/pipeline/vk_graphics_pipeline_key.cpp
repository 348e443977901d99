/*
 * Treats the key as one run of raw bytes, so stale data in a pad byte makes equal keys differ.
 */
#include <cstring>

#include <xxhash.h>

#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"

namespace Vulkan {

u64 GraphicsPipelineKey::Hash() const {
    return XXH3_64bits(this, sizeof(GraphicsPipelineKey));
}

bool GraphicsPipelineKey::operator==(const GraphicsPipelineKey& other) const {
    return std::memcmp(this, &other, sizeof(GraphicsPipelineKey)) == 0;
}

} // namespace Vulkan
