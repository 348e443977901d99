/*
 * Turns a hardware stage into its short name through a table in enum order; values past its end
 * give "unknown".
 */
#include <array>

#include "shader_recompiler/stage.h"

namespace Shader {

std::string_view NameOf(HwStage stage) {
    static constexpr std::array<std::string_view, 7> kNames{"fs", "vs", "gs", "es",
                                                             "hs", "ls", "cs"};
    const u32 value = static_cast<u32>(stage);
    return value < kNames.size() ? kNames[value] : "unknown";
}

} // namespace Shader
