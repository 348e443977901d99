#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace Test {

// The captured standard output without the runtime's timing lines ("Slow
// submit", "Slow image create", ...), which a loaded machine adds from other
// threads at any moment.
inline std::string CapturedStdout() {
    const std::string out = testing::internal::GetCapturedStdout();
    std::string kept;
    for (std::size_t start = 0; start < out.size();) {
        std::size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string_view line{out.data() + start, end - start};
        if (!line.starts_with("Slow submit") && !line.starts_with("Slow image create") &&
            !line.starts_with("Slow shader compile") && !line.starts_with("Slow shader wait")) {
            kept.append(line);
        }
        start = end;
    }
    return kept;
}

// What has reached the standard output so far while it is being captured,
// read from the capture's file without ending the capture: for a test that
// waits for a line another thread prints.
inline std::string CapturedStdoutSoFar() {
    std::ifstream file{"/proc/self/fd/1", std::ios::binary};
    return std::string{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

} // namespace Test
