#include "internal/core/domain/user_error.h"

#include <nlohmann/json.hpp>

#include "internal/core/domain/text_format.h"

namespace qd::domain {
namespace {

constexpr std::string_view kPrefix = "quorvel-usererr:";

// A JSON null for a field, or for a list element, leaves it empty, as the
// daemon's own decoder does; every other type but a string is a mismatch.
bool readText(const nlohmann::json &value, std::string &out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string &>();
  return true;
}

bool readTexts(const nlohmann::json &value, std::vector<std::string> &out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  out.assign(value.size(), std::string());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!readText(value[i], out[i])) return false;
  }
  return true;
}

}  // namespace

std::string Message::String() const {
  if (Args.empty()) return CutToSize(Format, kMaxMessageSize, kCutMarker);
  return FormatTexts(Format, Args, kMaxMessageSize, kCutMarker);
}

std::string UserError::Error() const {
  return Message{Format, Args}.String();
}

qd::Error UserError::ToError() const {
  return qd::Error(Error());
}

std::optional<UserError> DecodeUserError(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // nlohmann's reader takes a NUL byte for the end of the input, which would
  // let text behind it pass; raw NUL is never valid JSON anywhere.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Without exceptions, a parse failure (including text behind the value)
  // comes back as a discarded value.
  const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !(json.is_object() || json.is_null())) return std::nullopt;

  UserError error;
  if (json.is_object()) {
    if (const auto it = json.find("format"); it != json.end()) {
      if (!readText(*it, error.Format)) return std::nullopt;
    }
    if (const auto it = json.find("args"); it != json.end()) {
      if (!readTexts(*it, error.Args)) return std::nullopt;
    }
  }
  if (error.Format.empty()) return std::nullopt;
  return error;
}

}  // namespace qd::domain
