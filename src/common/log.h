#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace Common::Log {

enum class Level : int {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
};

// Name printed for a level; only the six named levels exist.
const char* LevelName(Level level);

// Threshold read once from QUARN_GPU_LOG at the first call.
Level Threshold();

// True when a line of this level would be written; ask before formatting.
inline bool ShouldLog(Level level) {
    return static_cast<int>(level) >= static_cast<int>(Threshold());
}

// Writes one whole line to standard error under the process-wide write lock.
void Write(std::string_view log_class, Level level, const char* file, int line,
           const char* function, std::string&& message);

// Threshold for a QUARN_GPU_LOG value (null when unset).
Level ParseThreshold(const char* value);

} // namespace Common::Log

#define QUARN_LOG(log_class, level, ...)                                                         \
    do {                                                                                         \
        if (::Common::Log::ShouldLog(level)) {                                                   \
            ::Common::Log::Write(log_class, level, __FILE__, __LINE__, __func__,                 \
                                 ::fmt::format(__VA_ARGS__));                                    \
        }                                                                                        \
    } while (0)

#define LOG_TRACE(log_class, ...) QUARN_LOG(log_class, ::Common::Log::Level::Trace, __VA_ARGS__)
#define LOG_DEBUG(log_class, ...) QUARN_LOG(log_class, ::Common::Log::Level::Debug, __VA_ARGS__)
#define LOG_INFO(log_class, ...) QUARN_LOG(log_class, ::Common::Log::Level::Info, __VA_ARGS__)
#define LOG_WARNING(log_class, ...) QUARN_LOG(log_class, ::Common::Log::Level::Warning, __VA_ARGS__)
#define LOG_ERROR(log_class, ...) QUARN_LOG(log_class, ::Common::Log::Level::Error, __VA_ARGS__)
#define LOG_CRITICAL(log_class, ...) QUARN_LOG(log_class, ::Common::Log::Level::Critical, __VA_ARGS__)
