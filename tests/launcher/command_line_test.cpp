/*
 * Feeds argument lists to Launch and checks three results at once: the exit status, the exact text
 * on the error stream, and the call that reached the fake viewer. Most tests are tables of Case
 * rows handed to runCases, which clears the shared fakeViewer() state before each row so that rows
 * stay independent. Expected calls start from plain(), which holds the defaults, and change only
 * what the row's options change. The last test leaves Launch aside and checks TrimSpace directly.
 */
#include "cmd/quorvel-display/command_line.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quorvel-display/launcher.h"
#include "internal/common/trim.h"
#include "tests/fixtures/viewer/fake_viewer.h"

namespace qd::launcher {
namespace {

using qd::testing::fakeViewer;
using qd::testing::ViewerCall;

// Spells out the full expected usage text, so a change to an option's wording, default or place in
// the list must be made here too. The seven blanks before the second program name match the length
// of "Usage: " and line the two forms up.
std::string usage(std::string_view program) {
  std::string p(program);
  return "Usage: " + p + " [options] <spice-uri>\n" +  //
         "       " + p + " --kiosk [options] <vm-name-or-id>\n" +
         "  -height int\n"
         "    \tinitial window height (default 720)\n"
         "  -kiosk\n"
         "    \tVM login session mode: start the named VM and view it fullscreen\n"
         "  -resize-guest\n"
         "    \trequest guest resolution changes when window size changes (default true)\n"
         "  -scale\n"
         "    \tenable scaling to window size (default true)\n"
         "  -t string\n"
         "    \twindow title\n"
         "  -title string\n"
         "    \twindow title\n"
         "  -width int\n"
         "    \tinitial window width (default 1280)\n";
}

constexpr const char *kProgram = "/usr/local/bin/quorvel-display";
// Must be built from the same name that runCases puts first in argv, because the usage text
// repeats that name.
const std::string kUsage = usage(kProgram);

// The viewer call a plain run with default options makes for `uri`.
ViewerCall plain(std::string uri) {
  // The values follow the field order of ViewerCall: uri, title, width, height, scale,
  // resizeGuest, kiosk. The two pointer fields stay null, which does no harm because operator==
  // leaves them out.
  return {std::move(uri), std::nullopt, 1280, 720, 1, 1, 0};
}

// `change` receives the default call by reference and edits it in place, so a row names just the
// fields in which it differs.
template <typename F>
ViewerCall plain(std::string uri, F change) {
  ViewerCall call = plain(std::move(uri));
  change(call);
  return call;
}

// Takes 32-bit values, the width the viewer receives, so a row with a larger number on its command
// line states the result after the cut.
ViewerCall sized(std::string uri, int32_t width, int32_t height) {
  return plain(std::move(uri), [&](auto &c) {
    c.width = width;
    c.height = height;
  });
}

struct Case {
  std::vector<std::string> args;  // after the program name
  // 0 for a run without error or a help request, 1 when the mode itself fails, 2 when the command
  // line cannot be used.
  int status;
  // Compared as a whole, so an empty string demands that nothing at all is written.
  std::string err;
  std::optional<ViewerCall> call;  // the viewer call expected, if any
  // The error text the fake viewer returns for this row; nullopt makes it report success. The
  // default lets rows leave the field out.
  std::optional<std::string> viewerResult = std::nullopt;
};

void runCases(const std::vector<Case> &cases) {
  for (const auto &c : cases) {
    std::string trace;
    // The brackets keep empty and blank arguments visible in a failure message.
    for (const auto &a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // Without this reset the calls of earlier rows would pile up and the count of one below would
    // fail.
    fakeViewer() = {};
    fakeViewer().result = c.viewerResult;
    std::vector<const char *> argv = {kProgram};
    // These pointers borrow from the strings in c.args, which stay unchanged until Launch has
    // returned.
    for (const auto &a : c.args) argv.push_back(a.c_str());
    std::ostringstream err;
    EXPECT_EQ(Launch(argv, err), c.status);
    EXPECT_EQ(err.str(), c.err);
    if (c.call) {
      // Guards the access to calls[0]. A failure here returns from runCases, so the rows after it
      // do not run.
      ASSERT_EQ(fakeViewer().calls.size(), 1u);
      EXPECT_EQ(fakeViewer().calls[0], *c.call)
          << "uri=" << fakeViewer().calls[0].uri
          << " title=" << fakeViewer().calls[0].title.value_or("(none)")
          << " size=" << fakeViewer().calls[0].width << "x" << fakeViewer().calls[0].height
          << " flags=" << fakeViewer().calls[0].scale << fakeViewer().calls[0].resizeGuest
          << fakeViewer().calls[0].kiosk;
    } else {
      // Help, a bad command line and a failed kiosk start must all end before the viewer is
      // reached.
      EXPECT_TRUE(fakeViewer().calls.empty());
    }
  }
}

TEST(CommandLineTest, FailureHandling) {
  // Kiosk mode fails at its first step, on a system bus that is not there.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket", 1);
  runCases({
      // The mode ends without an error.
      {{"spice+unix:///run/vm.sock"}, 0, "", plain("spice+unix:///run/vm.sock")},
      // Help requests.
      {{"-h"}, 0, kUsage, std::nullopt},
      {{"-help"}, 0, kUsage, std::nullopt},
      {{"--help"}, 0, kUsage, std::nullopt},
      {{"--h"}, 0, kUsage, std::nullopt},
      {{"-width=5", "-help", "spice://h:1"}, 0, kUsage, std::nullopt},
      // Options that are not defined, by name without dashes and value.
      {{"-x"}, 2, "flag provided but not defined: -x\n" + kUsage, std::nullopt},
      {{"--no-such=1", "spice://h:1"},
       2,
       "flag provided but not defined: -no-such\n" + kUsage,
       std::nullopt},
      {{"-Width=5"}, 2, "flag provided but not defined: -Width\n" + kUsage, std::nullopt},
      // Integer values that are no integer, or too large.
      {{"-width=abc", "u"},
       2,
       "invalid value \"abc\" for flag -width: parse error\n" + kUsage,
       std::nullopt},
      {{"-width="}, 2, "invalid value \"\" for flag -width: parse error\n" + kUsage, std::nullopt},
      {{"--height", "1.5"},
       2,
       "invalid value \"1.5\" for flag -height: parse error\n" + kUsage,
       std::nullopt},
      {{"-height", "99999999999999999999", "u"},
       2,
       "invalid value \"99999999999999999999\" for flag -height: value out of range\n" + kUsage,
       std::nullopt},
      {{"-width=\t7"},
       2,
       "invalid value \"\\t7\" for flag -width: parse error\n" + kUsage,
       std::nullopt},
      // Boolean values that are none of the accepted words.
      {{"-scale=yes", "u"},
       2,
       "invalid boolean value \"yes\" for -scale: parse error\n" + kUsage,
       std::nullopt},
      {{"--kiosk=", "vm"},
       2,
       "invalid boolean value \"\" for -kiosk: parse error\n" + kUsage,
       std::nullopt},
      {{"-resize-guest=\"no\""},
       2,
       "invalid boolean value \"\\\"no\\\"\" for -resize-guest: parse error\n" + kUsage,
       std::nullopt},
      // A text or integer option last, without its value.
      {{"-title"}, 2, "flag needs an argument: -title\n" + kUsage, std::nullopt},
      {{"--t"}, 2, "flag needs an argument: -t\n" + kUsage, std::nullopt},
      {{"-width"}, 2, "flag needs an argument: -width\n" + kUsage, std::nullopt},
      // Malformed options.
      {{"---kiosk", "vm"}, 2, "bad flag syntax: ---kiosk\n" + kUsage, std::nullopt},
      {{"-=x"}, 2, "bad flag syntax: -=x\n" + kUsage, std::nullopt},
      {{"--=", "u"}, 2, "bad flag syntax: --=\n" + kUsage, std::nullopt},
      // No positional argument, or one of white space only.
      {{}, 2, kUsage, std::nullopt},
      {{"-kiosk"}, 2, kUsage, std::nullopt},
      {{"--"}, 2, kUsage, std::nullopt},
      {{"   "}, 2, kUsage, std::nullopt},
      {{" \t\n\u3000\u00a0\u2028"}, 2, kUsage, std::nullopt},
      {{"", "spice://h:1"}, 2, kUsage, std::nullopt},
      // The mode fails: its text alone, on one line.
      {{"spice://h:1"},
       1,
       "failed to initiate SPICE session\n",
       plain("spice://h:1"),
       "failed to initiate SPICE session"},
      {{"--kiosk", "-t", "ignored", "my vm"},
       1,
       "connecting to quorvel-system: Could not connect: No such file or directory\n",
       std::nullopt},
  });
  // The variable belongs to the whole process, so later tests would see it too.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Parsing stops at the first positional argument, which becomes the URI: in "-scale false u" that
// is "false", and "u" is ignored. -t and -title set the same title and the last one wins; an empty
// title reaches the viewer as none. Sizes keep their low 32 bits: 4294967297 is 2^32 + 1 and gives
// 1, 4294967295 gives -1, and 2147483648 gives INT32_MIN.
TEST(CommandLineTest, OptionsReachTheViewer) {
  runCases({
      {{" \tspice://h:1 \n"}, 0, "", plain("spice://h:1")},
      {{"\u3000spice://h:1\u0085"}, 0, "", plain("spice://h:1")},
      {{"-t", "A", "-title", "B", "u"}, 0, "", plain("u", [](auto &c) { c.title = "B"; })},
      {{"-title", "B", "-t", "A", "u"}, 0, "", plain("u", [](auto &c) { c.title = "A"; })},
      {{"--title=My VM", "u"}, 0, "", plain("u", [](auto &c) { c.title = "My VM"; })},
      {{"-title=", "u"}, 0, "", plain("u")},
      {{"-t", "", "u"}, 0, "", plain("u")},
      {{"-title", "-x", "u"}, 0, "", plain("u", [](auto &c) { c.title = "-x"; })},
      // The URI first: the rest is positional and ignored.
      {{"spice://h:1", "--kiosk"}, 0, "", plain("spice://h:1")},
      {{"u", "-width=5"}, 0, "", plain("u")},
      // A boolean takes its value only after "=".
      {{"-scale", "false", "u"}, 0, "", plain("false")},
      {{"-resize-guest", "false", "u"}, 0, "", plain("false")},
      {{"-scale=false", "--resize-guest=0", "u"},
       0,
       "",
       plain("u",
             [](auto &c) {
               c.scale = 0;
               c.resizeGuest = 0;
             })},
      {{"-scale=f", "-scale", "u"}, 0, "", plain("u")},
      // A lone "-" is positional; "--" is consumed.
      {{"-"}, 0, "", plain("-")},
      {{"-width=800", "-", "u"}, 0, "", plain("-", [](auto &c) { c.width = 800; })},
      {{"--", "-width=800"}, 0, "", plain("-width=800")},
      {{"--", "--", "u"}, 0, "", plain("--")},
      // Integers: next-argument values, signs, bases, and only the low 32 bits.
      {{"-width", "800", "--height=600", "u"}, 0, "", sized("u", 800, 600)},
      {{"-width", "0", "u"}, 0, "", sized("u", 0, 720)},
      {{"-width", "-5", "u"}, 0, "", sized("u", -5, 720)},
      {{"-width=0x400", "-height=0o1400", "u"}, 0, "", sized("u", 1024, 768)},
      {{"-width", "4294967297", "-height", "4294967295", "u"}, 0, "", sized("u", 1, -1)},
      {{"-width=2147483648", "-height=-2147483649", "u"}, 0, "", sized("u", INT32_MIN, INT32_MAX)},
  });
}

TEST(CommandLineTest, AcceptsEveryBooleanWord) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Scaling is on by default, so it is first turned off; only a word that is really read as true
    // can bring the call back to plain("u").
    runCases({{{"-kiosk=0", "-scale=0", "-scale=" + std::string(word), "u"}, 0, "", plain("u")}});
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    // No earlier option is needed here, since a false word already differs from the default.
    runCases(
        {{{"-scale=" + std::string(word), "u"}, 0, "", plain("u", [](auto &c) { c.scale = 0; })}});
  }
}

TEST(CommandLineTest, UsageNamesTheProgramAsInvoked) {
  for (const char *program : {"quorvel-display", "./build/cmd/quorvel-display/quorvel-display"}) {
    SCOPED_TRACE(program);
    std::ostringstream err;
    const char *argv[] = {program};
    // The status is 2 because no URI follows the program name. The name is printed as given, path
    // included.
    EXPECT_EQ(Launch(argv, err), 2);
    EXPECT_EQ(err.str(), usage(program));
  }
  // Without even a program name there is nothing to parse.
  std::ostringstream err;
  // With no argv[0] the usage text falls back to the fixed name "quorvel-display".
  EXPECT_EQ(Launch({}, err), 2);
  EXPECT_EQ(err.str(), usage("quorvel-display"));
}

// Trimming takes whole code points off both ends and leaves inner white space alone. Bytes matter
// in the last rows: U+0085 is encoded as C2 85, so a lone 85 stays, and E3 80 is only the start of
// U+3000 and stays as well. The row with a zero byte gives its length, since the text would
// otherwise end before "vm".
TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  vm  ", "vm"},
      {"\u0085\u00a0vm\u1680\u2000\u2001\u2002\u2003\u2004\u2005", "vm"},
      {"\u2006\u2007\u2008\u2009\u200a vm \u2028\u2029\u202f\u205f\u3000", "vm"},
      {"a \u3000 b", "a \u3000 b"},
      // Not white space in Go: zero-width space, Mongolian vowel separator, BOM, NUL.
      {"\u200bvm\u180e", "\u200bvm\u180e"},
      {"\ufeffvm", "\ufeffvm"},
      {std::string_view("\0vm", 3), std::string_view("\0vm", 3)},
      // Invalid UTF-8 stops the trimming; a lone continuation byte is no space.
      {" \xffvm\x85 ", "\xffvm\x85"},
      {"\xc2 vm", "\xc2 vm"},
      {"vm\xe3\x80", "vm\xe3\x80"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace qd::launcher
