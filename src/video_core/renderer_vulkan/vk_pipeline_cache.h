#pragma once

#include <optional>
#include <string>

#include "common/types.h"
#include "shader_recompiler/stage.h"

namespace Vulkan {

class PipelineCache {
public:
    // "vs_0x0123456789abcdef", with "_<permutation>" appended when given.
    static std::string GetShaderName(Shader::HwStage stage, u64 hash,
                                     std::optional<u64> permutation = {});
};

} // namespace Vulkan
