// This test names nothing from the generated code: whatever the pool finds here came in through
// linking qd_api alone, as in the program, whose main calls the registration step first. What
// the registration must cover is read from the generated code's own database: every file of the
// service API ("api" package) linked into this process, with the files they import.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "internal/api/schema.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

const DescriptorPool &Pool() {
  return *DescriptorPool::generated_pool();
}

// The files RegisterSchema registers, by name.
std::vector<std::string> Registered() {
  const auto files = qd::api::SchemaFiles();
  return {files.begin(), files.end()};
}

// The service API's files that the generated code linked into this process
// brought, with every file they import, directly or not. Read from their
// encoded descriptors, which builds nothing in the pool.
std::set<std::string> SchemaLinkedIn() {
  auto *database = DescriptorPool::internal_generated_database();
  std::vector<std::string> names;
  EXPECT_TRUE(database->FindAllFileNames(&names));
  std::vector<std::string> pending;
  for (const std::string &name : names) {
    FileDescriptorProto file;
    if (database->FindFileByName(name, &file) && file.package() == "api") pending.push_back(name);
  }
  std::set<std::string> schema;
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!schema.insert(name).second) continue;
    FileDescriptorProto file;
    EXPECT_TRUE(database->FindFileByName(name, &file)) << name;
    for (const std::string &import : file.dependency()) pending.push_back(import);
  }
  return schema;
}

TEST(RegisterSchema, RegistersEveryFileOfTheSchemaLinkedIn) {
  const std::set<std::string> linked = SchemaLinkedIn();
  // Sixteen files of the service API and the one well-known file they import.
  EXPECT_EQ(linked.size(), 17u);
  const std::vector<std::string> registered = Registered();
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), linked);
  EXPECT_EQ(registered.size(), linked.size()) << "a file is registered twice";
}

TEST(RegisterSchema, BuildsEveryFileInThePool) {
  // Each test runs in a process of its own under ctest: nothing has looked
  // a file up before this call.
  qd::api::RegisterSchema();
  for (const std::string &name : SchemaLinkedIn()) {
    EXPECT_TRUE(Pool().InternalIsFileLoaded(name)) << name;
  }
}

TEST(RegisterSchema, RegistersImportsBeforeTheFilesThatUseThem) {
  qd::api::RegisterSchema();
  const std::vector<std::string> files = Registered();
  for (auto it = files.begin(); it != files.end(); ++it) {
    SCOPED_TRACE(*it);
    const FileDescriptor *file = Pool().FindFileByName(*it);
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
