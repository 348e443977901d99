#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

namespace BenchmarkMain {

// Passes every report on to the reporter that prints it and keeps the name
// of each case that reported an error (SkipWithError): the library prints
// such a case and carries on, and its program would still end in success.
class ErrorWatch final : public benchmark::BenchmarkReporter {
public:
    explicit ErrorWatch(benchmark::BenchmarkReporter& display_) : display{display_} {}

    bool ReportContext(const Context& context) override {
        return display.ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                failed.push_back(run.benchmark_name() + ": " + run.error_message);
            }
        }
        display.ReportRuns(runs);
    }
    void Finalize() override {
        display.Finalize();
    }

    const std::vector<std::string>& Failed() const {
        return failed;
    }

private:
    benchmark::BenchmarkReporter& display;
    std::vector<std::string> failed;
};

// Runs the benchmarks the command line selects, printed by `display` (the
// console's reporter when none is given); false when any case reported an
// error, each of which it names once more at the end. Call after
// benchmark::Initialize.
inline bool RunSpecified(benchmark::BenchmarkReporter* display = nullptr) {
    benchmark::ConsoleReporter console{isatty(STDOUT_FILENO) != 0
                                           ? benchmark::ConsoleReporter::OO_Color
                                           : benchmark::ConsoleReporter::OO_None};
    ErrorWatch watch{display != nullptr ? *display : console};
    benchmark::RunSpecifiedBenchmarks(&watch);
    for (const std::string& failure : watch.Failed()) {
        std::fprintf(stderr, "Benchmark failed: %s\n", failure.c_str());
    }
    return watch.Failed().empty();
}

// A whole benchmark program's main: 0 when every case ran, else 1.
inline int Main(int argc, char** argv, benchmark::BenchmarkReporter* display = nullptr) {
    benchmark::Initialize(&argc, argv);
    const bool clean = RunSpecified(display);
    benchmark::Shutdown();
    return clean ? 0 : 1;
}

} // namespace BenchmarkMain
