#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/benchmark_main.h"

namespace BenchmarkRatio {

// The median of `values`; nothing when there are none.
inline std::optional<double> Median(std::vector<double> values) {
  if (values.empty()) {
    return std::nullopt;
  }
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle]
                                 : (values[middle - 1] + values[middle]) / 2.0;
}

// The median of the per-repetition ratios baseline / fast, pairing the n-th
// repetition of one with the n-th of the other (interleaved repetitions run
// side by side in time). Nothing when either has no measured repetition.
inline std::optional<double> MedianRatio(const std::vector<double> &baseline,
                                         const std::vector<double> &fast) {
  std::vector<double> ratios;
  const std::size_t pairs = std::min(baseline.size(), fast.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    if (fast[i] > 0.0) {
      ratios.push_back(baseline[i] / fast[i]);
    }
  }
  return Median(std::move(ratios));
}

// Prints the runs as usual, then one line per comparison: how many times
// faster the run named `fast` was than the baseline run named `baseline`,
// the median over all repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  RatioReporter(std::string label, std::string fast, std::string baseline) {
    Compare(std::move(label), std::move(fast), std::move(baseline));
  }

  // One more comparison, printed after those before it.
  void Compare(std::string label, std::string fast, std::string baseline) {
    comparisons.push_back(
        {std::move(label), std::move(fast), std::move(baseline)});
  }

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Each repetition once: the aggregates (mean, median, deviation) the
    // library adds are summaries of these, not further measurements.
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const Comparison &comparison : comparisons) {
      if (const auto ratio = MedianRatio(times[comparison.baseline],
                                         times[comparison.fast])) {
        std::printf("%s: %.2fx\n", comparison.label.c_str(), *ratio);
      }
    }
  }

private:
  struct Comparison {
    std::string label;
    std::string fast;
    std::string baseline;
  };
  std::vector<Comparison> comparisons;
  std::map<std::string, std::vector<double>> times;
};

// The benchmark main: runs what the command line selects with the reporter;
// fails when a case reported an error.
inline int RunWithRatio(int argc, char **argv, RatioReporter &reporter) {
  return BenchmarkMain::Main(argc, argv, &reporter);
}

} // namespace BenchmarkRatio
