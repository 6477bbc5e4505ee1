#pragma once

#include <span>
#include <string_view>

namespace qd::api {

// RegisterSchema completes the registration of the service API schema with protobuf's
// process-wide generated pool: it looks every schema file up there, imports first
// ("google/protobuf/empty.proto" and "common.proto"), which builds the file's descriptors. main
// calls it before anything else, so that the whole schema is registered before the command line
// is read.
//
// The files' encoded descriptors reach the pool through the generated code itself, as the program
// starts: every program that links qd_api links every generated object (see CMakeLists.txt).
// Later calls find the files built and cost a lookup each; any thread may call it.
void RegisterSchema();

// SchemaFiles gives the names of the files RegisterSchema looks up, in that order.
std::span<const std::string_view> SchemaFiles();

}  // namespace qd::api
