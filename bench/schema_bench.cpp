#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>

#include <string>

#include "internal/api/schema.h"

namespace {

// What main pays on every run once the files are linked in.
void BM_RegisterSchema(benchmark::State &state) {
  qd::api::RegisterSchema();
  for (auto _ : state) {
    qd::api::RegisterSchema();
  }
}
BENCHMARK(BM_RegisterSchema);

// What the first look-up of a schema type pays: building the descriptors of every file from the
// registered data. Start-up does not pay this; it is here to show what eager building would cost.
void BM_BuildSchemaDescriptors(benchmark::State &state) {
  qd::api::RegisterSchema();
  for (auto _ : state) {
    google::protobuf::DescriptorPool pool(
        google::protobuf::DescriptorPool::internal_generated_database());
    for (std::string_view name : qd::api::SchemaFiles()) {
      benchmark::DoNotOptimize(pool.FindFileByName(std::string(name)));
    }
  }
}
BENCHMARK(BM_BuildSchemaDescriptors);

}  // namespace

BENCHMARK_MAIN();
