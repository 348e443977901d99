#include "common/emulator_settings.h"

#include <cstdlib>

namespace EmulatorSettingsImpl {

bool Flag(const char* name, bool default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    return value[0] == '1' || value[0] == 't' || value[0] == 'y';
}

long Number(const char* name, long default_value) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return default_value;
    }
    return std::strtol(value, nullptr, 10);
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

} // namespace EmulatorSettingsImpl
