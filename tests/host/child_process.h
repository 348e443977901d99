#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Test {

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
