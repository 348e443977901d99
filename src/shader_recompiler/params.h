#pragma once

#include <span>

#include "common/types.h"

namespace Shader {

// What the pipeline cache hands over for one stage's program.
struct ShaderParams {
    // The stage's 16 user-data registers.
    const u32* user_data;
    std::span<const u32> code;
    u64 hash;

    VAddr Base() const {
        return reinterpret_cast<VAddr>(code.data());
    }
};

} // namespace Shader
