// Fuzz target for FromTOML: outside text must never crash it, an error must
// name its position, and a decoded record must render as JSON that reads
// back and as well-formed XML.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/vmconfig/from_toml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const auto vm = qd::vmconfig::FromTOML(text);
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
