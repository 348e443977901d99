#include "common/benchmark_ratio.h"

#include <gtest/gtest.h>

namespace {

using BenchmarkRun = benchmark::BenchmarkReporter::Run;

BenchmarkRun Repetition(const std::string &name, double nanoseconds) {
  BenchmarkRun run;
  run.run_name.function_name = name;
  run.iterations = 1;
  run.time_unit = benchmark::kNanosecond;
  run.real_accumulated_time = nanoseconds * 1e-9;
  run.cpu_accumulated_time = nanoseconds * 1e-9;
  return run;
}

BenchmarkRun Aggregate(const std::string &name, const std::string &aggregate, double nanoseconds) {
  BenchmarkRun run = Repetition(name, nanoseconds);
  run.run_type = BenchmarkRun::RT_Aggregate;
  run.aggregate_name = aggregate;
  return run;
}

TEST(BenchmarkRatio, MedianOfRepetitions) {
  EXPECT_EQ(BenchmarkRatio::Median({3, 1, 2}), 2.0);
  EXPECT_EQ(BenchmarkRatio::Median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(BenchmarkRatio::Median({}), std::nullopt);
}

TEST(BenchmarkRatio, MedianRatioPairsRepetitionsInOrder) {
  struct Case {
    std::vector<double> baseline;
    std::vector<double> fast;
    std::optional<double> ratio;
  };
  const Case cases[] = {
      {{10, 10, 10}, {1, 2, 5}, 5.0},
      {{8, 8, 8, 8}, {1, 2, 4, 8}, 3.0}, // even count: mean of the middle two
      {{8}, {2, 4}, 4.0},                // the unpaired repetition is left out
      {{8, 8}, {0, 4}, 2.0},             // a zero time is no measurement
      {{}, {1}, std::nullopt},
      {{1}, {0}, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(BenchmarkRatio::MedianRatio(c.baseline, c.fast), c.ratio);
  }
}

// The last repetition here is an outlier; the printed ratio is the median of
// the repetitions, and neither the outlier nor the library's aggregate lines
// count as repetitions.
TEST(BenchmarkRatio, ReporterPrintsTheMedianOfTheRepetitions) {
  BenchmarkRatio::RatioReporter reporter{"speed-up", "fast", "plain"};
  std::ostringstream table;
  std::ostringstream errors;
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&errors);

  std::vector<BenchmarkRun> runs;
  for (const double time : {100.0, 100.0, 100.0}) {
    runs.push_back(Repetition("plain", time));
  }
  runs.push_back(Aggregate("plain", "median", 100.0));
  reporter.ReportRuns(runs);
  runs.clear();
  for (const double time : {20.0, 25.0, 1.0}) {
    runs.push_back(Repetition("fast", time));
  }
  runs.push_back(Aggregate("fast", "median", 20.0));
  reporter.ReportRuns(runs);

  testing::internal::CaptureStdout();
  reporter.Finalize();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "speed-up: 5.00x\n");
}

// Each comparison pairs its own runs; one with no runs prints nothing.
TEST(BenchmarkRatio, ReporterPrintsEachComparison) {
  BenchmarkRatio::RatioReporter reporter{"small", "fast", "plain"};
  reporter.Compare("large", "fast_large", "plain_large");
  reporter.Compare("absent", "fast_none", "plain_none");
  std::ostringstream table;
  std::ostringstream errors;
  reporter.SetOutputStream(&table);
  reporter.SetErrorStream(&errors);
  reporter.ReportRuns({Repetition("plain", 100.0), Repetition("fast", 50.0),
                       Repetition("plain_large", 90.0), Repetition("fast_large", 10.0)});

  testing::internal::CaptureStdout();
  reporter.Finalize();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "small: 2.00x\nlarge: 9.00x\n");
}

} // namespace
