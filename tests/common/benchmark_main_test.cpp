/*
 * Runs small benchmarks inside the test process and checks that RunSpecified returns false once a
 * case has reported an error, and true when none has.
 */
#include "common/benchmark_main.h"

#include <string>

#include <gtest/gtest.h>

namespace {

void Runs(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(state.iterations());
    }
}

void ReportsAnError(benchmark::State& state) {
    state.SkipWithError("cannot run here");
    for (auto _ : state) {
    }
}

// A run of the cases the library prints and goes past: the program's result
// must still say that a case could not run.
TEST(BenchmarkMain, ACaseThatReportsAnErrorFailsTheRun) {
    struct Case {
        const char* name;
        bool with_error;
        bool clean;
    };
    const Case cases[] = {
        {"every case runs", false, true},
        {"one case of two reports an error", true, false},
    };
    for (const Case& c : cases) {
        // The library's list of benchmarks is global, so cases from the previous row would
        // otherwise be registered twice and run again.
        benchmark::ClearRegisteredBenchmarks();
        benchmark::RegisterBenchmark("Runs", Runs);
        if (c.with_error) {
            benchmark::RegisterBenchmark("ReportsAnError", ReportsAnError);
        }
        std::string program = "benchmark_main_test";
        std::string min_time = "--benchmark_min_time=0.001";
        // The library takes writable argument strings, so argv points into the two std::string
        // buffers; argc leaves out the closing null.
        char* argv[] = {program.data(), min_time.data(), nullptr};
        int argc = 2;
        benchmark::Initialize(&argc, argv);
        EXPECT_EQ(BenchmarkMain::RunSpecified(), c.clean) << c.name;
    }
    benchmark::ClearRegisteredBenchmarks();
}

} // namespace
