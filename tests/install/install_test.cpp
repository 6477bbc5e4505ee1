// The program as `cmake --install` lays it out under a DESTDIR: the tree, the
// desktop's own validators on its files, the manual page and the completion
// against the usage text, and the installed program run from there.
#include <glib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace qd::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The paths have no leading slash: the layout test compares them with what fs::relative returns,
// and installed() puts the staging root in front of them. Their first part, "usr", comes from the
// --prefix that SetUpTestSuite passes to cmake.
constexpr char kDesktopEntry[] = "usr/share/applications/io.quorvel.display.desktop";
constexpr char kMetainfo[] = "usr/share/metainfo/io.quorvel.display.metainfo.xml";
constexpr char kManPage[] = "usr/share/man/man1/quorvel-display.1";
constexpr char kCompletion[] = "usr/share/bash-completion/completions/quorvel-display";
constexpr char kProgram[] = "usr/bin/quorvel-display";
constexpr char kSessionProgram[] = "usr/bin/quorvel-display-session";
constexpr char kSessionManPage[] = "usr/share/man/man1/quorvel-display-session.1";
constexpr char kWaylandSession[] = "usr/share/wayland-sessions/quorvel-display.desktop";
constexpr char kXSession[] = "usr/share/xsessions/quorvel-display.desktop";
constexpr char kUnit[] = "usr/lib/systemd/system/quorvel-display-kiosk@.service";

// Leak checking is the end-to-end tests' business; here the sanitizer build's
// program only has to run.
ProcessOptions quietSanitizer() {
  ProcessOptions options;
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  return options;
}

// One option as the usage text or the manual page lists it: its value type
// ("int", "string" or none for a boolean) and its "(default ...)" text, if any.
struct OptionEntry {
  std::string type;
  // An empty optional means that the help has no "(default ...)" at all, which operator== keeps
  // apart from a default that is there but blank.
  std::optional<std::string> default_text;
  bool operator==(const OptionEntry &) const = default;
};
using OptionList = std::map<std::string, OptionEntry>;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionEntry. It makes a failed comparison of two OptionLists readable.
void PrintTo(const OptionEntry &e, std::ostream *os) {
  *os << "{type \"" << e.type << "\", default " << (e.default_text ? *e.default_text : "none")
      << "}";
}

// Takes the first "(default ...)" in the help, up to the nearest closing parenthesis: "width in
// pixels (default 800)" gives "800". A default that itself holds a ")" would be cut there.
std::optional<std::string> defaultIn(const std::string &help) {
  static const std::regex kDefault(R"(\(default ([^)]*)\))");
  std::smatch m;
  if (!std::regex_search(help, m, kDefault)) return std::nullopt;
  return m[1].str();
}

// The option entries of the usage text: "  -name [type]", then "    \t" and the help.
OptionList usageOptions(const std::string &usage) {
  // Exactly two blanks may come before the dash, so the deeper indented help lines never match. "
  // -width int" gives "-width" and "int"; a boolean such as "  -kiosk" leaves the second group
  // unmatched, which reads as an empty type.
  static const std::regex kEntry(R"(^  (-[A-Za-z0-9-]+)(?: (\w+))?$)");
  OptionList options;
  std::istringstream in(usage);
  std::string line, help;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kEntry)) continue;
    // Only the line right after the entry is searched for a default. Further help lines fail
    // kEntry and are passed over by the loop.
    std::getline(in, help);
    options[m[1]] = {m[2], defaultIn(help)};
  }
  return options;
}

// The arguments of a roff macro line as text: quoted arguments kept whole,
// and joined as the macro sets them (.BI and its kind alternate fonts without
// a blank between the arguments).
std::string macroText(const std::string &line) {
  // The line must begin with the macro's dot, which substr(1, ...) drops. In ".BI a b" the blank
  // is at 3, so the macro is the two characters "BI"; without a blank the rest of the line is the
  // macro and there are no arguments.
  const size_t space = line.find(' ');
  const std::string macro = line.substr(1, space == std::string::npos ? space : space - 1);
  std::vector<std::string> args;
  if (space != std::string::npos) {
    std::string arg;
    // `open` records that an argument has begun, which an empty `arg` cannot tell: a quoted empty
    // string counts as an argument, while a run of blanks adds none.
    bool quoted = false, open = false;
    for (char c : line.substr(space + 1)) {
      if (c == '"') {
        quoted = !quoted;
        open = true;
      } else if (c == ' ' && !quoted) {
        if (open) args.push_back(arg);
        arg.clear();
        open = false;
      } else {
        arg += c;
        open = true;
      }
    }
    if (open) args.push_back(arg);
  }
  const bool alternating = macro.size() == 2 && macro.find_first_not_of("BIR") == std::string::npos;
  std::string text;
  for (const auto &a : args) text += (text.empty() || alternating ? "" : " ") + a;
  return text;
}

