#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace BenchmarkRatio {

// Prints the runs as usual, then one line: how many times faster the run
// named `fast` was than the baseline run named `baseline`.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter(std::string label_, std::string fast_, std::string baseline_)
      : label{std::move(label_)}, fast{std::move(fast_)}, baseline{std::move(
                                                              baseline_)} {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double measured = times[fast];
    if (measured > 0.0) {
      std::printf("%s: %.2fx\n", label.c_str(), times[baseline] / measured);
    }
  }

private:
  std::string label;
  std::string fast;
  std::string baseline;
  std::map<std::string, double> times;
};

// The benchmark main: runs what the command line selects with the reporter.
inline int RunWithRatio(int argc, char **argv, RatioReporter &reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

} // namespace BenchmarkRatio
