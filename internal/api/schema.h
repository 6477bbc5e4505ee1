#pragma once

#include <span>
#include <string_view>

namespace qd::api {

// RegisterSchema registers every file of the service API schema with the process-wide generated
// descriptor pool, each file after its imports ("google/protobuf/empty.proto" and "common.proto"
// first). main calls it before anything else.
//
// The call is what links the schema in: a static library contributes only the objects something
// refers to, and the generated files would otherwise be dropped without a word. Registering a
// file that is already registered does nothing, so the call is cheap and may be repeated; it
// must not run concurrently with itself.
void RegisterSchema();

// SchemaFiles gives the names of the files RegisterSchema registers, in registration order.
std::span<const std::string_view> SchemaFiles();

}  // namespace qd::api
