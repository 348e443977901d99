#pragma once

#include <vector>

#include "common/types.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
namespace IR {
struct Program;
}
namespace Backend {
struct Bindings;
}
} // namespace Shader

namespace Shader::Backend::SPIRV {

// The SPIR-V module of one translated stage, as 32-bit words. Advances the
// binding counters by the stage's resources and its pushed user data.
std::vector<u32> EmitSPIRV(const Profile& profile, const RuntimeInfo& runtime_info,
                           const IR::Program& program, Bindings& bindings);

} // namespace Shader::Backend::SPIRV
