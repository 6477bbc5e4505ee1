// FromTOML, ToJSON and ToXML on the full machine configuration, beside a bare
// toml++ parse of the same text, which is the floor for FromTOML. Runs are
// repeated and interleaved at random so that a noisy, shared machine hits
// every benchmark alike; the medians and the FromTOML / bare-parse ratio are
// printed at the end.
#include <benchmark/benchmark.h>

#include <toml++/toml.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "internal/vmconfig/from_toml.h"

namespace {

const std::string &fixture() {
  static const std::string text = [] {
    std::ifstream in(QD_FIXTURES_DIR "/full.toml", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  return text;
}

void BareTomlParse(benchmark::State &state) {
  for (auto _ : state) {
    toml::table table = toml::parse(fixture());
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BareTomlParse);

void FromTOML(benchmark::State &state) {
  for (auto _ : state) {
    auto vm = qd::vmconfig::FromTOML(fixture());
    if (!vm) state.SkipWithError(vm.error().Text().c_str());
    benchmark::DoNotOptimize(vm);
  }
}
BENCHMARK(FromTOML);

void ToJSON(benchmark::State &state) {
  const auto vm = qd::vmconfig::FromTOML(fixture()).value();
  for (auto _ : state) benchmark::DoNotOptimize(vm.ToJSON());
}
BENCHMARK(ToJSON);

void ToXML(benchmark::State &state) {
  const auto vm = qd::vmconfig::FromTOML(fixture()).value();
  for (auto _ : state) benchmark::DoNotOptimize(vm.ToXML());
}
BENCHMARK(ToXML);

// Keeps the median of each benchmark for the ratio line.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = {run.GetAdjustedRealTime(),
                                                run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio() const {
    const auto floor = medians_.find("BareTomlParse");
    const auto decode = medians_.find("FromTOML");
    if (floor == medians_.end() || decode == medians_.end()) return;
    std::printf("FromTOML / bare toml++ parse, medians: %.2fx real time, %.2fx CPU time\n",
                decode->second.real / floor->second.real, decode->second.cpu / floor->second.cpu);
  }

 private:
  struct Times {
    double real;
    double cpu;
  };
  std::map<std::string, Times> medians_;
};

}  // namespace

int main(int argc, char **argv) {
  // Defaults that a command-line flag still overrides.
  std::vector<char *> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=15";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
