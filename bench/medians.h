// The main of this directory's micro-benchmarks: runs are repeated and
// interleaved at random so that a noisy, shared machine hits every benchmark
// alike, the table shows aggregates only, and each benchmark's medians are
// kept for the ratio its program prints after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qd::bench {

struct Medians {
  double real = 0;
  double cpu = 0;
};

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run> &runs) override;
  // The medians of the benchmark function `name`; nothing when it did not run
  // (a filter left it out).
  std::optional<Medians> Of(const std::string &name) const;

 private:
  std::map<std::string, Medians> medians_;
};

// Runs the benchmarks with 15 interleaved repetitions and aggregates only,
// defaults that a command-line flag still overrides, then hands the medians to
// `print_ratio`. The process's exit status: 1 for an unknown argument.
int RunBenchmarks(int argc, char **argv,
                  const std::function<void(const MedianReporter &)> &print_ratio);

}  // namespace qd::bench
