#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/types.h"

// Per-shader statistics of directly recorded dispatches (QUARN_DISPATCH_STATS).
namespace Vulkan {

// Set once the statistics run: the dispatch recording then times its phases.
extern std::atomic<u8> g_dispatch_phases;
// Nanoseconds in: binding resources, barriers, descriptor push, record and reset.
extern std::array<std::atomic<u64>, 4> g_dispatch_phase_ns;
// Nanoseconds of the binding in: polling readbacks, user data, buffers,
// textures, DMA sync, all of it.
extern std::array<std::atomic<u64>, 6> g_bind_phase_ns;

// Times the binding of a compute dispatch into g_bind_phase_ns while the
// statistics run; does nothing for draws or when they are off. The whole
// time from construction goes to the last accumulator when it goes.
class BindPhaseClock {
public:
    explicit BindPhaseClock(bool compute);
    ~BindPhaseClock();
    BindPhaseClock(const BindPhaseClock&) = delete;
    BindPhaseClock& operator=(const BindPhaseClock&) = delete;

    // Starts the next lap now.
    void Mark();
    // Adds the time since the lap started to accumulator `index` and starts
    // the next one.
    void Lap(std::size_t index);

private:
    bool on;
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point mark{};
};

struct DispatchStatsEntry {
    u64 dispatches = 0;
    u64 workgroups = 0;
    u64 nanoseconds = 0;
    u64 one_group = 0;
};

// The per-shader part of the report line: at most 12 entries, those that
// took longest first.
std::string FormatDispatchEntries(std::vector<std::pair<u64, DispatchStatsEntry>> entries);

} // namespace Vulkan