// Turns the escapes listed here into plain text and leaves others as they are: "\fB\-title\fR"
// first loses its font changes and then becomes "-title".
std::string unescapeRoff(std::string text) {
  static const std::regex kFont(R"(\\f[BIRP])");
  text = std::regex_replace(text, kFont, "");
  static const std::pair<std::string, std::string> kEscapes[] = {
      {"\\-", "-"}, {"\\&", ""}, {"\\(ti", "~"}, {"\\e", "\\"}, {"\\c", ""}};
  for (const auto &[from, to] : kEscapes) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      // The search goes on behind the replacement, so text just put in is not matched again.
      // Otherwise "\ee" would become "\e" and then a lone backslash, losing its last letter.
      at += to.size();
    }
  }
  return text;
}

// The .TP entries of the OPTIONS section: the tag line names the option and
// its value type, the paragraph under it may give "(default ...)".
OptionList manPageOptions(const std::string &page) {
  OptionList options;
  std::istringstream in(page);
  std::string line;
  bool in_options = false;
  std::string name, description;
  OptionEntry entry;
  // Stores the entry gathered so far. It runs wherever an entry can end, and clearing the name
  // makes a further call do nothing until the next .TP has set one.
  auto finish = [&] {
    if (name.empty()) return;
    entry.default_text = defaultIn(description);
    options[name] = entry;
    name.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind(".SH", 0) == 0) {
      finish();
      // The heading has to match to the letter; any other .SH line switches collecting off again.
      in_options = line == ".SH OPTIONS";
      continue;
    }
    if (!in_options) continue;
    if (line == ".TP") {
      finish();
      // The tag line is read here, inside the loop's turn, so that it does not end up in the
      // description.
      std::getline(in, line);
      // Macro arguments are split before the escapes are undone, because macroText works on the
      // raw roff line. The first word of the result is the option, the second its type.
      std::istringstream tag(unescapeRoff(line.starts_with('.') ? macroText(line) : line));
      tag >> name;
      // Clears what the previous option left, so a boolean, whose tag has no second word, keeps an
      // empty type.
      entry = {};
      tag >> entry.type;
      description.clear();
    } else if (line == ".PP" || line.rfind(".SS", 0) == 0) {
      // With the name cleared, the text after this break belongs to no option and is skipped until
      // the next .TP.
      finish();
    } else if (!name.empty()) {
      // Lines are joined with one blank, so a default broken over two source lines, "(default" and
      // "800)", still reads "(default 800)" for defaultIn.
      description += " " + unescapeRoff(line.starts_with('.') ? macroText(line) : line);
    }
  }
  // The last entry may have no macro after it to end it.
  finish();
  return options;
}

