// UTF-8 decoding with the rules the product's other programs use: every byte
// that does not start a valid, shortest-form sequence counts as one
// replacement character of its own.
#pragma once

#include <glib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qd::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;
  // Bytes consumed: 1 for an invalid byte (value is kReplacement), 0 only
  // for empty input.
  std::size_t size;
};

// Decodes the first character of `s`. Overlong forms, encoded surrogates and
// values above U+10FFFF are invalid.
constexpr Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  constexpr Rune kInvalid{kReplacement, 1};
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
                                  (b(3) & 0x3F)),
            4};
  }
  return kInvalid;
}

// Characters in `s`, counting each invalid byte as one.
constexpr std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).size);
    ++n;
  }
  return n;
}

// Appends `c` (which must be a valid code point) encoded as UTF-8.
inline void AppendRune(std::string &out, char32_t c) {
  char bytes[6];
  out.append(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

}  // namespace qd::utf8
