#pragma once

#include "common/types.h"

namespace Shader::IR {

// The condition a guest branch tests, built into a U1 value by the builder.
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

} // namespace Shader::IR
