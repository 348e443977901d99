#pragma once

#include <unistd.h>

namespace Test {

// A stop cleanup for death tests of the runtime's stops: it says on standard
// error that it ran, as a stop allows (one write, no lock, no allocation).
inline constexpr char kStopCleanupLine[] = "stop cleanup ran\n";

inline void SayStopCleanupRan() noexcept {
    [[maybe_unused]] const ssize_t written =
        ::write(STDERR_FILENO, kStopCleanupLine, sizeof(kStopCleanupLine) - 1);
}

} // namespace Test
