// This test names nothing from the generated code: whatever the pool finds here came in through
// linking qd_api alone, as in the program, whose main calls the registration step first.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/api/schema.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

const std::vector<std::string> kRegistrationOrder = {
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

TEST(RegisterSchema, PutsEveryFileInTheGeneratedPool) {
  qd::api::RegisterSchema();
  for (const auto &name : kRegistrationOrder) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindFileByName(name), nullptr) << name;
  }
}

TEST(RegisterSchema, RegistersImportsBeforeTheFilesThatUseThem) {
  qd::api::RegisterSchema();
  const auto files = qd::api::SchemaFiles();
  ASSERT_EQ(std::vector<std::string>(files.begin(), files.end()), kRegistrationOrder);

  for (auto it = files.begin(); it != files.end(); ++it) {
    SCOPED_TRACE(std::string(*it));
    const FileDescriptor *file = DescriptorPool::generated_pool()->FindFileByName(std::string(*it));
    ASSERT_NE(file, nullptr);
    for (int d = 0; d < file->dependency_count(); ++d) {
      EXPECT_NE(std::find(files.begin(), it, file->dependency(d)->name()), it)
          << file->dependency(d)->name() << " is registered after the file that imports it";
    }
  }
}

TEST(RegisterSchema, RepeatedCallsLeaveThePoolAsItWas) {
  qd::api::RegisterSchema();
  const DescriptorPool *pool = DescriptorPool::generated_pool();
  const auto *vm = pool->FindMessageTypeByName("api.VirtualMachine");
  ASSERT_NE(vm, nullptr);

  qd::api::RegisterSchema();
  qd::api::RegisterSchema();
  EXPECT_EQ(pool->FindMessageTypeByName("api.VirtualMachine"), vm);
  EXPECT_EQ(pool->FindFileByName("vm.proto"), vm->file());
}

}  // namespace
