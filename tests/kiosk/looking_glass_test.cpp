// The Looking Glass hand-off's checks and search. The hand-off itself, which
// replaces the process, is tested end to end on the built program.
#include "cmd/quorvel-display/kiosk/looking_glass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/vmconfig/from_toml.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace qd::kiosk {
namespace {

using testing::TempDir;
using testing::TestVm;
using testing::WriteFile;

// Goes through the TOML form, as a fetched machine does. The result is dereferenced directly, so
// the TestVm must give a configuration that parses.
domain::VirtualMachine record(const TestVm &vm) {
  return *vmconfig::FromTOML(testing::ConfigToml(vm));
}

// The search can fail in two ways. This text means that no entry held a runnable match, and
// kRelative below means that a match was reached through an entry that is not an absolute path.
constexpr const char *kNotFound =
    "exec: \"looking-glass-client\": executable file not found in $PATH";
constexpr const char *kRelative =
    "exec: \"looking-glass-client\": cannot run executable found relative to current directory";

// The name exists in all four directories, but a holds a directory and b a file without execute
// permission. Both must be passed over, so the search of a:b:c:d ends at c.
TEST(LookPathTest, FirstExecutableMatchWins) {
  TempDir dir;
  const std::string a = dir.Sub("a"), b = dir.Sub("b"), c = dir.Sub("c"), d = dir.Sub("d");
  for (const auto &sub : {a, b, c, d}) std::filesystem::create_directory(sub);
  std::filesystem::create_directory(a + "/looking-glass-client");  // a directory
  WriteFile(b + "/looking-glass-client", "#!/bin/sh\n", 0644);     // not executable
  WriteFile(c + "/looking-glass-client", "#!/bin/sh\n", 0755);
  WriteFile(d + "/looking-glass-client", "#!/bin/sh\n", 0755);
  // The second case has a trailing slash on its entry, and the result must still have a single
  // slash before the file name.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {a + ":" + b + ":" + c + ":" + d, c + "/looking-glass-client"},
      {d + "/:" + c, d + "/looking-glass-client"},
      {a + ":" + b, kNotFound},
      {"", kNotFound},
      {"/nonexistent", kNotFound},
  };
  for (const auto &x : cases) {
    SCOPED_TRACE(x.path);
    auto found = lookPath("looking-glass-client", x.path);
    // Reduces the path or the error to one string, so that want can hold either.
    EXPECT_EQ(found ? *found : found.error().Text(), x.want);
  }
}

// An empty PATH entry means the current directory, whether it comes first, last or between two
// colons. The match found there ends the search with an error: in "/nonexistent::/usr/bin" the
// last entry is not used instead.
TEST(LookPathTest, RefusesAMatchThroughARelativeEntry) {
  TempDir dir;
  WriteFile(dir.Sub("looking-glass-client"), "#!/bin/sh\n", 0755);
  std::filesystem::create_directory(dir.Sub("bin"));
  WriteFile(dir.Sub("bin/looking-glass-client"), "#!/bin/sh\n", 0755);
  // The working directory belongs to the whole process, so it is put back at the end, before the
  // temporary directory is removed.
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {":/nonexistent", kRelative},
      {"/nonexistent:", kRelative},
      {"/nonexistent::/usr/bin", kRelative},
      {".", kRelative},
      {"./", kRelative},
      {"bin", kRelative},
      // A relative entry without a match does no harm.
      {"nothing-here:" + dir.Path(), dir.Sub("looking-glass-client")},
  };
  for (const auto &x : cases) {
    SCOPED_TRACE(x.path);
    auto found = lookPath("looking-glass-client", x.path);
    EXPECT_EQ(found ? *found : found.error().Text(), x.want);
  }
  std::filesystem::current_path(previous);
}

// Each element reaches the client as one argument with no shell in between, so the spaces and
// quotes in the name and the socket path must stay as they are, neither escaped nor split.
TEST(LookingGlassArgsTest, EightWholeArguments) {
  TestVm vm;
  vm.name = "My \"Gaming\" VM";
  const auto args = lookingGlassArgs("/opt/lg/looking-glass-client", record(vm), "/run/s p.sock",
                                     "/dev/shm/lg-x");
  const std::vector<std::string> want = {"/opt/lg/looking-glass-client",
                                         "-T",
                                         "egl:doubleBuffer=no",
                                         "win:title=My \"Gaming\" VM",
                                         "win:fullScreen=yes",
                                         "spice:host=/run/s p.sock",
                                         "spice:port=0",
                                         "app:shmFile=/dev/shm/lg-x"};
  EXPECT_EQ(args, want);
  vm.name = "";
  // Index 3 is the title. An empty name keeps the option with an empty value, so the arguments
  // after it do not move.
  EXPECT_EQ(lookingGlassArgs("c", record(vm), "s", "m")[3], "win:title=");
  // The file name is built from the machine's id, so machines with the same name do not share a
  // file.
  EXPECT_EQ(lookingGlassShmPath(record(TestVm{})), "/dev/shm/lg-" + TestVm{}.id);
}

// A hand-off that succeeds replaces this process, so only failures can be tested here. In the
// first case a runnable client is on PATH: if the shared-memory check did not come first, the test
// program would turn into that script and exit with 99.
TEST(ExecLookingGlassTest, Failures) {
  TempDir bin;
  const std::string shm = lookingGlassShmPath(record(TestVm{}));
  // The client's bytes are split into two literals because E is a hex digit and would otherwise be
  // read as part of the \x7f escape.
  struct Case {
    const char *name;
    bool shm;
    const char *client;  // content of the client on PATH, or none
    std::string want;
  } cases[] = {
      {"no shared memory", false, "#!/bin/sh\nexit 99\n",
       "looking-glass shared memory: stat " + shm + ": No such file or directory"},
      {"no client", true, nullptr, kNotFound},
      {"client that cannot be run", true,
       "\x7f"
       "ELF garbage",
       "Exec format error"},
  };
  const char *saved = std::getenv("PATH");
  // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string saved_path = saved != nullptr ? saved : "";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so that each case has only what it creates itself.
    std::filesystem::remove(shm);
    std::filesystem::remove(bin.Sub("looking-glass-client"));
    if (c.shm) WriteFile(shm, "");
    if (c.client != nullptr) WriteFile(bin.Sub("looking-glass-client"), c.client, 0755);
    // PATH is this one directory, so a client installed on the system cannot be found.
    setenv("PATH", bin.Path().c_str(), 1);
    const Status status = execLookingGlass(record(TestVm{}), "/run/x.sock");
    // Restored before the assertion, which leaves the function when it fails.
    setenv("PATH", saved_path.c_str(), 1);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.want);
  }
  // This file lies outside the temporary directory and is not removed along with it.
  std::filesystem::remove(shm);
}

}  // namespace
}  // namespace qd::kiosk
