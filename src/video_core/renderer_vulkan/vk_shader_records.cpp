/*
 * Provides shader record functions that store nothing: registrations are dropped and lookups
 * answer with false, zero or an empty name.
 */
#include "video_core/renderer_vulkan/vk_pipeline_records.h"

namespace Vulkan {

// Each thread has its own copy, so a value set on one thread is not seen on another.
thread_local bool t_motion_fragment_rejected = false;

void RegisterShaderMeta(const Shader::Info&, const std::optional<Shader::Gcn::FetchShaderData>&,
                        const Shader::StageSpecialization&, u64, u64) {}

void RegisterShaderBinary(std::span<const u32>, u64, u64, bool) {}

u64 TakeBinaryHash(u64) {
    return 0;
}

// The reference arguments stay untouched, so after the false result they hold whatever the caller
// put there.
bool LoadShaderMeta(Serialization::Archive&, Shader::Info&,
                    std::optional<Shader::Gcn::FetchShaderData>&, Shader::StageSpecialization&,
                    u64&, u64&) {
    return false;
}

bool BinaryMatchesMeta(std::span<const u32>, u64, u64, u64, bool) {
    return false;
}

void FindCrowdedShaders() {}

bool IsCrowdedShader(u64) {
    return false;
}

} // namespace Vulkan

namespace Serialization {

std::string ShaderBinaryName(u64, u64, bool) {
    return {};
}

} // namespace Serialization
