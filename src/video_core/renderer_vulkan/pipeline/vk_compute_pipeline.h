#pragma once

#include <optional>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_common.h"

namespace Vulkan {

// The permutation key of a compute program.
using ComputePipelineKey = u64;

// What the subgroup size a compute stage requires depends on.
struct SubgroupFacts {
    bool size_control = false;
    u32 min_size = 0;
    u32 max_size = 0;
    vk::ShaderStageFlags required_size_stages{};
    u32 default_size = 0;
    // Instance::FixedComputeSubgroupSize.
    bool fixed_default = false;
};

SubgroupFacts DeviceSubgroupFacts(const Instance& instance);

// The subgroup size to require of a compute stage, or none to let the
// driver choose. A size is only required of a device that allows it for
// compute stages.
std::optional<u32> RequiredComputeSubgroupSize(const SubgroupFacts& facts);

class ComputePipeline : public Pipeline {
public:
    // Compute pipelines keep nothing for the on-disk cache.
    struct SerializationSupport {};

    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey compute_key, const Shader::Info& info,
                    vk::ShaderModule module, SerializationSupport& serialization_support,
                    bool preloading);
    ~ComputePipeline() override;

    ComputePipelineKey compute_key;
};

} // namespace Vulkan
