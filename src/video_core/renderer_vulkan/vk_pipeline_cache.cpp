#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace Vulkan {

std::string PipelineCache::GetShaderName(Shader::HwStage stage, u64 hash,
                                         std::optional<u64> permutation) {
    if (permutation) {
        return fmt::format("{}_{:#018x}_{}", stage, hash, *permutation);
    }
    return fmt::format("{}_{:#018x}", stage, hash);
}

} // namespace Vulkan
