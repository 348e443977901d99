#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Test {

// How the address sanitizer keeps its shadow in the test programs and the
// hosts they start: in huge pages, and cleared with stores. The software
// Vulkan driver makes and frees allocations of hundreds of megabytes with
// each device, whose shadow would cost a page fault for every 32 KiB; in huge
// pages it costs one for every 16 MiB, and a shadow range cleared with stores,
// rather than mapped afresh, is not paid for again by the next allocation
// there.
#define QUARN_TEST_SHADOW_OPTIONS \
    "no_huge_pages_for_shadow=0:clear_shadow_mmap_threshold=1099511627776"

// The address sanitizer's settings for a child that runs the runtime: its
// memory faults go to the runtime's handler, no leak check at exit, and the
// shadow kept as above.
inline constexpr const char* kChildSanitizerOptions =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:" QUARN_TEST_SHADOW_OPTIONS;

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
