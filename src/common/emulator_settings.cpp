/*
 * Turns environment variables into typed settings. The getters keep their first result in a
 * function-local static, whose initialization is thread-safe, so a later change to the environment
 * has no effect on them. The two Parse functions hold the rules that depend on more than a plain
 * number and take their input as arguments.
 */
#include "common/emulator_settings.h"

#include <algorithm>
#include <cstdlib>

namespace EmulatorSettingsImpl {

bool Flag(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    // Only the first character counts and case matters: "true" and "yes" are on, while "True",
    // "on" and an empty value are off, even where the default is on.
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

long Number(const char* name, long default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    // Text without a leading number gives 0, not the default.
    return std::strtol(value, nullptr, 10);
}

long GetReadbacksMode() {
    static const long mode = Number("QUARN_READBACKS", 1);
    return mode;
}

bool IsVkHostMarkersEnabled() {
    static const bool enabled = Flag("QUARN_VK_MARKERS", false);
    return enabled;
}

bool IsVkGuestMarkersEnabled() {
    static const bool enabled = Flag("QUARN_VK_MARKERS", false);
    return enabled;
}

bool IsNullGPU() {
    static const bool enabled = Flag("QUARN_NULL_GPU", false);
    return enabled;
}

bool IsPipelineCacheEnabled() {
    static const bool enabled = Flag("QUARN_PIPELINE_CACHE", true);
    return enabled;
}

bool IsReadbackLinearImagesEnabled() {
    static const bool enabled = Flag("QUARN_READBACK_LINEAR", false);
    return enabled;
}

bool IsDumpShaders() {
    static const bool enabled = Flag("QUARN_DUMP_SHADERS", false);
    return enabled;
}

u32 ParseVblankFrequency(const char* value) {
    if (value == nullptr) {
        return 60;
    }
    const long parsed = std::strtol(value, nullptr, 10);
    if (parsed <= 0) {
        return 480;
    }
    return parsed > 0xFFFFFFFFL ? 0xFFFFFFFFu : static_cast<u32>(parsed);
}

u32 GetVblankFrequency() {
    static const u32 frequency = ParseVblankFrequency(std::getenv("QUARN_VBLANK_HZ"));
    return frequency;
}

u32 GetInternalScreenWidth() {
    static const u32 value = static_cast<u32>(Number("QUARN_INTERNAL_WIDTH", 1920));
    return value;
}

u32 GetInternalScreenHeight() {
    static const u32 value = static_cast<u32>(Number("QUARN_INTERNAL_HEIGHT", 1080));
    return value;
}

u32 ParseFrameLimit(const char* fps_value, const char* vblank_value, u32 (*display_hz)()) {
    if (fps_value != nullptr) {
        char* end = nullptr;
        const long parsed = std::strtol(fps_value, &end, 10);
        // An unmoved end means no digits were found, which tells "abc" from a real "0". "0"
        // therefore means no limit even in fast vblank mode, while "abc" and "-5" fall through to
        // the rule below.
        if (end != fps_value && parsed >= 0) {
            return parsed > 0xFFFFFFFFL ? 0xFFFFFFFFu : static_cast<u32>(parsed);
        }
    }
    // Matches the values for which ParseVblankFrequency returns 480.
    const bool fast_vblank = vblank_value != nullptr && std::strtol(vblank_value, nullptr, 10) <= 0;
    if (!fast_vblank) {
        return 0;
    }
    return std::min<u32>(display_hz(), 120);
}

u32 GetFrameLimit(u32 (*display_hz)()) {
    // Only the first call's display_hz can be used; later calls return the stored limit.
    static const u32 limit =
        ParseFrameLimit(std::getenv("QUARN_FPS_LIMIT"), std::getenv("QUARN_VBLANK_HZ"), display_hz);
    return limit;
}

} // namespace EmulatorSettingsImpl
