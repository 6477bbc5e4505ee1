/*
 * Turns UUID text into 16 bytes and back. Parse picks the form by length alone, takes off braces
 * or the URN prefix, and hands the rest to readHex, which has no bounds checks and relies on that
 * length having been settled first. String writes the canonical form, which Parse reads back to
 * the same value.
 */
#include "internal/common/uuid.h"

#include <cstddef>

namespace qd {
namespace {

constexpr std::size_t kCanonicalLength = 36;
constexpr std::size_t kBareLength = 32;
constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads 16 pairs of hexadecimal digits; in the hyphenated form a hyphen must
// stand before the 5th, 7th, 9th and 11th byte.
std::optional<Uuid> readHex(std::string_view text, bool hyphenated) {
  Uuid::Bytes bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes 4, 6, 8 and 10 open the later groups, which puts the hyphens at offsets 8, 13, 18 and
    // 23 of the 36 characters.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hexValue(text[pos]);
    const int lo = hexValue(text[pos + 1]);
    // Has to come before the shift, since hexValue answers -1 for a character that is no digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Uuid(bytes);
}

}  // namespace

std::optional<Uuid> Uuid::Parse(std::string_view text) {
  // The accepted lengths are 36, 38, 45 and 32; as they all differ, a length stands for exactly
  // one form.
  switch (text.size()) {
    case kCanonicalLength:
      break;
    case kCanonicalLength + 2:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      text = text.substr(1, kCanonicalLength);
      break;
    case kUrnPrefix.size() + kCanonicalLength:
      if (!equalsIgnoringAsciiCase(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) {
        return std::nullopt;
      }
      text.remove_prefix(kUrnPrefix.size());
      break;
    case kBareLength:
      return readHex(text, false);
    default:
      return std::nullopt;
  }
  return readHex(text, true);
}

std::string Uuid::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kCanonicalLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace qd
