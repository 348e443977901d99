#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sanitizer_defaults.h"

namespace Test {

// The address sanitizer's settings for a child that runs the runtime: its
// memory faults go to the runtime's handler, no leak check at exit, and the
// shadow kept as every program of the tests keeps it.
inline const std::string kChildSanitizerOptions =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:" + std::string{Host::kSanitizerShadowOptions};

// What a finished child process left behind.
struct ChildResult {
    bool exited = false;
    int status = -1;  // exit status when exited, else the signal that ended it
    std::string out;
    std::string err;
};

// Runs a program with extra environment entries ("NAME=value") and waits for
// it, killing it after the timeout.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int timeout_seconds = 30);

// How many times `part` stands in `text` (overlapping ones counted).
std::size_t CountOf(const std::string& text, const std::string& part);

} // namespace Test
