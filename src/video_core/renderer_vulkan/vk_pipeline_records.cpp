#include "video_core/renderer_vulkan/vk_pipeline_records.h"

namespace Vulkan {

void RegisterShaderMeta(const Shader::Info&, const std::optional<Shader::Gcn::FetchShaderData>&,
                        const Shader::StageSpecialization&, u64, u64) {}

void RegisterShaderBinary(std::span<const u32>, u64, u64, bool) {}

void RegisterPipelineData(const GraphicsPipelineKey&, u64,
                          const GraphicsPipeline::SerializationSupport&) {}

void RegisterPipelineData(ComputePipelineKey, const ComputePipeline::SerializationSupport&) {}

} // namespace Vulkan
