// Replacement of an atlas whose drawing is cached (hashing its guest bytes
// included) against a plain copy of its 1 MiB. Prints the ratio; asserts no
// time.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include "common/benchmark_main.h"
#include "guest_memory.h"
#include "shim/quarn_prompts_state.h"

namespace {

using namespace QuarnPrompts;

// 512 x 512 texels of 4 bytes: 1,048,576 bytes, or 1 MiB.
constexpr u32 kAtlasBytes = 512 * 512 * 4;

// The guest texture both benchmarks read, with the table entry that lets Replace recognise it by
// hash.
struct Atlas {
    Atlas() {
        Host::MapGuestMemory();
        address = Host::AllocateGuest(kAtlasBytes, 0x10000);
        u8* bytes = Host::BackingPointer(address);
        for (u32 i = 0; i < kAtlasBytes; ++i) {
            // The product wraps at 32 bits, which is well defined for unsigned values. The pattern
            // is the same in every run: byte 0 is 0 and byte 1 is 187.
            bytes[i] = static_cast<u8>((i * 2654435761u) >> 13);
        }
        // The hash must be taken after the fill, or the entry would not describe the bytes that
        // Replace finds.
        known = {{XXH3_64bits(bytes, kAtlasBytes), Kind::Atlas, -1, "benchmark atlas"}};
        const char* labels[] = {"E", "#B", "Tab", "Q", "@LMB", "@RMB"};
        quarngpu_prompts_set_labels(0, labels, 6);
        quarngpu_prompts_set_device(1);
    }
    u64 address = 0;
    std::vector<KnownTexture> known;
};

// Built at the first call and then shared, so callers fetch it before their timed loop to keep the
// setup out of the figures.
const Atlas& TheAtlas() {
    static const Atlas atlas;
    return atlas;
}

void BM_ReplacementOfCachedAtlas(benchmark::State& state) {
    const Atlas& atlas = TheAtlas();
    // The first call draws; the measured ones find the drawing cached.
    benchmark::DoNotOptimize(
        Replace(atlas.known, atlas.address, kAtlasBytes, kAtlasBytes, 512, 512, 1, false, 13));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Replace(atlas.known, atlas.address, kAtlasBytes, kAtlasBytes, 512, 512, 1, false, 13));
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * kAtlasBytes);
}
BENCHMARK(BM_ReplacementOfCachedAtlas);

void BM_PlainCopyOfAtlas(benchmark::State& state) {
    const Atlas& atlas = TheAtlas();
    // The vector is zeroed here, so its pages are already touched before timing starts.
    std::vector<u8> destination(kAtlasBytes);
    for (auto _ : state) {
        std::memcpy(destination.data(), Host::BackingPointer(atlas.address), kAtlasBytes);
        // Exposing the pointer and clobbering memory make the compiler treat the copied bytes as
        // used; otherwise it could drop the memcpy.
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * kAtlasBytes);
}
BENCHMARK(BM_PlainCopyOfAtlas);

class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // The adjusted time is per iteration, so runs with different iteration counts compare
            // directly. A later run of the same name replaces the earlier one.
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio() {
        // A benchmark left out by a filter has no entry, and the lookup yields 0. The check below
        // then prints no ratio and avoids dividing by zero.
        const double replaced = times["BM_ReplacementOfCachedAtlas"];
        const double copied = times["BM_PlainCopyOfAtlas"];
        if (replaced > 0 && copied > 0) {
            std::printf(
                "Replacement of a cached atlas: %.2f times the time of a plain 1 MiB copy\n",
                replaced / copied);
        }
    }

private:
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    // The ratio needs both times, so it is printed only after all runs have been reported.
    reporter.PrintRatio();
    benchmark::Shutdown();
    return clean ? 0 : 1;
}
