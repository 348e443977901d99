#pragma once

#include <atomic>
#include <vector>

#include "common/types.h"

namespace AmdGpu {

class Rasterizer;

// Flips prepared for presentation; the video-out driver counts them.
inline std::atomic<u64> g_quarn_flips{0};

// Time base of the GPU clock (QUARN_GPU_CLOCK).
enum class GpuClockMode : u32 {
    Nanoseconds = 0,
    HundredMhz = 1,  // "100mhz"
    Tsc = 2,         // "tsc": the time stamp counter as a 100 MHz count
    Frame = 3,       // "frame": advanced by flips only
};

// Exact, case-sensitive words; anything else (null included) is nanoseconds.
GpuClockMode ParseGpuClockMode(const char* value);

// The GPU clock that timestamp packets write, in the mode read at the first call.
u64 GetGpuClock64();

// T * to_frequency / from_frequency without a 128-bit product.
u64 ScaleTicks(u64 ticks, u64 from_frequency, u64 to_frequency);

// The host time stamp counter in GPU core clock ticks (800 MHz).
u64 GpuCoreClockTicks();

// Per-address statistics of timestamp writes (QUARN_TIMESTAMP_STATS).
void QuarnNoteTimestamp(const char* label, VAddr address);

// Notes a command-processor write that overtakes a fence still waiting for
// its readback (QUARN_TEST_OVERTAKE_LOG).
void NoteOvertake(Rasterizer* rasterizer, const char* label, VAddr address);

} // namespace AmdGpu

// Guest ranges whose accesses by the GPU side are logged (QUARN_WATCH_RANGE).
namespace QuarnWatchRange {

struct Span {
    u64 start;
    u64 end; // exclusive
};

// "start:end" hexadecimal pairs separated by ','; parsing stops at the first
// text that does not fit, and spans whose end is not above their start are dropped.
std::vector<Span> Parse(const char* value);
const std::vector<Span>& Ranges();
void Note(const char* label, u64 shader, u32 slot, u64 address, u64 bytes);

} // namespace QuarnWatchRange
