// How deep a TOML text nests its tables and arrays, found without building
// them. Internal to FromTOML.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qd::vmconfig {

// Reads `text` by TOML's lexical rules (strings of all four kinds, comments,
// table headers, dotted keys, arrays and inline tables) and gives the byte
// offset of the first key segment or array whose contents would sit more than
// `limit` levels deep: a key or header segment counts one level below the
// table it is in, an array element one below its array, and a header that
// passes through an array of tables reaches into its last entry, a table
// one level below the array. Quoted key segments count once whatever they
// hold, and dots inside strings and comments count for nothing.
//
// The scan agrees with a TOML parser on every valid text; past the first
// error in an invalid one it may count differently, but a parser stops there.
std::optional<std::size_t> FindTooDeep(std::string_view text, std::size_t limit);

}  // namespace qd::vmconfig
