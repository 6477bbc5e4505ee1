/*
 * Picks the medians out of the results on their way to the console table, so that the caller's
 * callback can compare them once the runs are done.
 */
#include "bench/medians.h"

namespace qd::bench {

void MedianReporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &run : runs) {
    // A single repetition yields no aggregates: with --benchmark_repetitions=1 the map stays
    // empty.
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
      // Keyed by function name alone, so argument variants of one function overwrite each other;
      // times are in the benchmark's own unit.
      medians_[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
  }
  ConsoleReporter::ReportRuns(runs);
}

std::optional<Medians> MedianReporter::Of(const std::string &name) const {
  const auto found = medians_.find(name);
  if (found == medians_.end()) return std::nullopt;
  return found->second;
}

int RunBenchmarks(int argc, char **argv,
                  const std::function<void(const MedianReporter &)> &print_ratio) {
  std::vector<char *> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=15";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  // Before the command line's own flags, which therefore win.
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  // Removes the flags it knows and lowers count, so whatever remains after the program name is
  // unrecognized.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace qd::bench
