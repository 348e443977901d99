/*
 * Names a Condition by using its value as a table index, so the names must follow the enumerators'
 * order; a value of 8 or more stops.
 */
#include <array>

#include "common/assert.h"
#include "shader_recompiler/ir/condition.h"

namespace Shader::IR {

std::string_view NameOf(Condition condition) {
    static constexpr std::array<std::string_view, 8> kNames{
        "False", "True", "Scc0", "Scc1", "Vccz", "Vccnz", "Execz", "Execnz",
    };
    const auto index = static_cast<u32>(condition);
    if (index >= kNames.size()) {
        UNREACHABLE_MSG("Invalid condition={}", index);
    }
    return kNames[index];
}

} // namespace Shader::IR
