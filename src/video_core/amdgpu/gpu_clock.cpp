/*
 * Produces GPU timestamps in one of four time bases and keeps optional diagnostics on timestamp
 * writes, on writes that pass a waiting fence and on accesses to watched guest ranges. The steady
 * clock, the scaled host counter or the flip counter feeds the clock, depending on the mode. Each
 * environment switch is read at its first use and kept in a function static, so later changes have
 * no effect. The diagnostics also hold their state in function statics, under a mutex or, for the
 * watch log, in one atomic counter.
 */
#include "video_core/amdgpu/gpu_clock.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shim/kernel_time.h"
#include "video_core/amdgpu/renderer_interface.h"

namespace AmdGpu {

namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kHundredMhz = 100'000'000;
constexpr u64 kGpuCoreClock = 800'000'000;
// In nanoseconds, like the two values below: frame mode starts at 1000 s, and one flip advances it
// by a 60th of a second.
constexpr u64 kFrameBase = 1'000'000'000'000;
constexpr u64 kFrameNs = 16'666'667;
constexpr u64 kReportPeriodNs = 5'000'000'000;

u64 SteadyNs() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

// Only the first character counts: unset, empty, "0" and "true" all leave the switch off.
bool SwitchOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

} // namespace

GpuClockMode ParseGpuClockMode(const char* value) {
    if (value == nullptr) {
        return GpuClockMode::Nanoseconds;
    }
    if (std::strcmp(value, "tsc") == 0) {
        return GpuClockMode::Tsc;
    }
    if (std::strcmp(value, "frame") == 0) {
        return GpuClockMode::Frame;
    }
    if (std::strcmp(value, "100mhz") == 0) {
        return GpuClockMode::HundredMhz;
    }
    return GpuClockMode::Nanoseconds;
}

// Splits the ticks into whole periods q and a rest r. For 10 ticks from 4 Hz to 6 Hz, q = 2 and r
// = 2 give 2 * 6 + 1 * 2 + (2 * 2) / 4 = 15, the same as 10 * 6 / 4. Both factors of the last
// product are below from_frequency, so a frequency up to 2^32 Hz keeps it within 64 bits.
u64 ScaleTicks(u64 ticks, u64 from_frequency, u64 to_frequency) {
    // An unknown frequency yields 0 instead of a division by zero below.
    if (from_frequency == 0) {
        return 0;
    }
    const u64 q = ticks / from_frequency;
    const u64 r = ticks % from_frequency;
    return q * to_frequency + (to_frequency / from_frequency) * r +
           ((to_frequency % from_frequency) * r) / from_frequency;
}

u64 GpuCoreClockTicks() {
    return ScaleTicks(Libraries::Kernel::sceKernelReadTsc(),
                      Libraries::Kernel::sceKernelGetTscFrequency(), kGpuCoreClock);
}

u64 GetGpuClock64() {
    static const GpuClockMode mode = ParseGpuClockMode(std::getenv("QUARN_GPU_CLOCK"));
    static u64 last_flip = 0;
    static std::atomic<u64> calls{0};
    switch (mode) {
    case GpuClockMode::HundredMhz:
        return SteadyNs() / 10;
    case GpuClockMode::Tsc:
        return ScaleTicks(Libraries::Kernel::sceKernelReadTsc(),
                          Libraries::Kernel::sceKernelGetTscFrequency(), kHundredMhz);
    case GpuClockMode::Frame: {
        // Readers at a flip change may see the same value; the clock needs no lock.
        const u64 flips = g_quarn_flips.load(std::memory_order_relaxed);
        // The first reader after a flip restarts the call count. The static is a plain u64, so
        // each access goes through atomic_ref to avoid a data race.
        if (std::atomic_ref{last_flip}.load(std::memory_order_relaxed) != flips) {
            std::atomic_ref{last_flip}.store(flips, std::memory_order_relaxed);
            calls.store(0, std::memory_order_relaxed);
        }
        // fetch_add returns the count before this call: the first read after a flip gets the bare
        // frame time, each later one 1000 ns more. The third read at flip 2 is 1'000'033'333'334 +
        // 2000.
        return kFrameBase + flips * kFrameNs + calls.fetch_add(1, std::memory_order_relaxed) * 1000;
    }
    case GpuClockMode::Nanoseconds:
        break;
    }
    return SteadyNs();
}

