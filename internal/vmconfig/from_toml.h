// Reading a machine's configuration, as the system daemon hands it over in
// TOML, into the configuration record.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/common/error.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::vmconfig {

// The deepest that keys and arrays may nest in a configuration, counted as
// the keys and array levels on the way from the top to a value. A real
// configuration needs three (drives[0].id); toml++, which builds and frees its
// tables by recursion, bounds arrays and inline tables by this same figure
// but does not count dotted keys and table headers, so that a few tens of
// thousands of segments in one key exhaust the stack.
inline constexpr std::size_t kMaxNesting = 256;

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
// field, or when it nests deeper than kMaxNesting, which is found before
// the text is parsed at all; no partly filled record is ever returned.
qd::Result<domain::VirtualMachine> FromTOML(std::string_view text);

}  // namespace qd::vmconfig
