#pragma once

#include <string_view>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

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

// "False", "True", "Scc0", ...; a value outside the enumeration is unreachable.
std::string_view NameOf(Condition condition);

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Condition> : Shader::IR::NameFormatter<Shader::IR::Condition> {};
