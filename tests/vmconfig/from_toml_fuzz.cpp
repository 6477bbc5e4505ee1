// Fuzz target for FromTOML: outside text must never crash it, an error must
// name its position, and a decoded record must render as JSON that reads
// back and as well-formed XML. Beside it, the nesting scan that guards
// toml++ must count exactly what toml++ builds, checked at a small limit
// that fuzzed inputs cross easily.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "internal/vmconfig/from_toml.h"
#include "internal/vmconfig/nesting.h"

namespace {

constexpr std::size_t kSmallLimit = 6;

// The deepest level under `node`, which sits `depth` levels down, as the
// scan counts: keys one below their table, elements (or the room for them)
// one below their array.
std::size_t deepest(const toml::node &node, std::size_t depth) {
  std::size_t most = depth;
  if (const auto *table = node.as_table()) {
    for (const auto &[key, child] : *table) most = std::max(most, deepest(child, depth + 1));
  } else if (const auto *array = node.as_array()) {
    most = depth + 1;
    for (const auto &child : *array) most = std::max(most, deepest(child, depth + 1));
  }
  return most;
}

void checkNestingScan(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error &) {
    return;  // past a parse error the scan may count differently
  }
  const bool scan_refuses = qd::vmconfig::FindTooDeep(text, kSmallLimit).has_value();
  if (scan_refuses != (deepest(document, 0) > kSmallLimit)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto vm = qd::vmconfig::FromTOML(text);
  // Only a text that the scan lets through at the real limit is safe to hand
  // to toml++ itself.
  if (!qd::vmconfig::FindTooDeep(text, qd::vmconfig::kMaxNesting)) checkNestingScan(text);
  if (!vm) {
    if (!vm.error().Text().starts_with("toml: line ")) std::abort();
    return 0;
  }

  const auto json = nlohmann::json::parse(vm->ToJSON(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object() || json.value("id", "") != vm->ID.String() ||
      json.value("name", "\xff") != vm->Name) {
    std::abort();
  }

  const std::string xml = vm->ToXML();
  static const GMarkupParser kNoCallbacks = {};
  g_autoptr(GMarkupParseContext) context =
      g_markup_parse_context_new(&kNoCallbacks, G_MARKUP_DEFAULT_FLAGS, nullptr, nullptr);
  const bool well_formed =
      g_markup_parse_context_parse(context, xml.data(), static_cast<gssize>(xml.size()), nullptr) &&
      g_markup_parse_context_end_parse(context, nullptr);
  if (!well_formed) std::abort();
  return 0;
}
