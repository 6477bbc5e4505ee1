// FromTOML, ToJSON and ToXML on the full machine configuration, beside a bare
// toml++ parse of the same text, which is the floor for FromTOML. Runs are
// repeated and interleaved at random so that a noisy, shared machine hits
// every benchmark alike; the medians and the FromTOML / bare-parse ratio are
// printed at the end.
#include <benchmark/benchmark.h>

#include <toml++/toml.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/medians.h"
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

}  // namespace

int main(int argc, char **argv) {
  return qd::bench::RunBenchmarks(argc, argv, [](const qd::bench::MedianReporter &medians) {
    const auto floor = medians.Of("BareTomlParse");
    const auto decode = medians.Of("FromTOML");
    if (!floor || !decode) return;
    std::printf("FromTOML / bare toml++ parse, medians: %.2fx real time, %.2fx CPU time\n",
                decode->real / floor->real, decode->cpu / floor->cpu);
  });
}
