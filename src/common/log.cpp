/*
 * Turns the QUARN_GPU_LOG text into the threshold ShouldLog compares against, and prints finished
 * lines to standard error; Write does no filtering itself, so the level is checked before calling
 * it.
 */
#include "common/log.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {
namespace {

// Indexed by the numeric value of Level, so the order must match the enum; ParseThreshold also
// casts a position here back to a Level.
constexpr std::array<const char*, 6> kLevelNames{"Trace",   "Debug", "Info",
                                                 "Warning", "Error", "Critical"};

std::mutex& WriteLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

const char* LevelName(Level level) {
    return kLevelNames[static_cast<std::size_t>(level)];
}

Level ParseThreshold(const char* value) {
    if (value == nullptr) {
        return Level::Warning;
    }
    const std::string_view text{value};
    // Only the names are lowered: "debug" matches index 1 and gives Level::Debug, while "DEBUG",
    // like unknown text, ends at Warning.
    for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
        std::string lower{kLevelNames[i]};
        for (char& c : lower) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (text == lower) {
            return static_cast<Level>(i);
        }
    }
    return Level::Warning;
}

Level Threshold() {
    static const Level threshold = ParseThreshold(std::getenv("QUARN_GPU_LOG"));
    return threshold;
}

void Write(std::string_view log_class, Level level, const char* file, int line,
           const char* function, std::string&& message) {
    const char* slash = std::strrchr(file, '/');
    const char* shown = slash != nullptr ? slash + 1 : file;
    std::lock_guard lock{WriteLock()};
    // The precision bounds log_class, since a string_view need not be null-terminated.
    std::fprintf(stderr, "GPU [%.*s] <%s> %s:%d %s: %s\n", static_cast<int>(log_class.size()),
                 log_class.data(), LevelName(level), shown, line, function, message.c_str());
}

} // namespace Common::Log
