// Which machine a session shows: the order of the four sources, and a
// session.toml that cannot be used, which is passed over with its fault.
#include "cmd/quorvel-display-session/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/common/user.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace qd::session {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Each row pairs a value of XDG_CONFIG_HOME with the user path it must yield. An absolute value
// replaces the .config directory under the home; null (unset), empty and relative values all fall
// back to it.
TEST(MachineTest, ConfigFilesFollowXdgConfigHome) {
  const struct {
    const char *config_home;
    const char *home;
    std::string user;
  } cases[] = {
      {"/cfg", "/home/a", "/cfg/quorvel-display/session.toml"},
      {nullptr, "/home/a", "/home/a/.config/quorvel-display/session.toml"},
      {"", "/home/a", "/home/a/.config/quorvel-display/session.toml"},
      // A relative value is no value, by the XDG Base Directory rules.
      {"cfg", "/home/a", "/home/a/.config/quorvel-display/session.toml"},
  };
  for (const auto &c : cases) {
    // The null row needs a label of its own, since a null C string has no text to trace.
    SCOPED_TRACE(c.config_home != nullptr ? c.config_home : "(unset)");
    const ConfigFiles files = ConfigFilesFor(c.config_home, c.home);
    EXPECT_EQ(files.User, c.user);
    // The system path is the same in every row: neither argument has a say in it.
    EXPECT_EQ(files.System, "/etc/quorvel-display/session.toml");
  }
}