// All tests share one installed tree, made once before the first of them, so a test must not
// change it. The one that needs the program without its module copies it elsewhere.
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new TempDir;
    ProcessOptions options;
    // cmake puts DESTDIR in front of the absolute prefix, so the files land in usr/ below the
    // temporary directory and not in the machine's own /usr.
    options.env["DESTDIR"] = tree_->Path();
    auto r = RunCommand({"cmake", "--install", QD_BUILD_DIR, "--prefix", "/usr"}, options, 60s);
    install_log_ = new std::string(r.out + r.err);
    // The result is only noted here. SetUp asserts it, so after a failed install each test fails
    // with cmake's output and its body does not run.
    installed_ = r.ExitCode() == 0;
  }
  static void TearDownTestSuite() {
    delete tree_;
    delete install_log_;
  }
  void SetUp() override { ASSERT_TRUE(installed_) << *install_log_; }

  static std::string installed(const std::string &relative) { return tree_->Sub(relative); }

  // The usage text and exit status of `program --help`, run under the name
  // quorvel-display whatever its path, since the text starts with that name.
  static std::pair<int, std::string> help(const std::string &program) {
    // bash takes the first word after the script as $0, here the program's path, and "exec -a"
    // replaces the shell with that program under the given name. Passed this way, the path needs
    // no quoting of its own.
    auto r = RunCommand({"bash", "-c", "exec -a quorvel-display \"$0\" --help", program},
                        quietSanitizer(), 30s);
    // The usage text is read from standard error; standard output is dropped.
    return {r.ExitCode(), r.err};
  }

  // A file that cannot be loaded fails the test here, while a missing key merely gives an empty
  // string, which the caller has to check.
  static std::string desktopEntryValue(const char *key) {
    g_autoptr(GKeyFile) entry = g_key_file_new();
    g_autoptr(GError) error = nullptr;
    if (!g_key_file_load_from_file(entry, installed(kDesktopEntry).c_str(), G_KEY_FILE_NONE,
                                   &error)) {
      ADD_FAILURE() << error->message;
      return "";
    }
    g_autofree char *value = g_key_file_get_string(entry, "Desktop Entry", key, nullptr);
    return value ? value : "";
  }

  static inline TempDir *tree_ = nullptr;
  static inline std::string *install_log_ = nullptr;
  static inline bool installed_ = false;
};

TEST_F(InstallTest, LaysOutTheProgramAndWhatADesktopExpects) {
  std::set<std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(tree_->Path())) {
    if (!e.is_directory()) files.insert(fs::relative(e.path(), tree_->Path()).string());
  }
  const std::set<std::string> expected = {
      kProgram,
      kDesktopEntry,
      kMetainfo,
      kManPage,
      kCompletion,
      "usr/share/icons/hicolor/scalable/apps/io.quorvel.display.svg",
      "usr/share/icons/hicolor/scalable/apps/io.lumbrix.Quorvel.svg",
      QD_VIEWER_MODULE,
      kSessionProgram,
      kSessionManPage,
      kWaylandSession,
      kXSession,
      kUnit,
  };
  // Comparing whole sets catches a file too many as well as one missing, so a newly installed file
  // has to be added to `expected`.
  EXPECT_EQ(files, expected);

  for (const char *program : {kProgram, kSessionProgram}) {
    struct stat st {};
    ASSERT_EQ(stat(installed(program).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << program;
  }
}

// What a login manager offers: the session program without an argument, so
// that each account gets its own machine.
TEST_F(InstallTest, SessionEntriesAreValidAndRunTheSessionProgram) {
  for (const char *entry : {kWaylandSession, kXSession}) {
    SCOPED_TRACE(entry);
    auto r = RunCommand({"desktop-file-validate", installed(entry)});
    EXPECT_EQ(r.ExitCode(), 0);
    // The validator can print warnings and still exit with 0, so its output has to be empty too.
    EXPECT_EQ(r.out + r.err, "");
    g_autoptr(GKeyFile) file = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_file(file, installed(entry).c_str(), G_KEY_FILE_NONE, nullptr));
    g_autofree char *exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    EXPECT_STREQ(exec, "quorvel-display-session");
  }
}

TEST_F(InstallTest, DesktopEntryIsValidAndNamesAnInstalledIcon) {
  auto r = RunCommand({"desktop-file-validate", installed(kDesktopEntry)});
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_EQ(r.out + r.err, "");

  const std::string icon = desktopEntryValue("Icon");
  ASSERT_FALSE(icon.empty());
  EXPECT_TRUE(fs::exists(installed("usr/share/icons/hicolor/scalable/apps/" + icon + ".svg")))
      << icon;
}

TEST_F(InstallTest, MetainfoValidatesAloneAndWithTheDesktopEntryItLaunches) {
  // validate-tree also checks that the launchable desktop entry is in the tree.
  const std::vector<std::string> commands[] = {
      {"appstreamcli", "validate", "--no-net", "--pedantic", installed(kMetainfo)},
      {"appstreamcli", "validate-tree", "--no-net", "--pedantic", tree_->Path()},
  };
  for (const auto &argv : commands) {
    SCOPED_TRACE(argv[1]);
    auto r = RunCommand(argv);
    EXPECT_EQ(r.ExitCode(), 0) << r.out << r.err;
    // Any hint, even a pedantic one, is a finding.
    EXPECT_FALSE(std::regex_search(r.out + r.err, std::regex(R"((^|\n)\s*[EWIP]: )")))
        << r.out << r.err;
  }
}

