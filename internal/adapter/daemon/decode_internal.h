// The decoding of the daemon's replies and errors, apart from the bus, so that
// tests and fuzz targets can feed it any text or value the daemon might send.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/daemon/client.h"
#include "internal/api/vm.pb.h"
#include "internal/common/error.h"

namespace qd::daemon::internal {

// The text of a reply that must hold exactly one value, a string; `body` is
// the reply's body, null for an empty one. `method` names the call in the
// error: "unexpected reply to <method>: want one string, got <signature>".
Result<std::string> DecodeOneString(std::string_view method, GVariant *body);

// A ListVMs reply: a JSON array of objects, each with the string keys "id",
// "name", "owner", "config" and "status"; null gives an empty list. Other keys
// are ignored, a missing key or a null leaves its field empty.
Result<std::vector<api::VirtualMachine>> DecodeVMList(std::string_view text);

// A GetVM reply: a JSON object with the string keys "owner" and "config",
// whose configuration FromTOML decodes. A JSON error leaves the owner empty;
// a TOML error does not.
VirtualMachineGetResult DecodeVMGet(std::string_view text);

// A bus error whose text is a user-error text becomes that user error; any
// other error is returned unchanged.
Error MapUserError(Error error);

}  // namespace qd::daemon::internal
