/*
 * Holds process-wide switches. Those from the environment are judged by the first character of
 * their value and cached in a function-local static on the first call, so later changes to the
 * environment go unnoticed. The workgroup split is instead a shared atomic with a setter.
 */
#include <atomic>
#include <cstdlib>

#include "shader_recompiler/switches.h"

namespace Shader {

bool OnUnlessZero(const char* value) {
    return value == nullptr || value[0] != '0';
}

bool OnWhenOne(const char* value) {
    return value != nullptr && value[0] == '1';
}

namespace {
std::atomic<bool> g_workgroup_split{false};
} // Anonymous namespace

bool WorkgroupSplitOn() {
    // Relaxed order covers the flag alone; it does not make other data written before the store
    // visible.
    return g_workgroup_split.load(std::memory_order_relaxed);
}

void SetWorkgroupSplit(bool on) {
    g_workgroup_split.store(on, std::memory_order_relaxed);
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

namespace Shader::Gcn {

bool ClampLegacyMath() {
    static const bool enabled = OnWhenOne(std::getenv("QUARN_CLAMP_LEGACY_MATH"));
    return enabled;
}

} // namespace Shader::Gcn
