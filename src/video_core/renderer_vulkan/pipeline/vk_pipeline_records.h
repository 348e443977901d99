#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/serialization.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"

namespace Shader {
struct Info;
struct StageSpecialization;
} // namespace Shader

// What the on-disk pipeline cache is told of each shader and pipeline built,
// so that a later run rebuilds them at start-up, and the readers of those
// records. Writers do nothing while the cache storage is closed.
namespace Vulkan {

// The tag before the stage prints of a graphics pipeline record: "SPRT".
inline constexpr u32 StagePrintsMagic = 0x54525053;

// Pipeline records: "c_<key>" and "g_<key hash>" PipelineKey files.
void RegisterPipelineData(const GraphicsPipelineKey& key, u64 key_hash,
                          const GraphicsPipeline::SerializationSupport& support);
void RegisterPipelineData(ComputePipelineKey key,
                          const ComputePipeline::SerializationSupport& support);
// Removes the pipeline record of a key: one of its stages is gone from the
// cache, so that the record can never be restored again.
void RemovePipelineRecord(const GraphicsPipelineKey& key);
void RemovePipelineRecord(ComputePipelineKey key);

// The vertex-input and multisample state stored with a graphics pipeline and
// its auxiliary tessellation SPIR-V. Deserialize refuses (false, support left
// as it was) counts above 32, short records and multisample values the driver
// would not accept; it leaves the multisample state's pointers null.
void SerializeSupport(Serialization::Writer& writer,
                      const GraphicsPipeline::SerializationSupport& support);
bool DeserializeSupport(Serialization::Reader& reader,
                        GraphicsPipeline::SerializationSupport& support);

// Stage prints: the digest of the SPIR-V each stored stage was built with.
extern std::atomic<u32> g_stale_stage_pipelines;
// Stored pipelines a background warm-up skipped for motion vectors, and those
// of them whose vertex stage is no motion one now.
extern std::atomic<u32> g_motion_fragment_pipelines;
extern std::atomic<u32> g_motion_fragment_pairs;
u64 StagePrint(u64 stage_key);
void NoteStagePrint(u64 stage_key, u64 print, bool replace);
// The six prints at the reader's position; all zero when the record ends
// there or carries no "SPRT" tag. Throws Serialization::CorruptRecord when
// the record ends inside the tag or the prints.
std::array<u64, 6> ReadStagePrints(Serialization::Archive& archive);
bool StageMatchesPrint(u64 recorded, u64 current);

// Shader records: a permutation's description ("<stage key>.meta") and its
// SPIR-V ("<ShaderBinaryName>.spv").
void RegisterShaderMeta(const Shader::Info& info,
                        const std::optional<Shader::Gcn::FetchShaderData>& fetch,
                        const Shader::StageSpecialization& spec, u64 stage_key, u64 permutation);
void RegisterShaderBinary(std::span<const u32> spirv, u64 hash, u64 permutation, bool is_compute);
// Removes and returns the digest kept for the stage key; 0 when none.
u64 TakeBinaryHash(u64 stage_key);

// Parses a description into info, fetch and spec (spec.info must point at
// info). False when it is refused: another version, a corrupt record, a
// walker code the recompiler refuses, or an object-motion vertex or fragment
// stage. Never ends the process on bad bytes.
bool LoadShaderMeta(Serialization::Archive& archive, Shader::Info& info,
                    std::optional<Shader::Gcn::FetchShaderData>& fetch,
                    Shader::StageSpecialization& spec, u64& permutation, u64& digest);
// Whether SPIR-V read back belongs to its description; queues removal of
// both files when it does not.
bool BinaryMatchesMeta(std::span<const u32> spirv, u64 digest, u64 hash, u64 permutation,
                       bool compute);
// Set when a description is refused for being an object-motion fragment stage.
extern thread_local bool t_motion_fragment_rejected;

// Shaders left with 100 or more stored SPIR-V files: their files are removed
// and their descriptions are skipped by the warm-up.
void FindCrowdedShaders();
bool IsCrowdedShader(u64 hash);

} // namespace Vulkan

namespace Serialization {
// The SPIR-V file's name (without extension) of permutation p of shader h.
std::string ShaderBinaryName(u64 hash, u64 permutation, bool compute);
} // namespace Serialization