TEST_F(InstallTest, DesktopEntryAndMetainfoHandleTheSameSchemes) {
  g_autoptr(GKeyFile) entry = g_key_file_new();
  ASSERT_TRUE(
      g_key_file_load_from_file(entry, installed(kDesktopEntry).c_str(), G_KEY_FILE_NONE, nullptr));
  g_auto(GStrv) types =
      g_key_file_get_string_list(entry, "Desktop Entry", "MimeType", nullptr, nullptr);
  ASSERT_NE(types, nullptr);
  std::set<std::string> in_entry(types, types + g_strv_length(types));

  const std::string metainfo = ReadFile(installed(kMetainfo));
  static const std::regex kMediatype("<mediatype>([^<]*)</mediatype>");
  std::set<std::string> in_metainfo;
  for (auto it = std::sregex_iterator(metainfo.begin(), metainfo.end(), kMediatype);
       it != std::sregex_iterator(); ++it) {
    in_metainfo.insert((*it)[1]);
  }
  EXPECT_EQ(in_entry, in_metainfo);
  // Two empty sets would also be equal; this makes sure that there is something to compare.
  EXPECT_TRUE(in_entry.contains("x-scheme-handler/spice+unix"));
}

TEST_F(InstallTest, ManPagesLintClean) {
  for (const char *name : {kManPage, kSessionManPage}) {
    SCOPED_TRACE(name);
    const std::string page = installed(name);
    auto mandoc = RunCommand({"mandoc", "-T", "lint", page});
    EXPECT_EQ(mandoc.ExitCode(), 0);
    EXPECT_EQ(mandoc.out + mandoc.err, "");

    ProcessOptions options;
    options.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"LC_ALL", "C.UTF-8"}};
    auto man = RunCommand({"man", "--warnings", "-E", "UTF-8", "-l", page}, options);
    EXPECT_EQ(man.ExitCode(), 0);
    EXPECT_EQ(man.err, "");
    EXPECT_NE(man.out.find("EXIT STATUS"), std::string::npos);
  }
}

TEST_F(InstallTest, InstalledProgramPrintsTheBuildTreesUsageText) {
  const auto [built_status, built_usage] = help(QD_PROGRAM);
  const auto [status, usage] = help(installed(kProgram));
  EXPECT_EQ(built_status, 0);
  EXPECT_EQ(status, 0);
  // Without this, two runs that print nothing would pass as equal.
  ASSERT_NE(built_usage.find("Usage: quorvel-display "), std::string::npos) << built_usage;
  EXPECT_EQ(usage, built_usage);
}

