/*
 * Checks how a prefixed JSON text turns into a user error, and how a format with its string
 * arguments turns into a message of limited size. Most tests walk a table of literal rows and
 * compare each result with an expected text, so a change of behaviour shows up as a single named
 * row. Decoding comes first, then the text that a decoded error yields, then formatting, and last
 * the size limit. The tests share no state and can run in any order.
 */
#include "internal/core/domain/user_error.h"

#include <gtest/gtest.h>

#include "internal/common/utf8.h"

namespace qd::domain {
namespace {

// The prefix must open the text exactly, while JSON whitespace around the object is allowed.
// Unknown keys are ignored. A missing, null or empty "args" gives an empty list, but a null inside
// the array keeps its place as an empty string, so later arguments do not shift.
TEST(DecodeUserErrorTest, AcceptsThePrefixedJSONForm) {
  struct Case {
    std::string text;
    std::string format;
    std::vector<std::string> args;
  } cases[] = {
      {R"(quorvel-usererr:{"format":"VM %s not found","args":["win11"]})",
       "VM %s not found",
       {"win11"}},
      {R"(quorvel-usererr:{"format":"disk full"})", "disk full", {}},
      {R"(quorvel-usererr:{"args":[],"format":"a"})", "a", {}},
      {"quorvel-usererr: \t\r\n{\"format\":\"a\"} \n\t", "a", {}},
      {R"(quorvel-usererr:{"format":"a","args":["x","y"],"extra":{"k":[1,2]},"n":null})",
       "a",
       {"x", "y"}},
      {R"(quorvel-usererr:{"format":"a","args":null})", "a", {}},
      {R"(quorvel-usererr:{"format":"a","args":["x",null]})", "a", {"x", ""}},
      {R"(quorvel-usererr:{"format":"a","format":"b"})", "b", {}},  // the last one counts
      {R"(quorvel-usererr:{"format":"gr\u00fc\u00dfe \ud83d\ude00"})",
       "gr\u00fc\u00dfe \U0001F600",
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const auto error = DecodeUserError(c.text);
    // The assertion leaves the test when decoding fails, so the dereferences below never touch an
    // empty result.
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->Format, c.format);
    EXPECT_EQ(error->Args, c.args);
  }
}

// Each row breaks one condition: the exact prefix, a non-empty string as format, strings or nulls
// as arguments, strict JSON, or nothing but whitespace after the object.
TEST(DecodeUserErrorTest, RejectsEverythingElse) {
  // The rows with an explicit length contain a NUL byte. Built from the pointer alone, the string
  // would end at that byte: the first two would shrink to the 30 bytes of a well-formed text and
  // no longer test the NUL.
  const std::string texts[] = {
      "",
      "quorvel-usererr:",
      "quorvel-usererr",
      "quorvel-usererr:   ",
      R"(Quorvel-UserErr:{"format":"a"})",
      R"( quorvel-usererr:{"format":"a"})",
      R"(error: quorvel-usererr:{"format":"a"})",
      R"(quorvel-usererr:{"format":""})",
      R"(quorvel-usererr:{"format":"","args":["x"]})",
      R"(quorvel-usererr:{})",
      R"(quorvel-usererr:null)",
      R"(quorvel-usererr:{"format":null,"args":["x"]})",
      R"(quorvel-usererr:{"format":"a"}{"format":"b"})",
      R"(quorvel-usererr:{"format":"a"} x)",
      R"(quorvel-usererr:{"format":"a"},)",
      R"(quorvel-usererr:{"format":"a")",
      R"(quorvel-usererr:{'format':'a'})",
      R"(quorvel-usererr:{"format":"a",})",
      R"(quorvel-usererr:{"format":"a"} // comment)",
      R"(quorvel-usererr:"a")",
      R"(quorvel-usererr:["a"])",
      R"(quorvel-usererr:42)",
      R"(quorvel-usererr:{"format":5})",
      R"(quorvel-usererr:{"format":["a"]})",
      R"(quorvel-usererr:{"format":"a","args":[1]})",
      R"(quorvel-usererr:{"format":"a","args":"x"})",
      R"(quorvel-usererr:{"format":"a","args":{"0":"x"}})",
      R"(quorvel-usererr:{"format":"a","args":[["x"]]})",
      R"(quorvel-usererr:{"format":"a","args":[true]})",
      std::string("quorvel-usererr:{\"format\":\"a\"}\0", 31),
      std::string("quorvel-usererr:{\"format\":\"a\"}\0 trailing", 40),
      std::string("quorvel-usererr:{\"format\":\"a\0\"}", 31),
      "quorvel-usererr:{\"format\":\"\xff\"}",
  };
  for (const auto &text : texts) {
    SCOPED_TRACE(text);
    // Rejection is just an empty result, with no reason attached.
    EXPECT_FALSE(DecodeUserError(text).has_value());
  }
}

TEST(UserErrorTest, ErrorTextIsTheFormedMessage) {
  const auto error = DecodeUserError(
      R"(quorvel-usererr:{"format":"cannot start %q: %s","args":["win 11","no space left"]})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->Error(), R"(cannot start "win 11": no space left)");
  // Converting to the general error type keeps the formed text, not the prefixed JSON, so wrapping
  // it puts the context and a colon in front of readable words.
  const qd::Error value = error->ToError();
  EXPECT_EQ(value.Text(), error->Error());
  EXPECT_EQ(qd::Error::Wrap("starting win11", value).Text(),
            R"(starting win11: cannot start "win 11": no space left)");
}

// One argument is enough to switch formatting on: "%%" then collapses and surplus arguments are
// reported, unless the format used an explicit index. Precision applies before width, so "%5.1s"
// cuts "xyz" to "x" and then pads with four spaces. A "*" consumes an argument, and as that is a
// string it gives BADWIDTH or BADPREC.
TEST(MessageTest, FormsTheTextPrintfStyleWithTextsOnly) {
  struct Case {
    std::string format;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      // Without arguments the format is the text, percent signs and all.
      {"100%% sure, 5% off, %s", {}, "100%% sure, 5% off, %s"},
      {"100%% sure", {"x"}, "100% sure%!(EXTRA string=x)"},
      {"%s and %v", {"a", "b"}, "a and b"},
      {"%q", {"say \"hi\"\n"}, R"("say \"hi\"\n")"},
      {"%+q", {"gr\u00fc\u00df"}, R"("gr\u00fc\u00df")"},
      {"%#q|%#q", {"C:\\dir", "a`b"}, "`C:\\dir`|\"a`b\""},
      {"%#v", {"x"}, R"("x")"},
      {"%x %X % x %#x", {"hi", "hi", "hi", "hi"}, "6869 6869 68 69 0x6869"},
      {"%T", {"x"}, "string"},
      // Width, flags and precision count characters, not bytes.
      {"[%6s][%-6s][%06s][%.2s][%5.1s]",
       {"gr\u00fc\u00df", "ab", "ab", "gr\u00fc\u00df", "xyz"},
       "[  gr\u00fc\u00df][ab    ][0000ab][gr][    x]"},
      {"[%-06s]", {"ab"}, "[ab    ]"},
      {"[%.0s][%.s]", {"abc", "abc"}, "[][]"},
      {"[%8q]", {"a"}, "[     \"a\"]"},
      // Explicit argument indexes.
      {"%[2]s %[1]s", {"a", "b"}, "b a"},
      {"%[1]s %[1]s", {"a", "b"}, "a a"},
      {"%[3]s", {"a"}, "%!s(BADINDEX)"},
      {"%[0]s", {"a"}, "%!s(BADINDEX)"},
      {"%[x]s", {"a"}, "%!s(BADINDEX)"},
      // Mismatches are marked in the text.
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%s", {"a", "b", "c"}, "a%!(EXTRA string=b, string=c)"},
      {"%d items", {"three"}, "%!d(string=three) items"},
      {"%5d", {"ab"}, "%!d(string=   ab)"},
      {"%w", {"x"}, "%!w(string=x)"},
      {"%p %n", {"a", "b"}, "%!p(string=a) %!n(string=b)"},
      {"%\u00e9", {"a"}, "%!\u00e9(string=a)"},
      {"%!", {"a"}, "%!!(string=a)"},
      {"ends with %", {"a"}, "ends with %!(NOVERB)%!(EXTRA string=a)"},
      {"%-", {"a"}, "%!(NOVERB)%!(EXTRA string=a)"},
      {"%*s", {"5", "a"}, "%!(BADWIDTH)a"},
      {"%.*s", {"5", "a"}, "%!(BADPREC)a"},
      {"%*s", {"a"}, "%!(BADWIDTH)%!s(MISSING)"},
      {"%9999999999s", {"a"}, "%!(NOVERB)%!(EXTRA string=a)"},
      {"%5.", {"a"}, "%!.(string=    a)"},
      {"%5%|%-5%", {"a"}, "%|%%!(EXTRA string=a)"},
      // Conversions in the arguments are never interpreted.
      {"%s", {"%s %n %x %%"}, "%s %n %x %%"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((Message{c.format, c.args}.String()), c.want);
    // The same row goes through UserError, which must form its text by the same rules.
    EXPECT_EQ((UserError{c.format, c.args}.Error()), c.want);
  }
}

// A daemon's format can ask for ten million characters of padding per
// conversion, and repeat the conversion; the person reads one line.
TEST(MessageTest, StaysWithinItsBoundAndShowsWhereItWasCut) {
  const std::string huge(3 * kMaxMessageSize, 'y');
  std::string repeated;
  // The index [1] makes all forty conversions reuse the single argument; unbounded, they would ask
  // for about 400 million characters.
  for (int i = 0; i < 40; ++i) repeated += "%9999999[1]s";
  std::string umlauts;
  // Each of these characters takes two bytes, so the text is twice the bound in bytes although its
  // character count equals the bound. A limit counted in characters would let it through.
  for (std::size_t i = 0; i < kMaxMessageSize; ++i) umlauts += "\u00fc";
  struct Case {
    std::string format;
    std::vector<std::string> args;
    // Only the beginning is compared; it shows which side the padding went to and which fill
    // character was used.
    std::string start;
  } cases[] = {
      {repeated, {"x"}, "        "},
      {"%9999999s", {"x"}, "        "},
      {"%-9999999s|", {"x"}, "x       "},
      {"%09999999x", {"x"}, "00000000"},
      {"%-9999999q", {"x"}, "\"x\"     "},
      {"%.9999999s", {huge}, "yyyyyyyy"},
      {"%[1]s %[1]s", {huge}, "yyyyyyyy"},
      {"%x", {huge}, "79797979"},
      {"a %s", {"b", huge}, "a b%!(EXTRA string=yyyy"},
      {"%s", {umlauts}, "\u00fc\u00fc"},
      {"%9999999d", {"x"}, "%!d(string=    "},
      {huge, {}, "yyyyyyyy"},  // without arguments, too
  };
  for (const auto &c : cases) {
    // Some formats are longer than the bound itself, so the trace shows only their first 40 bytes.
    SCOPED_TRACE(c.format.substr(0, 40));
    const std::string text = Message{c.format, c.args}.String();
    EXPECT_LE(text.size(), kMaxMessageSize);
    EXPECT_TRUE(text.starts_with(c.start)) << text.substr(0, 40);
    // The marker counts towards the bound checked above. In the failure output, the minimum keeps
    // the subtraction from wrapping around when the text is shorter than 40 bytes.
    EXPECT_TRUE(text.ends_with(kCutMarker))
        << text.substr(text.size() - std::min<std::size_t>(text.size(), 40));
    // The cut never splits a character.
    for (std::string_view rest = text; !rest.empty();) {
      const utf8::Rune r = utf8::DecodeRune(rest);
      // None of the inputs contains the replacement character, so meeting it means the cut left a
      // broken sequence.
      ASSERT_NE(r.value, utf8::kReplacement);
      rest.remove_prefix(r.size);
    }
  }

  // Up to the bound a text is whole; one byte more and it is cut.
  const std::string fits(kMaxMessageSize, 'a');
  EXPECT_EQ((Message{fits, {}}.String()), fits);
  EXPECT_EQ((Message{"%s", {fits}}.String()), fits);
  // The marker takes its room from the text: with a bound of 100 and a marker of 3 bytes, 97
  // letters would remain.
  const std::string cut =
      fits.substr(0, kMaxMessageSize - kCutMarker.size()) + std::string(kCutMarker);
  EXPECT_EQ((Message{fits + "b", {}}.String()), cut);
  // Here the overflow comes from a literal byte after a conversion that already filled the
  // message, and the result must equal the one cut from a plain format.
  EXPECT_EQ((Message{"%sb", {fits}}.String()), cut);
  EXPECT_EQ((UserError{"%sb", {fits}}.Error()), cut);
}

}  // namespace
}  // namespace qd::domain
