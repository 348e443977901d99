/*
 * Builds the Vulkan compute pipeline of one shader module and settles which subgroup size its
 * stage must run with. DeviceSubgroupFacts copies the device's subgroup properties into a plain
 * struct, RequiredComputeSubgroupSize decides from that struct alone, and the constructor chains
 * the answer into the stage. Along the way the constructor creates the descriptor set layout, then
 * the pipeline layout that refers to it, then the pipeline.
 */
#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

namespace {
constexpr u32 kWaveSize = 64;
} // namespace

SubgroupFacts DeviceSubgroupFacts(const Instance& instance) {
    const auto& props = instance.GetVk13Properties();
    return {
        .size_control = instance.GetVk13Features().subgroupSizeControl == VK_TRUE,
        .min_size = props.minSubgroupSize,
        .max_size = props.maxSubgroupSize,
        .required_size_stages = props.requiredSubgroupSizeStages,
        .default_size = instance.GetVk11Properties().subgroupSize,
        .fixed_default = instance.FixedComputeSubgroupSize(),
    };
}

// The checks run in order and the first match wins. With compute among the stages, size control on
// and max_size 128 the result is 64. With max_size 32 the first choice is out, and a fixed default
// of 32 gives 32.
std::optional<u32> RequiredComputeSubgroupSize(const SubgroupFacts& facts) {
    if (!(facts.required_size_stages & vk::ShaderStageFlagBits::eCompute)) {
        return std::nullopt;
    }
    if (facts.size_control && facts.max_size >= kWaveSize) {
        return kWaveSize;
    }
    if (facts.fixed_default) {
        return facts.default_size;
    }
    return std::nullopt;
}

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey compute_key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport&, bool)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, true},
      compute_key{compute_key_} {
    // Set before GetDebugString and CreateDescSetLayout, which are not handed the shader info.
    // Just the address is kept, so info has to outlive its use through stages.
    stages[kComputeStage] = &info;
    const std::string debug_string = GetDebugString();
    const vk::Device device = instance.GetDevice();

    const std::optional<u32> subgroup_size =
        RequiredComputeSubgroupSize(DeviceSubgroupFacts(instance));
    // The 0 used when no size is required never reaches the driver, because the stage chains this
    // struct only if subgroup_size holds a value.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_info{
        .requiredSubgroupSize = subgroup_size.value_or(0),
    };

    CreateDescSetLayout("Failed to create compute descriptor set layout");

    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
        .offset = 0,
        .size = sizeof(Shader::PushData),
    };
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    const vk::PipelineLayoutCreateInfo layout_info{
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    };
    auto [layout_result, layout] = device.createPipelineLayoutUnique(layout_info);
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create compute pipeline layout: {}",
               vk::to_string(layout_result));
    // The member takes ownership here, and both the pipeline info and the object name below read
    // the handle from it.
    pipeline_layout = std::move(layout);
    SetObjectName(device, *pipeline_layout, "Compute PipelineLayout {}", debug_string);

    const vk::ComputePipelineCreateInfo pipeline_info{
        .stage =
            {
                .pNext = subgroup_size ? &subgroup_info : nullptr,
                .stage = vk::ShaderStageFlagBits::eCompute,
                .module = module,
                .pName = "main",
            },
        .layout = *pipeline_layout,
    };
    auto [result, created] = device.createComputePipelineUnique(pipeline_cache, pipeline_info);
    // A failed creation is an assertion, with no second attempt.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create compute pipeline: {}",
               vk::to_string(result));
    pipeline = std::move(created);
    SetObjectName(device, *pipeline, "Compute Pipeline {}", debug_string);
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