TEST_F(InstallTest, ProgramWithoutItsViewerModuleSaysSoInOneLine) {
  // The program alone, away from the tree that holds its viewer module: the
  // usage text needs no viewer, a URI does.
  TempDir elsewhere;
  const std::string program = elsewhere.Sub("quorvel-display");
  fs::copy_file(installed(kProgram), program);
  EXPECT_EQ(help(program).first, 0);
  // The expected message is about loading, not connecting, so no server has to listen at this
  // address.
  auto r = RunCommand({program, "spice://127.0.0.1:1"}, quietSanitizer(), 30s);
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_TRUE(r.err.starts_with("loading the viewer: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(InstallTest, ManPageListsExactlyTheUsageTextsOptionsAndDefaults) {
  const OptionList from_usage = usageOptions(help(installed(kProgram)).second);
  ASSERT_FALSE(from_usage.empty());
  // Comparing the maps works in both directions: an option missing on either side, another value
  // type or another default fails.
  EXPECT_EQ(manPageOptions(ReadFile(installed(kManPage))), from_usage);
}

TEST_F(InstallTest, CompletionOffersTheOptionsAndNothingWhereAnArgumentGoes) {
  // Both spellings of help are expected whether or not the usage text lists them.
  std::set<std::string> options = {"-h", "-help"};
  for (const auto &[name, entry] : usageOptions(help(installed(kProgram)).second)) {
    options.insert(name);
  }
  std::set<std::string> double_dash;
  for (const auto &o : options) double_dash.insert("-" + o);

  // The words bash hands over ("=" is a word of its own); the last one is
  // where the cursor is.
  const struct {
    std::vector<std::string> words;
    // Everything that may be offered; an empty set means that nothing may be. Options are offered
    // again once a value is complete, as after "-width = 800", but not in place of a value, as
    // after "-title", nor after the URI or "--".
    std::set<std::string> offered;
  } cases[] = {
      {{"-"}, options},
      {{"--"}, double_dash},
      {{"-ti"}, {"-title"}},
      {{"--resize"}, {"--resize-guest"}},
      {{"-width", "800", "-k"}, {"-kiosk"}},
      {{"-width", "=", "800", "-sc"}, {"-scale"}},
      {{"-scale", "=", ""}, {}},
      {{"-title", "-"}, {}},
      {{"spice://localhost:5930", "-"}, {}},
      {{"--", "-"}, {}},
      {{"-t", "-title", "name", "-"}, {}},
  };
  // $0 is the completion file and the arguments are the words. COMP_WORDS starts with the command,
  // so the last word sits at index $#: for "-width 800 -k" that is 3. Exit status 3 tells that
  // sourcing the file registered no completion.
  const std::string script =
      "source \"$0\"; complete -p quorvel-display >/dev/null || exit 3; "
      "COMP_WORDS=(quorvel-display \"$@\"); COMP_CWORD=$#; COMPREPLY=(); "
      "_quorvel_display; printf '%s\\n' \"${COMPREPLY[@]}\"";
  for (const auto &c : cases) {
    std::string line;
    for (const auto &w : c.words) line += " " + w;
    SCOPED_TRACE("quorvel-display" + line);
    std::vector<std::string> argv = {"bash", "-c", script, installed(kCompletion)};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = RunCommand(argv);
    ASSERT_EQ(r.ExitCode(), 0) << r.err;
    std::set<std::string> offered;
    std::istringstream out(r.out);
    for (std::string w; std::getline(out, w);) {
      // With an empty COMPREPLY, printf still prints one blank line, which is no offer.
      if (!w.empty()) offered.insert(w);
    }
    EXPECT_EQ(offered, c.offered);
  }
}

TEST_F(InstallTest, WindowClassIsTheDesktopEntrysStartupWMClass) {
  // The servers and the home directory are declared before the viewer, so they are destroyed after
  // it.
  XServer x;
  Qemu qemu;
  DbusDaemon session_bus(DbusDaemon::Role::kSession);
  TempDir home;
  ProcessOptions options = quietSanitizer();
  // Inserting keeps the ASAN_OPTIONS that quietSanitizer has set; assigning a new map would drop
  // them.
  options.env.insert({{"DISPLAY", x.Display()},
                      {"HOME", home.Path()},
                      {"XDG_RUNTIME_DIR", home.Path()},
                      {"GSETTINGS_BACKEND", "memory"},
                      {"NO_AT_BRIDGE", "1"},
                      {"DBUS_SESSION_BUS_ADDRESS", session_bus.Address()}});
  options.stderr_path = home.Sub("err");
  Process viewer({installed(kProgram), "-title", "installed viewer", qemu.Uri()}, options);

  ProcessOptions on_display;
  on_display.env["DISPLAY"] = x.Display();
  std::string window;
  ASSERT_TRUE(WaitUntil(
      [&] {
        window =
            RunCommand({"xdotool", "search", "--name", "^installed viewer$"}, on_display, 10s).out;
        // A viewer that has exited ends the wait early, and the assertion after it then shows its
        // standard error.
        return !window.empty() || !viewer.Running();
      },
      20s));
  ASSERT_FALSE(window.empty()) << ReadFile(home.Sub("err"));
  // xdotool prints one window id per line, and xprop takes a single one.
  window = window.substr(0, window.find('\n'));

  auto r = RunCommand({"xprop", "-id", window, "WM_CLASS"}, on_display, 10s);
  std::smatch m;
  // WM_CLASS holds two strings, the instance name and then the class. From = "a", "b" the second
  // group takes b, the one to compare with StartupWMClass.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re(= "([^"]*)", "([^"]*)")re"))) << r.out;
  EXPECT_EQ(m[2].str(), desktopEntryValue("StartupWMClass")) << r.out;
}

}  // namespace
}  // namespace qd::testing
