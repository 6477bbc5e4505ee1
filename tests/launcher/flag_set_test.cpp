/*
 * Checks the option parser's building blocks apart from the launcher: reading integers, reading
 * booleans, and printing the list of options. The two parsers are pure functions tested by tables
 * of input and result, and the printing test compares the whole output.
 */
#include "cmd/quorvel-display/flag_set.h"

#include <sstream>

#include <gtest/gtest.h>

namespace qd::launcher {
namespace {

// The two ends of the accepted range; one step past either must give kRange.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The prefix picks the base, and a leading 0 alone means octal: "017" is 1*8 + 7 = 15, while "08"
// is a syntax error. An underscore may stand between digits or right after a prefix, but not
// first, last or doubled. "18446744073709551615" would fit in 64 unsigned bits, yet it is still
// out of range for the signed result.
TEST(ParseIntTest, ReadsGoIntegerLiterals) {
  struct Case {
    std::string_view in;
    // Either the number or the kind of failure, so a row also fails when the wrong error is
    // reported.
    std::expected<int64_t, NumError> want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"017", 15},
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"-1_000", -1000},
      {"0x_1F", 31},
      {"0x1_F", 31},
      {"0_17", 15},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-0x8000000000000000", kMin},
      {"9223372036854775808", std::unexpected(NumError::kRange)},
      {"-9223372036854775809", std::unexpected(NumError::kRange)},
      {"0x8000000000000000", std::unexpected(NumError::kRange)},
      {"18446744073709551615", std::unexpected(NumError::kRange)},
      {"18446744073709551616", std::unexpected(NumError::kRange)},
      {"99999999999999999999999", std::unexpected(NumError::kRange)},
      // An overflow is reported before the bad character or underscore after it.
      {"99999999999999999999x", std::unexpected(NumError::kRange)},
      {"_99999999999999999999", std::unexpected(NumError::kRange)},
      {"", std::unexpected(NumError::kSyntax)},
      {"+", std::unexpected(NumError::kSyntax)},
      {"-", std::unexpected(NumError::kSyntax)},
      {"++1", std::unexpected(NumError::kSyntax)},
      {"+-1", std::unexpected(NumError::kSyntax)},
      {" 1", std::unexpected(NumError::kSyntax)},
      {"1 ", std::unexpected(NumError::kSyntax)},
      {"1.5", std::unexpected(NumError::kSyntax)},
      {"1e3", std::unexpected(NumError::kSyntax)},
      {"08", std::unexpected(NumError::kSyntax)},
      {"0x", std::unexpected(NumError::kSyntax)},
      {"0o", std::unexpected(NumError::kSyntax)},
      {"0b", std::unexpected(NumError::kSyntax)},
      {"0b2", std::unexpected(NumError::kSyntax)},
      {"0xg", std::unexpected(NumError::kSyntax)},
      {"0x_", std::unexpected(NumError::kSyntax)},
      {"_1", std::unexpected(NumError::kSyntax)},
      {"1_", std::unexpected(NumError::kSyntax)},
      {"1__0", std::unexpected(NumError::kSyntax)},
      {"-_1", std::unexpected(NumError::kSyntax)},
      {"\xd9\xa1", std::unexpected(NumError::kSyntax)},  // ARABIC-INDIC DIGIT ONE
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseInt(c.in), c.want);
  }
}

// The result has three states, and a refused word must give nullopt rather than false. Mixed case
// such as "tRUE" and surrounding blanks are refused.
TEST(ParseBoolTest, AcceptsExactlyGosWords) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseBool(word), std::optional<bool>(true));
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseBool(word), std::optional<bool>(false));
  }
  for (std::string_view word : {"", "yes", "no", "on", "tRUE", "FaLsE", "true ", " 1", "2"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(ParseBool(word), std::nullopt);
  }
}

// Options are defined as name, n, v, all but printed sorted by name. Defaults of 0 and false are
// left out, and a text default is quoted. The one-letter boolean has its description on the same
// line after a tab; the others start a new line, and a line break inside a description repeats the
// indentation.
TEST(FlagSetTest, PrintDefaultsFollowsGosLayout) {
  std::ostringstream out;
  FlagSet flags(out);
  std::string s;
  int64_t i;
  bool b;
  flags.StringVar(&s, "name", "vm 1", "machine\nname");
  flags.IntVar(&i, "n", 0, "count");
  flags.BoolVar(&b, "v", false, "verbose");
  // Sharing b with the option above is fine, as nothing is parsed and b is not read.
  flags.BoolVar(&b, "all", true, "everything");
  flags.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -all\n    \teverything (default true)\n"
            "  -n int\n    \tcount\n"
            "  -name string\n    \tmachine\n    \tname (default \"vm 1\")\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace qd::launcher
