// The copy pool against its baselines, measured in one run: batched small
// copies against one task per copy, and a large guest copy through the pool
// against the serial copy. Prints the ratios; asserts no time.

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "shim/quarn_copy.h"

namespace {

// Times two pairs of copies and prints how much faster the pool's way is than its baseline. The
// small pair moves 1024 blocks of 4 KiB, 4 MiB per iteration, and the large pair moves 64 MiB of
// guest memory. Each benchmark reports to RatioReporter, which keeps the times by benchmark name;
// main() then looks the pairs up by those names, so renaming a benchmark means changing main()
// too.
constexpr u64 kSmallCopy = 4096;
constexpr u64 kSmallCopies = 1024;
constexpr u64 kLargeCopy = 64ULL << 20;

// source must stay declared first, as destination takes its size from it. Both are written here,
// before the timed loop.
struct SmallCopies {
    SmallCopies() : source(kSmallCopy * kSmallCopies, 7), destination(source.size()) {}
    std::vector<u8> source;
    std::vector<u8> destination;
};

// An item carries its source address as an integer, here a host pointer cast back.
void CopyItem(const QuarnCopy::Item& item) {
    std::memcpy(item.dst, reinterpret_cast<const void*>(item.src), item.size);
}

void BM_QueueCopyBatched(benchmark::State& state) {
    SmallCopies copies;
    for (auto _ : state) {
        for (u64 i = 0; i < kSmallCopies; ++i) {
            QuarnCopy::QueueCopy({CopyItem, nullptr,
                                  reinterpret_cast<u64>(copies.source.data() + i * kSmallCopy),
                                  copies.destination.data() + i * kSmallCopy, kSmallCopy,
                                  nullptr});
        }
        // Waiting inside the loop makes the time cover the copies and not just the queueing.
        QuarnCopy::WaitAsync();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kSmallCopy * kSmallCopies));
}
BENCHMARK(BM_QueueCopyBatched);

void BM_AsyncPerCopy(benchmark::State& state) {
    SmallCopies copies;
    for (auto _ : state) {
        for (u64 i = 0; i < kSmallCopies; ++i) {
            // i is captured by value because the task may run after the loop has moved on; copies
            // outlives the wait below.
            QuarnCopy::Async([&copies, i] {
                std::memcpy(copies.destination.data() + i * kSmallCopy,
                            copies.source.data() + i * kSmallCopy, kSmallCopy);
            });
        }
        QuarnCopy::WaitAsync();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kSmallCopy * kSmallCopies));
}
BENCHMARK(BM_AsyncPerCopy);

// The library may call a benchmark function several times while it settles on an iteration count.
// The static maps and fills the source once, and both large benchmarks share it.
u64 LargeGuestCopySource() {
    static const u64 guest = [] {
        if (!Host::MapGuestMemory()) {
            return u64{0};
        }
        const u64 address = Host::AllocateGuest(kLargeCopy);
        std::memset(Host::BackingPointer(address), 9, kLargeCopy);
        return address;
    }();
    return guest;
}

void BM_CopySparseThroughPool(benchmark::State& state) {
    const u64 guest = LargeGuestCopySource();
    std::vector<u8> destination(kLargeCopy);
    QuarnCopy::InstallCopyPools();
    for (auto _ : state) {
        Core::Memory()->CopySparseMemory(guest, destination.data(), kLargeCopy);
        benchmark::DoNotOptimize(destination.data());
    }
    // Takes the pool out again, so it serves this benchmark alone.
    Core::SetCopyPool(nullptr);
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kLargeCopy));
}
// The pool's threads do much of the work, which the caller's CPU time would miss. UseRealTime()
// also adds "/real_time" to the name that main() looks up.
BENCHMARK(BM_CopySparseThroughPool)->UseRealTime();

void BM_CopySparseSerial(benchmark::State& state) {
    const u64 guest = LargeGuestCopySource();
    std::vector<u8> destination(kLargeCopy);
    for (auto _ : state) {
        Core::CopySparseSerial(guest, destination.data(), kLargeCopy);
        benchmark::DoNotOptimize(destination.data());
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * kLargeCopy));
}
BENCHMARK(BM_CopySparseSerial)->UseRealTime();

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* label, const std::string& measured, const std::string& baseline) {
        // A benchmark left out by a filter has no time, so its ratio is skipped. With 2 ms
        // measured against a baseline of 6 ms the line says 3.00.
        if (times.count(measured) == 0 || times.count(baseline) == 0 || times[measured] <= 0) {
            return;
        }
        std::printf("%s: %.2f times the speed of %s\n", label, times[baseline] / times[measured],
                    baseline.c_str());
    }

private:
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    const bool clean = BenchmarkMain::RunSpecified(&reporter);
    reporter.PrintRatio("Batched 4 KiB copies", "BM_QueueCopyBatched", "BM_AsyncPerCopy");
    reporter.PrintRatio("64 MiB guest copy through the pool", "BM_CopySparseThroughPool/real_time",
                        "BM_CopySparseSerial/real_time");
    benchmark::Shutdown();
    return clean ? 0 : 1;
}
