#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>

#include <string>
#include <vector>

#include "internal/api/schema.h"

namespace {

// What a repeated call pays once the files are built: a lookup each.
void BM_RegisterSchema(benchmark::State &state) {
  qd::api::RegisterSchema();
  for (auto _ : state) {
    qd::api::RegisterSchema();
  }
}
BENCHMARK(BM_RegisterSchema);

// What main's one call pays: building the descriptors of every file from its encoded form, which
// is what the generated pool does on the first look-up. Measured in a pool of its own, fed the
// same encoded files, since the generated pool builds each file only once per process.
void BM_BuildSchemaDescriptors(benchmark::State &state) {
  qd::api::RegisterSchema();
  std::vector<std::string> encoded;
  for (std::string_view name : qd::api::SchemaFiles()) {
    google::protobuf::FileDescriptorProto file;
    google::protobuf::DescriptorPool::generated_pool()
        ->FindFileByName(std::string(name))
        ->CopyTo(&file);
    encoded.push_back(file.SerializeAsString());
  }
  for (auto _ : state) {
    google::protobuf::EncodedDescriptorDatabase database;
    for (const std::string &file : encoded)
      database.Add(file.data(), static_cast<int>(file.size()));
    google::protobuf::DescriptorPool pool(&database);
    for (std::string_view name : qd::api::SchemaFiles()) {
      benchmark::DoNotOptimize(pool.FindFileByName(std::string(name)));
    }
  }
}
BENCHMARK(BM_BuildSchemaDescriptors);

}  // namespace

BENCHMARK_MAIN();
