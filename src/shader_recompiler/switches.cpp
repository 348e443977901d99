#include <cstdlib>

#include "shader_recompiler/switches.h"

namespace Shader {

bool OnUnlessZero(const char* value) {
    return value == nullptr || value[0] != '0';
}

bool LdsSizeIsKey() {
    static const bool enabled = OnUnlessZero(std::getenv("QUARN_LDS_SIZE_KEY"));
    return enabled;
}

bool EffectSharpFilterEnabled() {
    static const bool enabled = OnUnlessZero(std::getenv("QUARN_EFFECT_SHARP_FILTER"));
    return enabled;
}

} // namespace Shader
