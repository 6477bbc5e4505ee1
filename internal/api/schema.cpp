#include "internal/api/schema.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <string>

namespace qd::api {
namespace {

// Imports come before the files that use them.
constexpr std::array<std::string_view, 17> kFiles = {
    "google/protobuf/empty.proto",
    "common.proto",
    "vm.proto",
    "image.proto",
    "download.proto",
    "update.proto",
    "hostfs.proto",
    "host_user.proto",
    "system.proto",
    "system_config.proto",
    "looking_glass.proto",
    "msrs.proto",
    "iommu.proto",
    "gpu_driver.proto",
    "acs_override.proto",
    "account.proto",
    "app.proto",
};

}  // namespace

void RegisterSchema() {
  const google::protobuf::DescriptorPool *pool = google::protobuf::DescriptorPool::generated_pool();
  for (std::string_view name : kFiles) {
    // A file missing here means a broken build, which the schema tests catch.
    (void)pool->FindFileByName(std::string(name));
  }
}

std::span<const std::string_view> SchemaFiles() {
  return kFiles;
}

}  // namespace qd::api
