/*
 * Checks the two quoting functions on tables of raw bytes and wanted literals. Quote keeps
 * printable characters beyond ASCII as they are, while QuoteASCII escapes those too.
 */
#include "internal/common/quote.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"vm 1", R"("vm 1")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\r\a\b\f\v", R"("a\tb\nc\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"grüße ✓", "\"grüße ✓\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format, above the BMP)
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, AsciiFormEscapesEverythingOutsideAscii) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"vm \"1\"\n", R"("vm \"1\"\n")"},
      {"grüße ✓", R"("gr\u00fc\u00dfe \u2713")"},
      {"\xf0\x9f\x98\x80", R"("\U0001f600")"},
      {"a\xff", R"("a\xff")"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteASCII(c.in), c.want);
  }
}

}  // namespace
}  // namespace qd