// Three outcomes are told apart: a name, success without a name (nullopt) when the file is absent
// or lacks the key, and an error when the file is there but cannot be used.
TEST(MachineTest, MachineInFile) {
  TempDir dir;
  const std::string file = dir.Sub("session.toml");
  // Columns count from 1, so in "machine = 42" the value starts at column 11. The nested row opens
  // its first bracket there too, which puts the 256th at 10 + 256 = 266. The row that is too large
  // starts with a valid key and pads it with a 70 KiB comment, so its size alone gets it rejected.
  const struct {
    const char *name;
    std::optional<std::string> content;  // no file at all when unset
    std::optional<std::string> machine;
    std::string fault;  // after "<file>: "
  } cases[] = {
      {"no file", std::nullopt, std::nullopt, ""},
      {"a name", "machine = \"Work\"\n", "Work", ""},
      {"an id", "machine = '0b7c6f39-8d58-4a43-9f0e-5a1b8b1f2c3d'",
       "0b7c6f39-8d58-4a43-9f0e-5a1b8b1f2c3d", ""},
      {"blanks around it", "machine = \" My VM\\t\"", "My VM", ""},
      {"other keys only", "# nothing chosen\ntheme = \"dark\"\n", std::nullopt, ""},
      {"an empty file", "", std::nullopt, ""},
      {"no TOML", "machine = Work\n", std::nullopt,
       "toml: line 1, column 11: Error while parsing value: could not determine value type"},
      {"no string", "machine = 42\n", std::nullopt,
       "toml: line 1, column 11: machine: expected string, found integer"},
      {"a table", "[machine]\nname = \"Work\"\n", std::nullopt,
       "toml: line 1, column 1: machine: expected string, found table"},
      {"blank", "machine = \"  \"\n", std::nullopt, "toml: line 1, column 11: machine: blank"},
      {"nested too deep", "machine = " + std::string(300, '[') + std::string(300, ']'),
       std::nullopt, "toml: line 1, column 266: nested more than 256 levels deep"},
      {"too large", "machine = \"Work\"\n" + std::string(70 * 1024, '#'), std::nullopt,
       "larger than 64 KiB"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one path, so the file of the row before must go, or a row without content
    // would read it. On the first row there is nothing to remove, and that failure does not
    // matter.
    unlink(file.c_str());
    if (c.content) WriteFile(file, *c.content);
    const auto machine = MachineInFile(file);
    if (c.fault.empty()) {
      ASSERT_TRUE(machine) << machine.error().Text();
      // Both sides are optionals, so a success without a name matches only a row that expects
      // nullopt.
      EXPECT_EQ(*machine, c.machine);
    } else {
      ASSERT_FALSE(machine);
      // Only the start is compared: the file name, two characters for ": ", and the fault.
      // Anything the message says after that may differ. A shorter message still fails, because
      // substr returns just what is there.
      EXPECT_EQ(machine.error().Text().substr(0, file.size() + 2 + c.fault.size()),
                file + ": " + c.fault);
    }
  }
}

// Files that are not files: a directory, and a FIFO that no one writes to,
// which must not hold up the login.
TEST(MachineTest, MachineInSomethingElse) {
  TempDir dir;
  const std::string fifo = dir.Sub("fifo");
  // A plain open of a FIFO for reading blocks until a writer comes, so a reader that did so would
  // hang this test instead of failing it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string fault;
  } cases[] = {
      {dir.Path(), dir.Path() + ": not a regular file"},
      {fifo, fifo + ": not a regular file"},
      {dir.Sub("missing/session.toml"), ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const auto machine = MachineInFile(c.path);
    // A missing parent directory counts as a missing file: no fault, and no name either.
    if (c.fault.empty()) {
      ASSERT_TRUE(machine);
      EXPECT_EQ(*machine, std::nullopt);
    } else {
      ASSERT_FALSE(machine);
      EXPECT_EQ(machine.error().Text(), c.fault);
    }
  }
}

// Each row sets up some of the sources and expects the first usable one in the order argument,
// user's file, system's file, login name, along with the faults of the files passed over on the
// way.
TEST(MachineTest, FindMachineTakesTheFirstSourceThatNamesOne) {
  TempDir dir;
  const ConfigFiles files{dir.Sub("user.toml"), dir.Sub("system.toml")};
  // The login name depends on the account that runs the tests, so it is looked up and not written
  // into the table.
  const std::string login = *sessionUser();
  const struct {
    const char *name;
    std::optional<std::string> argument;
    std::optional<std::string> user;
    std::optional<std::string> system;
    std::string machine;
    MachineSource source;
    // Faults in the order the files are tried, the user's before the system's. "machine =" has 9
    // characters, so its fault lies at column 10, one past the end.
    std::vector<std::string> skipped;
  } cases[] = {
      {"argument",
       "Arg",
       "machine = 'User'",
       "machine = 'System'",
       "Arg",
       MachineSource::kArgument,
       {}},
      {"user's file",
       std::nullopt,
       "machine = 'User'",
       "machine = 'System'",
       "User",
       MachineSource::kUserConfig,
       {}},
      {"system's file",
       std::nullopt,
       std::nullopt,
       "machine = 'System'",
       "System",
       MachineSource::kSystemConfig,
       {}},
      {"login name",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       login,
       MachineSource::kLoginName,
       {}},
      {"user's file without the key",
       std::nullopt,
       "",
       "machine = 'System'",
       "System",
       MachineSource::kSystemConfig,
       {}},
      {"both files broken",
       std::nullopt,
       "machine =",
       "machine = 1",
       login,
       MachineSource::kLoginName,
       {files.User + ": toml: line 1, column 10: Error while parsing key-value pair: encountered "
                     "end-of-file",
        files.System + ": toml: line 1, column 11: machine: expected string, found integer"}},
      // The argument wins without a file being read.
      {"argument beside a broken file",
       "Arg",
       "machine =",
       std::nullopt,
       "Arg",
       MachineSource::kArgument,
       {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both files start afresh for each row. An unset content leaves no file, while "" writes an
    // empty one, which is a case of its own.
    for (const auto &[path, content] : {std::pair{files.User, c.user}, {files.System, c.system}}) {
      unlink(path.c_str());
      if (content) WriteFile(path, *content);
    }
    std::vector<std::string> skipped;
    // A broken file does not fail the search: its fault goes to the callback, and the result still
    // holds a machine.
    const auto machine =
        FindMachine(c.argument, files, [&](const Error &e) { skipped.push_back(e.Text()); });
    ASSERT_TRUE(machine) << machine.error().Text();
    EXPECT_EQ(machine->Name, c.machine);
    EXPECT_EQ(machine->Source, c.source);
    // Comparing the whole list also catches a fault reported twice, out of order or without cause.
    EXPECT_EQ(skipped, c.skipped);
  }
}

// For the two config files the text ends with the path in the third field. The argument and the
// login name have fixed wording and leave that field empty.
TEST(MachineTest, DescribeNamesTheMachineAndItsSource) {
  EXPECT_EQ(Describe({"Work", MachineSource::kArgument, ""}),
            "machine \"Work\" from the command line");
  EXPECT_EQ(Describe({"Work", MachineSource::kUserConfig, "/home/a/.config/x.toml"}),
            "machine \"Work\" from /home/a/.config/x.toml");
  // The expected text spells the path out, so this also pins the value of kSystemConfigFile.
  EXPECT_EQ(Describe({"Work", MachineSource::kSystemConfig, kSystemConfigFile}),
            "machine \"Work\" from /etc/quorvel-display/session.toml");
  EXPECT_EQ(Describe({"kiosk", MachineSource::kLoginName, ""}),
            "machine \"kiosk\" from the login name");
  // A name cannot add a line of its own to the journal.
  EXPECT_EQ(Describe({"a\nb", MachineSource::kArgument, ""}),
            "machine \"a\\nb\" from the command line");
}

}  // namespace
}  // namespace qd::session
