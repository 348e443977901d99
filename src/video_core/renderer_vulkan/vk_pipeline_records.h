#pragma once

#include <optional>
#include <span>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

namespace Shader {
struct Info;
struct StageSpecialization;
} // namespace Shader

// What the on-disk pipeline cache is told of each shader and pipeline built,
// so that a later run rebuilds them at start-up. Until the cache storage is
// running these record nothing.
namespace Vulkan {

void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& fetch,
                        const Shader::StageSpecialization& spec, u64 stage_key, u64 permutation);
void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, u64 permutation, bool is_compute);
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipeline::SerializationSupport& support);
void RegisterPipelineData(ComputePipelineKey key,
                          const ComputePipeline::SerializationSupport& support);

} // namespace Vulkan
