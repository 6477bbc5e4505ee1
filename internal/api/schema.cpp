#include "internal/api/schema.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/generated_message_reflection.h>

#include <array>

#include "internal/api/account.pb.h"
#include "internal/api/acs_override.pb.h"
#include "internal/api/app.pb.h"
#include "internal/api/common.pb.h"
#include "internal/api/download.pb.h"
#include "internal/api/gpu_driver.pb.h"
#include "internal/api/host_user.pb.h"
#include "internal/api/hostfs.pb.h"
#include "internal/api/image.pb.h"
#include "internal/api/iommu.pb.h"
#include "internal/api/looking_glass.pb.h"
#include "internal/api/msrs.pb.h"
#include "internal/api/system.pb.h"
#include "internal/api/system_config.pb.h"
#include "internal/api/update.pb.h"
#include "internal/api/vm.pb.h"

namespace qd::api {
namespace {

using google::protobuf::internal::DescriptorTable;

// The descriptor table is what each generated file hands to the runtime to register itself.
// Naming every table here makes the linker keep every generated object. Imports come before
// the files that use them.
constexpr std::array<const DescriptorTable *, 17> kFiles = {
    &descriptor_table_google_2fprotobuf_2fempty_2eproto,
    &descriptor_table_common_2eproto,
    &descriptor_table_vm_2eproto,
    &descriptor_table_image_2eproto,
    &descriptor_table_download_2eproto,
    &descriptor_table_update_2eproto,
    &descriptor_table_hostfs_2eproto,
    &descriptor_table_host_5fuser_2eproto,
    &descriptor_table_system_2eproto,
    &descriptor_table_system_5fconfig_2eproto,
    &descriptor_table_looking_5fglass_2eproto,
    &descriptor_table_msrs_2eproto,
    &descriptor_table_iommu_2eproto,
    &descriptor_table_gpu_5fdriver_2eproto,
    &descriptor_table_acs_5foverride_2eproto,
    &descriptor_table_account_2eproto,
    &descriptor_table_app_2eproto,
};

}  // namespace

void RegisterSchema() {
  // The runner is the registration the generated code itself performs during static
  // initialisation; it adds a file (after its imports) to the generated pool and the message
  // factory, and returns at once for a file already added.
  for (const DescriptorTable *file : kFiles) {
    google::protobuf::internal::AddDescriptorsRunner{file};
  }
}

std::span<const std::string_view> SchemaFiles() {
  static const std::array<std::string_view, kFiles.size()> names = [] {
    std::array<std::string_view, kFiles.size()> out;
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
      out[i] = kFiles[i]->filename;
    }
    return out;
  }();
  return names;
}

}  // namespace qd::api
