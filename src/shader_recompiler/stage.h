#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader {

// The hardware stage a program runs as.
enum class HwStage : u32 {
    Fragment = 0,
    Vertex = 1,
    Geometry = 2,
    Export = 3,
    Hull = 4,
    Local = 5,
    Compute = 6,
};

// The software stage a program is compiled for.
enum class SwStage : u32 {
    Fragment = 0,
    TessellationControl = 1,
    TessellationEval = 2,
    Vertex = 3,
    Geometry = 4,
    Compute = 5,
};

// "fs", "vs", ...: the names dump and cache files carry.
std::string_view NameOf(HwStage stage);

} // namespace Shader

template <>
struct fmt::formatter<Shader::HwStage> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::HwStage stage, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::NameOf(stage), ctx);
    }
};
