#pragma once

#include "common/types.h"

namespace Common {

// Ticks per second of the processor's time-stamp counter, measured against
// the system clock over 100 ms and rounded to the nearest 100 kHz.
u64 EstimateRDTSCFrequency();

// The frequency a sample of ticks counted over nanoseconds gives, rounded to
// the nearest 100 kHz (half way rounds up).
u64 TscFrequencyFromSample(u64 ticks, u64 nanoseconds);

// Reads the time-stamp counter between two load fences, so that it is not
// read early or late around the surrounding loads.
u64 FencedRDTSC();

// Time from the processor's time-stamp counter, converted with fixed-point
// factors (2^64 x unit / frequency). The factors keep their whole part too, so
// that a counter at or below 1 GHz still converts correctly.
class NativeClock {
public:
    NativeClock();
    explicit NativeClock(u64 rdtsc_frequency);

    u64 GetTscFrequency() const {
        return rdtsc_frequency;
    }

    // The raw counter.
    u64 GetUptime() const;

    // Time since the counter value base.
    u64 GetTimeNS(u64 base) const;
    u64 GetTimeUS(u64 base) const;
    u64 GetTimeMS(u64 base) const;

    // Counter ticks in each unit.
    u64 TicksToNS(u64 ticks) const;
    u64 TicksToUS(u64 ticks) const;
    u64 TicksToMS(u64 ticks) const;

private:
    u64 rdtsc_frequency;
    unsigned __int128 ns_rdtsc_factor;
    unsigned __int128 us_rdtsc_factor;
    unsigned __int128 ms_rdtsc_factor;
};

} // namespace Common
