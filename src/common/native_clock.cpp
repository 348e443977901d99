#include "common/native_clock.h"

#include <ctime>
#include <x86intrin.h>

namespace Common {
namespace {

using u128 = unsigned __int128;

// ticks x factor / 2^64 for a factor with a whole and a fractional part.
u64 Scale(u64 ticks, u128 factor) {
    const u64 whole = static_cast<u64>(factor >> 64);
    const u64 fraction = static_cast<u64>(factor);
    return ticks * whole + static_cast<u64>((static_cast<u128>(ticks) * fraction) >> 64);
}

u128 Factor(u64 unit, u64 frequency) {
    return (static_cast<u128>(unit) << 64) / (frequency != 0 ? frequency : 1);
}

// A monotonic clock rather than the wall clock: a time adjustment during the
// measurement would otherwise skew the frequency.
u64 ClockNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000 + static_cast<u64>(now.tv_nsec);
}

void SleepMilliseconds(long milliseconds) {
    timespec duration{0, milliseconds * 1'000'000};
    while (nanosleep(&duration, &duration) != 0) {
    }
}

} // namespace

u64 FencedRDTSC() {
    _mm_lfence();
    const u64 counter = __rdtsc();
    _mm_lfence();
    return counter;
}

u64 TscFrequencyFromSample(u64 ticks, u64 nanoseconds) {
    constexpr u64 kSecond = 1'000'000'000;
    constexpr u64 kStep = 100'000;
    // ticks x 10^9 / nanoseconds, in parts that do not overflow.
    nanoseconds = nanoseconds != 0 ? nanoseconds : 1;
    const u64 whole = ticks / nanoseconds;
    const u64 rest = ticks % nanoseconds;
    const u64 frequency = whole * kSecond + rest * kSecond / nanoseconds;
    const u64 remainder = frequency % kStep;
    return frequency - remainder + (remainder >= kStep / 2 ? kStep : 0);
}

u64 EstimateRDTSCFrequency() {
    // Warm up the counter and the sleep path; the values are discarded.
    FencedRDTSC();
    SleepMilliseconds(1);

    const u64 t0 = ClockNanoseconds();
    const u64 c0 = FencedRDTSC();
    SleepMilliseconds(100);
    const u64 t1 = ClockNanoseconds();
    const u64 c1 = FencedRDTSC();
    return TscFrequencyFromSample(c1 - c0, t1 - t0);
}

NativeClock::NativeClock() : NativeClock(EstimateRDTSCFrequency()) {}

NativeClock::NativeClock(u64 rdtsc_frequency_)
    : rdtsc_frequency{rdtsc_frequency_}, ns_rdtsc_factor{Factor(1'000'000'000, rdtsc_frequency)},
      us_rdtsc_factor{Factor(1'000'000, rdtsc_frequency)},
      ms_rdtsc_factor{Factor(1'000, rdtsc_frequency)} {}

u64 NativeClock::GetUptime() const {
    return FencedRDTSC();
}

u64 NativeClock::GetTimeNS(u64 base) const {
    return TicksToNS(GetUptime() - base);
}

u64 NativeClock::GetTimeUS(u64 base) const {
    return TicksToUS(GetUptime() - base);
}

u64 NativeClock::GetTimeMS(u64 base) const {
    return TicksToMS(GetUptime() - base);
}

u64 NativeClock::TicksToNS(u64 ticks) const {
    return Scale(ticks, ns_rdtsc_factor);
}

u64 NativeClock::TicksToUS(u64 ticks) const {
    return Scale(ticks, us_rdtsc_factor);
}

u64 NativeClock::TicksToMS(u64 ticks) const {
    return Scale(ticks, ms_rdtsc_factor);
}

} // namespace Common
