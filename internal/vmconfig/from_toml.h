// Reading a machine's configuration, as the system daemon hands it over in
// TOML, into the configuration record.
#pragma once

#include <string_view>

#include "internal/common/error.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::vmconfig {

// Decodes the whole TOML document `text` into a new record.
//
// A key selects the field whose key it equals, or failing that the field
// whose key it equals once lower-cased. Keys, tables and arrays of tables
// that select no field are skipped with everything under them; Paths and
// HostFSEndpoint are never read. Every key is optional and nothing is
// defaulted or validated beyond the value types: a text field takes a
// string, a bool field a boolean, an int64 field an integer, a list of text
// an array of strings, `id` a string holding a UUID.
//
// Fails with an error naming the position in the text, "toml: line L,
// column C: ...", when the text is no valid TOML or a value does not fit its
// field; no partly filled record is ever returned.
qd::Result<domain::VirtualMachine> FromTOML(std::string_view text);

}  // namespace qd::vmconfig
