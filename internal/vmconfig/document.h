// Where a TOML text meets toml++, for every reader of TOML in the project:
// the project's one toml++ mode (exceptions, as Debian's shared library is
// built), its parse errors turned into error values here and nowhere else,
// and positions and value types written the same way in every message.
#pragma once

#include <string_view>

#include <toml++/toml.h>

#include "internal/common/error.h"

namespace qd::vmconfig {

// The whole document `text`. Fails with "toml: line L, column C: ..." when
// the text is no valid TOML, or when it nests deeper than kMaxNesting
// (from_toml.h), which is found before toml++ sees the text.
qd::Result<toml::table> ParseDocument(std::string_view text);

// An error at a place in a document: "toml: line L, column C: <what>".
qd::Error ErrorAt(const toml::source_position &where, std::string_view what);

// A value type as TOML names it: "string", "integer", "local date", ...
std::string_view TypeName(toml::node_type type);

}  // namespace qd::vmconfig