// Sorts the time since the previous write of the same address into three buckets. The report is
// printed from inside a write once five seconds have passed, so nothing appears while no
// timestamps are written. `label` is kept as a pointer until a later report and must outlive this
// call, as a string literal does.
void QuarnNoteTimestamp(const char* label, VAddr address) {
    static const bool enabled = SwitchOn("QUARN_TIMESTAMP_STATS");
    if (!enabled) {
        return;
    }
    struct Slot {
        u64 last_ns = 0;
        u64 writes = 0;
        u64 gaps_under_1ms = 0;
        u64 gaps_1_to_8ms = 0;
        u64 gaps_over_8ms = 0;
        const char* label = "";
    };
    static std::mutex mutex;
    static std::map<VAddr, Slot> slots;
    static u64 report = SteadyNs();

    std::scoped_lock lock{mutex};
    const u64 now = SteadyNs();
    Slot& slot = slots[address];
    // The report zeroes `writes`, so the first write of an address in each period counts no gap
    // and only sets last_ns.
    if (slot.writes != 0) {
        const u64 gap = now - slot.last_ns;
        // Exactly 1 ms falls into the middle bucket, exactly 8 ms into the last.
        if (gap < 1'000'000) {
            ++slot.gaps_under_1ms;
        } else if (gap < 8'000'000) {
            ++slot.gaps_1_to_8ms;
        } else {
            ++slot.gaps_over_8ms;
        }
    }
    ++slot.writes;
    slot.last_ns = now;
    slot.label = label;
    if (now - report < kReportPeriodNs) {
        return;
    }
    report = now;
    std::string text;
    std::size_t listed = 0;
    for (const auto& [slot_address, entry] : slots) {
        // The map is ordered, so the 12 lowest addresses are listed; the headline still gives the
        // number of all slots.
        if (listed++ == 12) {
            break;
        }
        text += fmt::format("\n  {} {}: {} writes, gaps <1 ms {}, 1-8 ms {}, >8 ms {}", entry.label,
                            reinterpret_cast<const void*>(slot_address), entry.writes,
                            entry.gaps_under_1ms, entry.gaps_1_to_8ms, entry.gaps_over_8ms);
    }
    std::printf("GPU timestamps (5 s): %zu addresses%s\n", slots.size(), text.c_str());
    std::fflush(stdout);
    for (auto& [slot_address, entry] : slots) {
        entry.writes = entry.gaps_under_1ms = entry.gaps_1_to_8ms = entry.gaps_over_8ms = 0;
    }
}

void NoteOvertake(Rasterizer* rasterizer, const char* label, VAddr address) {
    static const bool enabled = SwitchOn("QUARN_TEST_OVERTAKE_LOG");
    if (!enabled || rasterizer == nullptr || rasterizer->Readbacks().DeferredFenceCount() == 0) {
        return;
    }
    static std::mutex mutex;
    static std::map<std::string, u64> counts;
    static std::map<std::pair<std::string, VAddr>, u64> seen;
    static u64 last = SteadyNs();
    constexpr std::size_t kMaxSeen = 48;

    std::scoped_lock lock{mutex};
    ++counts[label];
    // The size test runs first: once 48 pairs are stored, the map is neither searched nor extended
    // and no new line appears, while the counts per label go on.
    if (seen.size() < kMaxSeen && seen[{label, address}]++ == 0) {
        std::printf("Overtake: %s at %#llx while a fence waits for its readback\n", label,
                    static_cast<unsigned long long>(address));
    }
    const u64 now = SteadyNs();
    if (now - last <= kReportPeriodNs) {
        return;
    }
    last = now;
    std::string text;
    for (auto& [name, count] : counts) {
        text += fmt::format(" {} {}", name, count);
        count = 0;
    }
    std::printf("Overtakes (5 s):%s\n", text.c_str());
    std::fflush(stdout);
}

} // namespace AmdGpu

namespace QuarnWatchRange {

// "1000:2000,3000:2800,5000:6000" gives 0x1000-0x2000 and 0x5000-0x6000; the middle pair ends
// below its start. strtoull leaves `end` at `cursor` when it finds no digits, which ends the loop
// with the spans found so far.
std::vector<Span> Parse(const char* value) {
    std::vector<Span> spans;
    if (value == nullptr) {
        return spans;
    }
    const char* cursor = value;
    while (*cursor != '\0') {
        char* end = nullptr;
        const u64 start = std::strtoull(cursor, &end, 16);
        if (end == cursor || *end != ':') {
            break;
        }
        cursor = end + 1;
        const u64 stop = std::strtoull(cursor, &end, 16);
        if (end == cursor) {
            break;
        }
        if (stop > start) {
            spans.push_back({start, stop});
        }
        cursor = end;
        if (*cursor != ',' || cursor[1] == '\0') {
            break;
        }
        ++cursor;
    }
    return spans;
}

const std::vector<Span>& Ranges() {
    static const std::vector<Span> spans = Parse(std::getenv("QUARN_WATCH_RANGE"));
    return spans;
}

void Note(const char* label, u64 shader, u32 slot, u64 address, u64 bytes) {
    static std::atomic<u32> lines{0};
    for (const Span& span : Ranges()) {
        // Half-open overlap: with a span from 0x1000, 0x10 bytes at 0xff0 end at 0x1000 and miss
        // it, while 0x11 bytes hit. The return below keeps an access that touches several spans to
        // one line.
        if (address < span.end && span.start < address + bytes) {
            if (lines.fetch_add(1) < 400) {
                std::printf("Watch range: %s shader %016llx slot %u at %#llx size %llu\n", label,
                            static_cast<unsigned long long>(shader), slot,
                            static_cast<unsigned long long>(address),
                            static_cast<unsigned long long>(bytes));
                std::fflush(stdout);
            }
            return;
        }
    }
}

} // namespace QuarnWatchRange
