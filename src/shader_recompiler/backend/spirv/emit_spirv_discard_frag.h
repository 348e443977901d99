#pragma once

#include <array>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/spirv/builder/spirv_module.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Backend::SPIRV {

// A fragment stage of its own for pipelines whose vertex stage exports user
// clip distances the host cannot clip with: every fragment with a negative
// distance is demoted, nothing is written.
class DiscardShaderEmitter {
public:
    explicit DiscardShaderEmitter(const OutputMap& outputs);

    void EmitDiscardShader();
    std::vector<u32> Assemble() const {
        return module.Assemble();
    }

private:
    using Id = SpirvBuilder::Id;

    SpirvBuilder::Module module{0x00010500};
    Id void_id;
    Id bool_id;
    Id f32_id;
    Id f32vec4_id;
    Id f32_zero;
    // (position vector, component) of each clip distance, vector-major.
    std::vector<std::pair<u32, u32>> clip_distances;
};

std::vector<u32> EmitDiscardFragmentShader(const OutputMap& outputs);

} // namespace Shader::Backend::SPIRV
