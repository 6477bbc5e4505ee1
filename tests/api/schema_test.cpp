/*
 * Holds the api schema to hand-written expectations by comparing them with the descriptors in the
 * generated pool. One table fixes each file's imports and the size of its contents, others spell
 * out selected messages and methods in full, and walks over all the listed files check rules that
 * no table row could state, such as the absence of options. Lookups go through one accessor that
 * registers the schema first, so a test works alone or after others in the same process. The
 * expected values are literals, not derived from the schema, so a deliberate schema change has to
 * be made here too, in the table rows and in the totals the tests compare.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/api/schema.h"
#include "internal/api/vm.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The name the pool gives the file that defines google.protobuf.Empty. Imports are compared as
// text, so this must equal the path exactly as the importing files write it.
constexpr const char *kEmpty = "google/protobuf/empty.proto";

// Registers on every call instead of relying on a fixture. Repeating the registration leaves the
// pool and its descriptors as they were, so pointers taken from an earlier call stay valid and can
// be compared with later ones.
const DescriptorPool &Pool() {
  qd::api::RegisterSchema();
  return *DescriptorPool::generated_pool();
}

// The expected shape of one schema file. The counts take in top-level definitions only; nested
// ones are ruled out separately by the flatness test.
struct FileCase {
  const char *name;
  // Direct imports only, in the order the file declares them, because the comparison is between
  // whole vectors.
  std::vector<std::string> imports;
  int messages;
  int enums;
  const char *service;  // nullptr: the file defines none
  // Must be 0 when service is nullptr; it is compared only for a file that has a service.
  int methods;
};

// Adding a file, message or method to the schema means changing a row here and also the totals at
// the end of the first test. For example, a fourth method in image.proto turns its 3 into 4 and
// the total of 88 into 89.
const FileCase kFiles[] = {
    {"common.proto", {}, 2, 1, nullptr, 0},
    {"vm.proto", {"common.proto"}, 10, 0, "VirtualMachineService", 17},
    {"image.proto", {"common.proto"}, 6, 0, "ImageService", 3},
    {"download.proto", {kEmpty}, 8, 0, "DownloadService", 4},
    {"update.proto", {"common.proto"}, 3, 0, "UpdateService", 2},
    {"hostfs.proto", {}, 67, 0, "HostFS", 31},
    {"host_user.proto", {}, 4, 0, "HostUserService", 2},
    {"system.proto", {kEmpty, "common.proto"}, 3, 2, "SystemInspectorService", 2},
    {"system_config.proto", {"common.proto"}, 7, 0, "SystemConfigService", 3},
    {"looking_glass.proto", {kEmpty, "common.proto"}, 0, 0, "LookingGlassService", 2},
    {"msrs.proto", {kEmpty, "common.proto"}, 0, 0, "MSRSService", 3},
    {"iommu.proto", {kEmpty, "common.proto"}, 0, 0, "IOMMUService", 3},
    {"gpu_driver.proto", {"common.proto"}, 1, 0, "GPUDriverService", 3},
    {"acs_override.proto", {kEmpty, "common.proto"}, 0, 0, "ACSOverrideService", 4},
    {"account.proto", {"common.proto"}, 5, 0, "AccountService", 5},
    {"app.proto", {}, 8, 0, "AppService", 4},
};

// Follows the order of kFiles, so anything collected while walking the result comes out in table
// order. A file left out of kFiles is not visited by the tests that use this.
std::vector<const FileDescriptor *> SchemaFiles() {
  std::vector<const FileDescriptor *> files;
  for (const auto &c : kFiles) {
    const FileDescriptor *file = Pool().FindFileByName(c.name);
    // A fatal ASSERT needs a function returning void, so a missing file is recorded as a failure
    // here and then left out of the result. Callers can therefore dereference each pointer they
    // get without a null check.
    EXPECT_NE(file, nullptr) << c.name;
    if (file != nullptr) files.push_back(file);
  }
  return files;
}

// The JSON name every field must have: underscores dropped, the letter after one upper-cased.
std::string DefaultJsonName(const std::string &name) {
  // An underscore is never copied; it only arms the flag for the next character. In "version_id"
  // the underscore sets the flag, "i" becomes "I" and clears it, and the result is "versionId".
  // "expires_at_unix" goes through this twice and gives "expiresAtUnix".
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      // The whole && chain is the condition of the ?:. Only a lower-case ASCII letter is changed,
      // so a digit or capital after an underscore is copied as it is. Letters not preceded by an
      // underscore keep their case, which is why "Dev" stays "Dev" and "adminUsername" is its own
      // JSON name.
      out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

// Checks each file against its row while summing what the pool reports, then checks the sums
// against literals.
TEST(Schema, HasSixteenFilesWithTheirImportsAndContents) {
  int messages = 0, enums = 0, services = 0, methods = 0;
  for (const auto &c : kFiles) {
    SCOPED_TRACE(c.name);
    const FileDescriptor *file = Pool().FindFileByName(c.name);
    // Fatal, since the following lines dereference the pointer. The trace above names the file in
    // any failure message.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "api");
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i)
      imports.push_back(file->dependency(i)->name());
    // Order counts as well as content: for system.proto the Empty import has to come before
    // common.proto.
    EXPECT_EQ(imports, c.imports);
    EXPECT_EQ(file->message_type_count(), c.messages);
    EXPECT_EQ(file->enum_type_count(), c.enums);
    // Also fatal: service(0) below is valid only if the file really has a service. Since each file
    // may have one at most, index 0 covers all of them.
    ASSERT_EQ(file->service_count(), c.service != nullptr ? 1 : 0);
    if (c.service != nullptr) {
      EXPECT_EQ(file->service(0)->name(), c.service);
      EXPECT_EQ(file->service(0)->method_count(), c.methods);
    }
    messages += file->message_type_count();
    enums += file->enum_type_count();
    services += file->service_count();
    // common.proto defines no service, so it has to add 0 here without touching service(0).
    methods += c.service != nullptr ? file->service(0)->method_count() : 0;
  }
  // These totals guard the table itself. If a row were dropped from kFiles, the loop would simply
  // check one file fewer and pass; the sums would then fall short. Without the app.proto row,
  // messages would be 116 and methods 84. Services are one fewer than files because common.proto
  // has none.
  EXPECT_EQ(messages, 124);
  EXPECT_EQ(enums, 3);
  EXPECT_EQ(services, 15);
  EXPECT_EQ(methods, 88);
}

// Options, nested types, reserved numbers, extensions and defaults would all change what
// the other programs of the product see on the wire or in JSON.
TEST(Schema, IsFlatWithoutOptionsAndWithDefaultJsonNames) {
  // Full names of the fields declared with the optional keyword, gathered across all files so that
  // the final comparison shows both a missing one and an extra one.
  std::vector<std::string> with_presence;
  for (const FileDescriptor *file : SchemaFiles()) {
    SCOPED_TRACE(file->name());
    // An options message with nothing set encodes to zero bytes, so a size of 0 rules out any
    // option at once, custom ones included, without naming each. The same test is used below for
    // messages, fields, enums, services and methods.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u);
    EXPECT_EQ(file->extension_count(), 0);
    for (int m = 0; m < file->message_type_count(); ++m) {
      const Descriptor *msg = file->message_type(m);
      SCOPED_TRACE(msg->name());
      // This also rules out map fields, because protobuf represents a map as a repeated field of a
      // nested entry message it generates.
      EXPECT_EQ(msg->nested_type_count(), 0);
      EXPECT_EQ(msg->enum_type_count(), 0);
      // A skipped number must stay a plain gap. VMCreateRequest goes from 8 to 10, and declaring 9
      // as reserved would fail here.
      EXPECT_EQ(msg->reserved_range_count(), 0);
      EXPECT_EQ(msg->reserved_name_count(), 0);
      EXPECT_EQ(msg->extension_range_count(), 0);
      EXPECT_EQ(msg->options().ByteSizeLong(), 0u);
      for (int f = 0; f < msg->field_count(); ++f) {
        const FieldDescriptor *field = msg->field(f);
        SCOPED_TRACE(field->name());
        // Applied to every field of the listed files, whereas kMessages spells out JSON names for
        // selected messages only. An explicit json_name in the schema that differs from the
        // derived one is caught here.
        EXPECT_EQ(field->json_name(), DefaultJsonName(field->name()));
        EXPECT_FALSE(field->has_default_value());
        EXPECT_FALSE(field->is_required());
        EXPECT_EQ(field->options().ByteSizeLong(), 0u);
        // Looks at the keyword and not at has_presence(), which is also true for singular message
        // fields such as Stat_t.Atim and would put them in the list.
        if (field->has_optional_keyword()) with_presence.push_back(field->full_name());
      }
    }
    for (int e = 0; e < file->enum_type_count(); ++e) {
      EXPECT_EQ(file->enum_type(e)->options().ByteSizeLong(), 0u);
      EXPECT_EQ(file->enum_type(e)->reserved_range_count(), 0);
    }
    for (int s = 0; s < file->service_count(); ++s) {
      EXPECT_EQ(file->service(s)->options().ByteSizeLong(), 0u);
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        EXPECT_EQ(file->service(s)->method(m)->options().ByteSizeLong(), 0u);
      }
    }
  }
  // Exactly one field may be optional. Giving the keyword to another field changes its presence,
  // and with it the generated accessors, so this list has to be changed knowingly.
  EXPECT_EQ(with_presence, std::vector<std::string>{"api.ActionResponse.details"});
}

// One expected field. The JSON name is written out instead of computed with DefaultJsonName, so a
// mistake in that helper cannot hide a wrong name in these messages.
struct FieldCase {
  int number;
  const char *name;
  FieldDescriptor::Type type;
  // Written without a leading dot, as full_name() gives it, for example "api.Timespec".
  const char *type_name;  // the full name of a message or enum type, else nullptr
  bool repeated;
  const char *json_name;
};

// One message with all its fields in declaration order. A row with no fields, like
// WatchFoldersRequest, still checks that the message exists, sits in the given file and is empty.
struct MessageCase {
  const char *file;
  const char *message;
  std::vector<FieldCase> fields;
};

constexpr auto kString = FieldDescriptor::TYPE_STRING;
constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;
constexpr auto kBool = FieldDescriptor::TYPE_BOOL;
constexpr auto kInt32 = FieldDescriptor::TYPE_INT32;
constexpr auto kInt64 = FieldDescriptor::TYPE_INT64;
constexpr auto kUint32 = FieldDescriptor::TYPE_UINT32;
constexpr auto kUint64 = FieldDescriptor::TYPE_UINT64;
constexpr auto kMessage = FieldDescriptor::TYPE_MESSAGE;
constexpr auto kEnum = FieldDescriptor::TYPE_ENUM;

// A selection from the 124 messages, not the full set; a change to a message that has no row here
// is seen only by the counts and the general rules. Rows list fields by position, and numbers may
// have gaps: in VMCreateRequest the ninth entry carries number 10.
const MessageCase kMessages[] = {
    {"common.proto",
     "ActionResponse",
     {{1, "status", kEnum, "api.ActionStatus", false, "status"},
      {2, "details", kString, nullptr, false, "details"}}},
    {"vm.proto",
     "VirtualMachine",
     {{1, "id", kString, nullptr, false, "id"},
      {2, "name", kString, nullptr, false, "name"},
      {3, "status", kString, nullptr, false, "status"},
      {4, "config", kString, nullptr, false, "config"},
      {5, "owner", kString, nullptr, false, "owner"}}},
    {"vm.proto",
     "VMCreateRequest",
     {{1, "owner", kString, nullptr, false, "owner"},
      {2, "hypervisor", kString, nullptr, false, "hypervisor"},
      {3, "cpus", kInt64, nullptr, false, "cpus"},
      {4, "memory", kInt64, nullptr, false, "memory"},
      {5, "diskspace", kInt64, nullptr, false, "diskspace"},
      {6, "graphics", kString, nullptr, false, "graphics"},
      {7, "os", kString, nullptr, false, "os"},
      {8, "edition", kString, nullptr, false, "edition"},
      {10, "name", kString, nullptr, false, "name"},
      {11, "locale", kString, nullptr, false, "locale"},
      {12, "keyboard", kString, nullptr, false, "keyboard"},
      {13, "adminUsername", kString, nullptr, false, "adminUsername"},
      {14, "adminDisplayName", kString, nullptr, false, "adminDisplayName"},
      {15, "adminPassword", kString, nullptr, false, "adminPassword"},
      {16, "cloneHostIdentity", kBool, nullptr, false, "cloneHostIdentity"},
      {17, "useHostPassword", kBool, nullptr, false, "useHostPassword"}}},
    {"image.proto",
     "Image",
     {{1, "id", kString, nullptr, false, "id"},
      {2, "filename", kString, nullptr, false, "filename"},
      {3, "kind", kString, nullptr, false, "kind"},
      {4, "version_id", kString, nullptr, false, "versionId"},
      {5, "version_label", kString, nullptr, false, "versionLabel"},
      {6, "language", kString, nullptr, false, "language"},
      {7, "source", kString, nullptr, false, "source"},
      {8, "owner", kString, nullptr, false, "owner"},
      {9, "size_bytes", kInt64, nullptr, false, "sizeBytes"},
      {10, "created_at", kInt64, nullptr, false, "createdAt"},
      {11, "updated_at", kInt64, nullptr, false, "updatedAt"}}},
    {"download.proto",
     "DownloadStatus",
     {{1, "id", kString, nullptr, false, "id"},
      {2, "owner", kString, nullptr, false, "owner"},
      {3, "kind", kString, nullptr, false, "kind"},
      {4, "version_id", kString, nullptr, false, "versionId"},
      {5, "version_label", kString, nullptr, false, "versionLabel"},
      {6, "language", kString, nullptr, false, "language"},
      {7, "filename", kString, nullptr, false, "filename"},
      {8, "state", kString, nullptr, false, "state"},
      {9, "bytes_total", kInt64, nullptr, false, "bytesTotal"},
      {10, "bytes_completed", kInt64, nullptr, false, "bytesCompleted"},
      {11, "error", kString, nullptr, false, "error"},
      {12, "started_at", kInt64, nullptr, false, "startedAt"},
      {13, "updated_at", kInt64, nullptr, false, "updatedAt"},
      {14, "attempt", kInt32, nullptr, false, "attempt"},
      {15, "max_attempts", kInt32, nullptr, false, "maxAttempts"},
      {16, "error_format", kString, nullptr, false, "errorFormat"},
      {17, "error_args", kString, nullptr, true, "errorArgs"}}},
    {"download.proto",
     "WindowsMediaOptions",
     {{1, "versions", kMessage, "api.WindowsVersion", true, "versions"},
      {2, "languages", kString, nullptr, true, "languages"},
      {3, "default_version_id", kString, nullptr, false, "defaultVersionId"},
      {4, "default_language", kString, nullptr, false, "defaultLanguage"}}},
    {"update.proto",
     "UpdateChunk",
     {{1, "filename", kString, nullptr, false, "filename"},
      {2, "total_size", kInt64, nullptr, false, "totalSize"},
      {3, "data", kBytes, nullptr, false, "data"}}},
    {"hostfs.proto",
     "Stat_t",
     {{1, "Dev", kUint64, nullptr, false, "Dev"},
      {2, "Ino", kUint64, nullptr, false, "Ino"},
      {3, "Mode", kUint32, nullptr, false, "Mode"},
      {4, "Nlink", kUint64, nullptr, false, "Nlink"},
      {5, "Uid", kUint32, nullptr, false, "Uid"},
      {6, "Gid", kUint32, nullptr, false, "Gid"},
      {7, "Rdev", kUint64, nullptr, false, "Rdev"},
      {8, "Size", kInt64, nullptr, false, "Size"},
      {9, "Atim", kMessage, "api.Timespec", false, "Atim"},
      {10, "Mtim", kMessage, "api.Timespec", false, "Mtim"},
      {11, "Ctim", kMessage, "api.Timespec", false, "Ctim"},
      {12, "Blksize", kInt64, nullptr, false, "Blksize"},
      {13, "Blocks", kInt64, nullptr, false, "Blocks"},
      {14, "Flags", kUint32, nullptr, false, "Flags"}}},
    {"hostfs.proto",
     "SetxattrRequest",
     {{1, "Path", kString, nullptr, false, "Path"},
      {2, "Name", kString, nullptr, false, "Name"},
      {3, "flags", kInt32, nullptr, false, "flags"},
      {4, "Buffer", kBytes, nullptr, false, "Buffer"}}},
    {"hostfs.proto",
     "ReaddirResponse",
     {{1, "Code", kInt32, nullptr, false, "Code"},
      {2, "Entries", kMessage, "api.DirEntry", true, "Entries"}}},
    {"hostfs.proto",
     "FolderMapping",
     {{1, "name", kString, nullptr, false, "name"},
      {2, "vpath", kString, nullptr, false, "vpath"}}},
    {"hostfs.proto",
     "FolderState",
     {{1, "home_available", kBool, nullptr, false, "homeAvailable"},
      {2, "folders", kMessage, "api.FolderMapping", true, "folders"}}},
    {"hostfs.proto", "WatchFoldersRequest", {}},
    {"host_user.proto",
     "GetHostFsEndpointResponse",
     {{1, "endpoint", kString, nullptr, false, "endpoint"},
      {2, "host_uid", kUint32, nullptr, false, "hostUid"},
      {3, "expires_at_unix", kInt64, nullptr, false, "expiresAtUnix"}}},
    {"system.proto",
     "Requirement",
     {{1, "id", kString, nullptr, false, "id"},
      {2, "title", kString, nullptr, false, "title"},
      {3, "status", kEnum, "api.RequirementStatus", false, "status"},
      {4, "message", kString, nullptr, false, "message"},
      {5, "detail", kString, nullptr, false, "detail"},
      {6, "wiki_slug", kString, nullptr, false, "wikiSlug"},
      {7, "primary_action", kEnum, "api.RequirementAction", false, "primaryAction"},
      {8, "message_format", kString, nullptr, false, "messageFormat"},
      {9, "message_args", kString, nullptr, true, "messageArgs"}}},
    {"system_config.proto",
     "NetworkConfig",
     {{1, "name", kString, nullptr, false, "name"},
      {2, "address_range", kString, nullptr, false, "addressRange"},
      {3, "blocklists", kString, nullptr, true, "blocklists"}}},
    {"gpu_driver.proto", "GPUDriverRequest", {{1, "gpu", kString, nullptr, false, "gpu"}}},
    {"account.proto",
     "ValidateAccountRequest",
     {{1, "username", kString, nullptr, false, "username"},
      {2, "password", kString, nullptr, false, "password"},
      {3, "useHostPassword", kBool, nullptr, false, "useHostPassword"}}},
    {"app.proto",
     "Application",
     {{1, "Name", kString, nullptr, false, "Name"},
      {2, "Version", kString, nullptr, false, "Version"},
      {3, "Id", kString, nullptr, false, "Id"},
      {4, "Icon", kBytes, nullptr, false, "Icon"},
      {5, "MimeId", kString, nullptr, true, "MimeId"}}},
    {"app.proto",
     "AppListRequest",
     {{1, "Username", kString, nullptr, false, "Username"},
      {2, "locale", kString, nullptr, false, "locale"}}},
};

TEST(Schema, RepresentativeMessagesHaveTheirFields) {
  for (const auto &c : kMessages) {
    SCOPED_TRACE(c.message);
    const Descriptor *msg = Pool().FindMessageTypeByName(std::string("api.") + c.message);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->file()->name(), c.file);
    // Fatal because the loop uses the descriptor's count to index the row's vector; a message with
    // an extra field would otherwise read past its end.
    ASSERT_EQ(msg->field_count(), static_cast<int>(c.fields.size()));
    for (int i = 0; i < msg->field_count(); ++i) {
      // The index is the place in the declaration, not the field number, so reordering fields in
      // the schema fails this test even if their numbers are kept.
      const FieldDescriptor *field = msg->field(i);
      const FieldCase &want = c.fields[static_cast<std::size_t>(i)];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(field->number(), want.number);
      EXPECT_EQ(field->name(), want.name);
      EXPECT_EQ(field->type(), want.type);
      // A proto3 singular field has the optional label whether or not it was declared with the
      // keyword, so status and details of ActionResponse look alike here. The difference between
      // them is tested through presence instead.
      EXPECT_EQ(field->label(),
                want.repeated ? FieldDescriptor::LABEL_REPEATED : FieldDescriptor::LABEL_OPTIONAL);
      EXPECT_EQ(field->json_name(), want.json_name);
      // A field refers to a message, to an enum or to neither, so at most one of the two lines
      // below fills this in. A row whose type_name is nullptr expects that neither did.
      std::string type_name;
      if (field->message_type() != nullptr) type_name = field->message_type()->full_name();
      if (field->enum_type() != nullptr) type_name = field->enum_type()->full_name();
      EXPECT_EQ(type_name, want.type_name != nullptr ? want.type_name : "");
    }
  }
}

// Protobuf implements a proto3 optional field as a oneof with that field as its only member, named
// after it with an underscore in front. The test checks this construction in the descriptor and
// then its effect on a real message.
TEST(Schema, ActionResponseDetailsHasExplicitPresence) {
  const Descriptor *msg = Pool().FindMessageTypeByName("api.ActionResponse");
  ASSERT_NE(msg, nullptr);
  ASSERT_EQ(msg->oneof_decl_count(), 1);
  // The first count includes synthetic oneofs and this one leaves them out, so 1 and 0 together
  // mean that the schema itself declares no oneof in this message.
  EXPECT_EQ(msg->real_oneof_decl_count(), 0);
  const auto *oneof = msg->oneof_decl(0);
  EXPECT_EQ(oneof->name(), "_details");
  EXPECT_TRUE(oneof->is_synthetic());
  ASSERT_EQ(oneof->field_count(), 1);
  // Comparing pointers is enough: a pool holds one descriptor per field, so both ways of reaching
  // it give the same address.
  EXPECT_EQ(oneof->field(0), msg->FindFieldByName("details"));

  const FieldDescriptor *details = msg->FindFieldByName("details");
  EXPECT_TRUE(details->has_optional_keyword());
  EXPECT_TRUE(details->has_presence());
  // The contrast case: a plain proto3 enum field cannot tell an unset value from one set to zero.
  EXPECT_FALSE(msg->FindFieldByName("status")->has_presence());

  // Presence is observable on the message itself: an empty text is not an absent one.
  api::ActionResponse response;
  // The generated class has this accessor only because the field is optional. Without the keyword
  // in the schema, this test would no longer compile.
  EXPECT_FALSE(response.has_details());
  response.set_details("");
  EXPECT_TRUE(response.has_details());
}

// Covers all three enums of the schema, comparing names, numbers and order together.
TEST(Schema, EnumValuesAreInFileOrder) {
  struct EnumCase {
    const char *name;
    const char *file;
    std::vector<std::pair<std::string, int>> values;
  };
  // Declaration order is not numeric order: ActionStatus has INPROGRESS with 3 ahead of FAILURE
  // with 2. Sorting these rows by number would break the test.
  const EnumCase cases[] = {
      {"api.ActionStatus",
       "common.proto",
       {{"UNKNOWN", 0}, {"SUCCESS", 1}, {"INPROGRESS", 3}, {"FAILURE", 2}}},
      {"api.RequirementStatus",
       "system.proto",
       {{"REQUIREMENT_STATUS_UNKNOWN", 0},
        {"REQUIREMENT_STATUS_PASS", 1},
        {"REQUIREMENT_STATUS_WARN", 2},
        {"REQUIREMENT_STATUS_FAIL", 3}}},
      {"api.RequirementAction",
       "system.proto",
       {{"REQUIREMENT_ACTION_NONE", 0},
        {"REQUIREMENT_ACTION_ENABLE_IOMMU", 1},
        {"REQUIREMENT_ACTION_REBOOT_TO_FIRMWARE", 2},
        {"REQUIREMENT_ACTION_INSTALL_QEMU_EXT", 3},
        {"REQUIREMENT_ACTION_RESTART_DAEMON", 4}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const EnumDescriptor *e = Pool().FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->file()->name(), c.file);
    std::vector<std::pair<std::string, int>> values;
    for (int i = 0; i < e->value_count(); ++i)
      values.emplace_back(e->value(i)->name(), e->value(i)->number());
    // Comparing whole vectors also catches a value that was added or removed, not only one that
    // was renamed or renumbered.
    EXPECT_EQ(values, c.values);
  }
}

// One expected method. Input and output are full type names, and the two flags are separate
// because a method may stream in either direction, in both or in neither.
struct MethodCase {
  const char *method;  // service.method
  const char *input;
  const char *output;
  bool client_streaming;
  bool server_streaming;
};

// Every streaming method, and unary ones of each kind of request: own message, Empty, and a
// request message of another file's service.
const MethodCase kMethods[] = {
    {"api.VirtualMachineService.List", "api.VMListRequest", "api.VirtualMachine", false, true},
    {"api.VirtualMachineService.Monitor", "api.VMMonitorRequest", "api.VMMonitorEvent", false,
     true},
    {"api.HostFS.WatchFolders", "api.WatchFoldersRequest", "api.FolderState", false, true},
    {"api.DownloadService.MonitorDownloads", "api.MonitorDownloadsRequest", "api.DownloadEvent",
     false, true},
    {"api.AppService.AppList", "api.AppListRequest", "api.Application", false, true},
    {"api.AppService.MimeList", "api.MimeListRequest", "api.MimeType", false, true},
    {"api.UpdateService.Update", "api.UpdateChunk", "api.ActionResponse", true, false},
    {"api.VirtualMachineService.Get", "api.VMControlRequest", "api.VirtualMachine", false, false},
    {"api.VirtualMachineService.Status", "api.VMControlRequest", "api.StatusResponse", false,
     false},
    {"api.DownloadService.ListWindowsMedia", "google.protobuf.Empty", "api.WindowsMediaOptions",
     false, false},
    {"api.SystemInspectorService.Inspect", "google.protobuf.Empty", "api.SystemInspectionResponse",
     false, false},
    {"api.LookingGlassService.Uninstall", "google.protobuf.Empty", "api.ActionResponse", false,
     false},
    {"api.MSRSService.Status", "google.protobuf.Empty", "api.StatusResponse", false, false},
    {"api.IOMMUService.Enable", "google.protobuf.Empty", "api.ActionResponse", false, false},
    {"api.GPUDriverService.Status", "api.GPUDriverRequest", "api.StatusResponse", false, false},
    {"api.ACSOverrideService.InstallKernel", "google.protobuf.Empty", "api.ActionResponse", false,
     false},
    {"api.AccountService.Validate", "api.ValidateAccountRequest", "api.ActionResponse", false,
     false},
    {"api.HostFS.Listxattr", "api.ListxattrRequest", "api.ListxattrResponse", false, false},
};

TEST(Schema, MethodsHaveTheirTypesAndStreamingDirections) {
  for (const auto &c : kMethods) {
    SCOPED_TRACE(c.method);
    // The lookup takes the full name with package and service, so a method moved to another
    // service is reported as missing here.
    const MethodDescriptor *method = Pool().FindMethodByName(c.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->full_name(), c.input);
    EXPECT_EQ(method->output_type()->full_name(), c.output);
    EXPECT_EQ(method->client_streaming(), c.client_streaming);
    EXPECT_EQ(method->server_streaming(), c.server_streaming);
  }

  // No method beyond those listed streams.
  int streaming = 0;
  // The rows above show that the listed methods have the right directions, but say nothing of the
  // rest. This walk over all the files counts every method that streams.
  for (const FileDescriptor *file : SchemaFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      const ServiceDescriptor *service = file->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        const MethodDescriptor *method = service->method(m);
        // Joined with || so that a method streaming both ways would count once.
        if (method->client_streaming() || method->server_streaming()) ++streaming;
      }
    }
  }
  // Equal to the number of kMethods rows with a true flag: six that stream from the server and
  // UpdateService.Update, which streams from the client. As those seven were checked above, a
  // count of 7 leaves no room for another. A new streaming method needs both a row and a higher
  // number here.
  EXPECT_EQ(streaming, 7);
}

// Compares descriptor addresses, not names: the C++ class and a lookup by name must lead to the
// same object in the pool. A second definition of the same name built elsewhere would have equal
// text but another address.
TEST(Schema, GeneratedVirtualMachineIsTheRegisteredType) {
  EXPECT_EQ(api::VirtualMachine::descriptor(), Pool().FindMessageTypeByName("api.VirtualMachine"));
  EXPECT_EQ(api::VirtualMachine::descriptor()->file()->name(), "vm.proto");
}

}  // namespace
