/*
 * Checks UTF-8 decoding, counting and encoding. A decoded Rune carries a value and the number of
 * bytes it used; invalid input gives kReplacement with size 1, so that a caller can step on by one
 * byte.
 */
#include "internal/common/utf8.h"

#include <gtest/gtest.h>

namespace qd::utf8 {
namespace {

TEST(Utf8Test, DecodesShortestFormsAndRejectsOthersByteByByte) {
  struct Case {
    std::string_view in;
    char32_t value;
    std::size_t size;
  } cases[] = {
      {"", kReplacement, 0},
      {"a", 'a', 1},
      {"\x7f", 0x7f, 1},
      {"\xc3\xa9", 0xe9, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xef\xbf\xbd", 0xfffd, 3},  // a real replacement character is valid
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\x80", kReplacement, 1},          // lone continuation byte
      {"\xc0\x80", kReplacement, 1},      // overlong NUL
      {"\xc1\xbf", kReplacement, 1},      // overlong
      {"\xe0\x9f\xbf", kReplacement, 1},  // overlong three-byte form
      {"\xed\xa0\x80", kReplacement, 1},  // encoded surrogate
      {"\xf0\x8f\xbf\xbf", kReplacement, 1},
      {"\xf4\x90\x80\x80", kReplacement, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kReplacement, 1},
      {"\xe2\x80", kReplacement, 1},  // truncated
      {"\xff", kReplacement, 1},
  };
  // Size tells apart cases that share a value: a real U+FFFD has size 3, an invalid byte 1 and
  // empty input 0.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.size, c.size);
  }
  // The five are "a", the two-byte U+00E9, the two bytes of the truncated sequence counted singly,
  // and "z".
  EXPECT_EQ(RuneCount("a\xc3\xa9\xe2\x80z"), 5u);
}

TEST(Utf8Test, AppendRuneRoundTrips) {
  // These values cover encoded lengths of one to four bytes, up to the highest code point.
  for (char32_t c : {U'a', U'\u00e9', U'\u2028', U'\U0001f600', U'\U0010ffff'}) {
    std::string s;
    AppendRune(s, c);
    const Rune r = DecodeRune(s);
    EXPECT_EQ(r.value, c);
    EXPECT_EQ(r.size, s.size());
  }
}

}  // namespace
}  // namespace qd::utf8
