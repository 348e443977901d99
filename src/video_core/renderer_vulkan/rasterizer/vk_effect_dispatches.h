#pragma once

#include <array>
#include <atomic>
#include <string>

#include "common/types.h"

// The last dispatches of the effect shaders whose loops a guest count
// drives; printed when the device is lost, as the likeliest cause.
namespace Vulkan {

struct EffectDispatch {
    u64 hash = 0;
    // Guest address of buffer 0.
    u64 base = 0;
    u64 sequence = 0;
    u32 records = 0;
    u32 stride = 0;
    u32 vertices = 0;
    // The largest first dword among the records of buffer 0 read.
    u32 largest = 0;
    u32 workgroups = 0;
};

inline constexpr u32 kEffectDispatchSlots = 32;
// Record n lives in slot n mod 32; the count is published after the record.
extern std::array<EffectDispatch, kEffectDispatchSlots> g_effect_dispatches;
extern std::atomic<u64> g_effect_dispatch_count;

// QUARN_EFFECT_DISPATCH_LOG: on unless it begins with '0'. Read once; while
// on, reading it installs the report below as the device-loss report.
bool EffectDispatchLogOn();

// Stores the record under the next sequence number (which it fills in).
void StoreEffectDispatch(EffectDispatch record);

// The text of the device-loss report: the last 32 records, oldest first.
std::string FormatEffectDispatches();

} // namespace Vulkan
