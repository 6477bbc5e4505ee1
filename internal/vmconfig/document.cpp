#include "internal/vmconfig/document.h"

#include <string>

#include "internal/vmconfig/from_toml.h"
#include "internal/vmconfig/nesting.h"

namespace qd::vmconfig {
namespace {

// Where the byte at `offset` sits, counted as toml++ counts: lines from 1,
// columns from 1 in characters.
toml::source_position positionOf(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
  toml::source_position at{1, 1};
  for (const char c : before.substr(0, line_start)) {
    if (c == '\n') ++at.line;
  }
  for (const char c : before.substr(line_start)) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++at.column;
  }
  return at;
}

}  // namespace

qd::Result<toml::table> ParseDocument(std::string_view text) {
  // toml++ would recurse once per level while building, updating and freeing
  // the tables, so the text must not reach it when it nests too deep.
  if (const auto too_deep = FindTooDeep(text, kMaxNesting)) {
    return std::unexpected(
        ErrorAt(positionOf(text, *too_deep),
                "nested more than " + std::to_string(kMaxNesting) + " levels deep"));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error &e) {
    return std::unexpected(ErrorAt(e.source().begin, e.description()));
  }
}

qd::Error ErrorAt(const toml::source_position &where, std::string_view what) {
  std::string text = "toml: line ";
  text += std::to_string(where.line);
  text += ", column ";
  text += std::to_string(where.column);
  text += ": ";
  text += what;
  return qd::Error(std::move(text));
}

std::string_view TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

}  // namespace qd::vmconfig
