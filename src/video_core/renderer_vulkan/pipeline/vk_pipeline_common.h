#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct Info;
struct Profile;
struct PushData;
} // namespace Shader

namespace Vulkan {

class Instance;
class Scheduler;
class DescriptorHeap;

// Stage slots in logical-stage order: fragment, tessellation control,
// tessellation evaluation, vertex, geometry, compute.
inline constexpr std::size_t kMaxShaderStages = 6;
inline constexpr std::size_t kComputeStage = 5;

vk::ShaderStageFlagBits LogicalStageToStageBit(std::size_t stage);

using DescSetBindings = boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32>;

// Every resource of every present stage under one running binding number,
// in the order the shader back end numbered them.
DescSetBindings GatherDescSetBindings(std::span<const Shader::Info* const> stages);

// Whether a set of `num_descriptors` is pushed rather than taken from the heap.
bool UsesPushDescriptors(const Instance& instance, u32 num_descriptors);

// What graphics and compute pipelines share: the pipeline, its layout and
// its one descriptor set layout, the stages it was built from, and the
// binding of a draw's or dispatch's resources.
class Pipeline {
public:
    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
             bool is_compute = false);
    virtual ~Pipeline();

    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The names of the pipeline's shaders, in stage order, comma-separated.
    std::string GetDebugString() const;

    // Records the push constants and the bindings of one draw or dispatch.
    // The writes hold one entry per binding in the layout's numbering; their
    // dstSet is filled here. The caller may reuse the writes, what they point
    // to and the push block as soon as this returns.
    void BindResources(std::vector<vk::WriteDescriptorSet>& set_writes,
                       const Shader::PushData& push_data) const;

    vk::PipelineBindPoint BindPoint() const {
        return is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    }
    vk::ShaderStageFlags PushConstantStages() const;

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_layout;
    std::array<const Shader::Info*, kMaxShaderStages> stages{};
    bool uses_push_descriptors = false;
    const bool is_compute;

protected:
    // Builds desc_layout from the recorded stages and chooses between push
    // descriptors and heap sets. `failure` is the assertion's message.
    void CreateDescSetLayout(const char* failure);
};

// Space BindResources reserves in the record chunk for a stored copy of the
// writes and everything they point to.
std::size_t PushDescriptorCopySize(std::span<const vk::WriteDescriptorSet> writes);

} // namespace Vulkan
