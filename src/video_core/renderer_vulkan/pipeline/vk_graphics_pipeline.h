#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_common.h"

namespace Vulkan {

// Time spent in graphics pipeline constructors, and how many ended with a
// pipeline.
extern std::atomic<u64> g_quarn_pipeline_total_ns;
extern std::atomic<u32> g_quarn_pipelines_built;

inline constexpr std::size_t kMaxVertexInputs = 32;
template <typename T>
using VertexInputList = boost::container::static_vector<T, kMaxVertexInputs>;

// One vertex binding as the game's registers and V#s describe it.
struct VertexBindingCheck {
    u32 binding;
    u32 stride;
    bool instanced;
    u32 divisor;
};

// Whether a draw's vertex bindings can reach the device: at most 32, each
// binding number inside the device's limits and used once, each stride at
// most the device's limit, each instance divisor non-zero (the zero-divisor
// feature is not enabled). Logs one error line for the first that cannot.
bool VertexBindingsUsable(const Instance& instance, std::span<const VertexBindingCheck> bindings);

class GraphicsPipeline : public Pipeline {
public:
    // What a stored pipeline record keeps so that it rebuilds the same
    // pipeline without the guest's memory.
    struct SerializationSupport {
        VertexInputList<vk::VertexInputAttributeDescription> vertex_attributes;
        VertexInputList<vk::VertexInputBindingDescription> vertex_bindings;
        VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> binding_divisors;
        vk::PipelineMultisampleStateCreateInfo multisample_state{};
        std::vector<u32> aux_tcs_spirv;
        std::vector<u32> aux_tes_spirv;
        std::vector<u32> discard_fs_spirv;
    };

    // Stages by logical stage: fragment, tessellation control, tessellation
    // evaluation, vertex, geometry, compute (never present here).
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache,
                     std::span<const Shader::Info* const, kMaxShaderStages> infos,
                     std::span<const Shader::RuntimeInfo, kMaxShaderStages> runtime_infos,
                     std::optional<const Shader::Gcn::FetchShaderData> fetch_shader,
                     std::span<const vk::ShaderModule, kMaxShaderStages> modules,
                     SerializationSupport& support, bool preloading);
    ~GraphicsPipeline() override;

    // The fetch shader's vertex inputs as attribute, binding and divisor
    // descriptions, and the V# of each attribute. The static form lists
    // divisors apart; the dynamic form (binding description 2) puts them in
    // the bindings and leaves the divisor list alone. False, with one error
    // line and nothing added, when the inputs cannot reach the device (see
    // VertexBindingUsable).
    template <typename Attribute, typename Binding>
    bool GetVertexInputs(VertexInputList<Attribute>& attributes,
                         VertexInputList<Binding>& bindings,
                         VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                         VertexInputList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                         u32 step_rate_1) const;

    const GraphicsPipelineKey key;
    const std::optional<const Shader::Gcn::FetchShaderData> fetch_shader;
    vk::UniquePipeline squaring_pipeline;
};

} // namespace Vulkan
