/*
 * Checks the choice of the runtime directory at three levels: the rules for given environment
 * values, the root and sandbox rules with a made-up process description, and the public functions.
 * The last are also run in a separate probe program, because the directory is fixed when a process
 * starts and changing the environment of the test itself would show nothing. Tests of the public
 * functions are skipped inside a Flatpak sandbox.
 */
#include "internal/location/location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/location/location_internal.h"
#include "sandbox/host_path_internal.h"
#include "tests/support/process.h"

namespace qd::location {
namespace {

// Looks for the marker file at the real root. Inside a sandbox the public functions may map paths
// under the host root, and the plain paths expected here would not hold.
bool realRootIsSandbox() {
  struct stat st;
  return stat("/.flatpak-info", &st) == 0;
}

// The user id is always 1000, so "/run/user/1000" is also the fallback for unset, empty or
// relative values. The path is judged after HOME is filled in: "~/rt" with no HOME gives the
// absolute "/rt", while HOME "home/u" gives the relative "home/u/rt" and so the fallback.
TEST(XdgRuntimeDirTest, ResolvesByTheXdgBaseDirectoryRules) {
  struct Case {
    const char *name;
    const char *xdg;
    const char *home;
    std::string_view want;
  } cases[] = {
      {"absolute value", "/run/user/1000", "/home/u", "/run/user/1000"},
      {"unset", nullptr, "/home/u", "/run/user/1000"},
      {"empty", "", "/home/u", "/run/user/1000"},
      {"relative value is ignored", "run/user/1000", "/home/u", "/run/user/1000"},
      {"dot-relative value is ignored", "./rt", "/home/u", "/run/user/1000"},
      {"leading tilde", "~/rt", "/home/u", "/home/u/rt"},
      {"leading $HOME", "$HOME/rt", "/home/u", "/home/u/rt"},
      {"tilde without HOME", "~/rt", nullptr, "/rt"},
      {"tilde with empty HOME", "~/rt", "", "/rt"},
      {"tilde with a relative HOME", "~/rt", "home/u", "/run/user/1000"},
      {"$HOME only at the start", "rt/$HOME", "/home/u", "/run/user/1000"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::ResolveXdgRuntimeDir(c.xdg, c.home, 1000), c.want);
  }
}

TEST(LookupUserIdTest, FindsExistingUsersOnly) {
  EXPECT_EQ(internal::LookupUserId("root"), std::optional<uid_t>(0));
  EXPECT_EQ(internal::LookupUserId("qd-no-such-user"), std::nullopt);
  EXPECT_EQ(internal::LookupUserId(""), std::nullopt);
  // The length of 6 keeps the zero byte and the "x" in the name; a lookup that stopped at the zero
  // byte would wrongly find root.
  EXPECT_EQ(internal::LookupUserId(std::string_view("root\0x", 6)), std::nullopt);
}

// A user name matters only when the effective id is 0, and then an unknown name gives an empty
// string instead of root's own directory. Host mapping applies just to the directory of a named
// user: with mapping on, root asking for alice gets a path under /run/host/root, but root without
// a name still gets "/run/user/0/quorvel".
TEST(HomeRuntimeDirTest, NamedUserCountsOnlyForRoot) {
  sandbox::internal::HostPathMapper mapped([] { return true; });
  sandbox::internal::HostPathMapper unmapped([] { return false; });
  // Knows one user, so the test does not depend on the accounts of the machine.
  auto lookup = [](std::string_view name) -> std::optional<uid_t> {
    if (name == "alice") return 1000;
    return std::nullopt;
  };
  struct Case {
    const char *name;
    uid_t euid;
    bool mapping;
    std::initializer_list<std::string_view> users;
    std::string_view want;
  } cases[] = {
      {"root asks for a user", 0, false, {"alice"}, "/run/user/1000/quorvel"},
      {"root asks for a user in a sandbox",
       0,
       true,
       {"alice"},
       "/run/host/root/run/user/1000/quorvel"},
      {"root asks for a missing user", 0, false, {"bob"}, ""},
      {"only the first name is read", 0, false, {"bob", "alice"}, ""},
      {"root without a name", 0, true, {}, "/run/user/0/quorvel"},
      {"non-root with a name", 1000, true, {"alice"}, "/run/user/1000/quorvel"},
      {"non-root with a missing name", 1000, false, {"bob"}, "/run/user/1000/quorvel"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto &mapper = c.mapping ? mapped : unmapped;
    const internal::Process process{c.euid, c.euid == 0 ? "/run/user/0" : "/run/user/1000",
                                    [&](std::string_view p) { return mapper.Map(p); }, lookup};
    EXPECT_EQ(internal::HomeRuntimeDir(process, c.users), c.want);
  }
}

TEST(RuntimeDirTest, PublicFunctionsOutsideASandbox) {
  if (realRootIsSandbox()) GTEST_SKIP() << "this machine runs inside a Flatpak sandbox";
  EXPECT_EQ(SystemRuntimeDir(), "/run/quorvel");
  // Computed from the same environment the process started with, so the test holds whatever the
  // variables are.
  const std::string own = internal::ResolveXdgRuntimeDir(std::getenv("XDG_RUNTIME_DIR"),
                                                         std::getenv("HOME"), getuid()) +
                          "/quorvel";
  EXPECT_EQ(HomeRuntimeDir(), own);
  // The expectation depends on who runs the tests, so one run covers only one of the two branches.
  if (geteuid() == 0) {
    EXPECT_EQ(HomeRuntimeDir({"root"}), "/run/user/0/quorvel");
    EXPECT_EQ(HomeRuntimeDir({"qd-no-such-user"}), "");
  } else {
    EXPECT_EQ(HomeRuntimeDir({"root"}), own);
    EXPECT_EQ(HomeRuntimeDir({"qd-no-such-user"}), own);
  }
}

// Runs the probe as a fresh process that is not root (as the user nobody when
// the tests run as root) and returns its four lines.
std::vector<std::string> probeAsNonRoot(
    const std::map<std::string, std::optional<std::string>> &env, uid_t *uid) {
  std::vector<std::string> argv;
  *uid = getuid();
  // Root would be allowed to ask for other users, so the child drops to user and group 65534, and
  // *uid reports that id to the caller.
  if (geteuid() == 0) {
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    *uid = 65534;
  }
  argv.push_back(QD_LOCATION_PROBE);
  // The name the probe passes to its second HomeRuntimeDir call, which must have no effect for a
  // non-root process.
  argv.push_back("root");
  qd::testing::ProcessOptions options;
  options.env = env;
  const auto result = qd::testing::RunCommand(argv, options);
  // An ASSERT cannot be used in a function that returns a value; the caller's check for four lines
  // stops the test instead.
  EXPECT_EQ(result.ExitCode(), 0) << result.err;
  std::vector<std::string> lines;
  std::string line;
  for (char ch : result.out) {
    if (ch == '\n') {
      // Only a line ended by a newline counts, so cut-off output gives fewer lines.
      lines.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  return lines;
}

TEST(RuntimeDirTest, NonRootProcessGetsItsOwnDirectoryFixedAtStart) {
  if (realRootIsSandbox()) GTEST_SKIP() << "this machine runs inside a Flatpak sandbox";
  struct Case {
    const char *name;
    std::optional<std::string> xdg;
    std::string want;  // "%u" stands for the probe's real user id
  } cases[] = {
      {"XDG_RUNTIME_DIR set", "/run/user/1000", "/run/user/1000/quorvel"},
      {"XDG_RUNTIME_DIR unset", std::nullopt, "/run/user/%u/quorvel"},
      {"XDG_RUNTIME_DIR relative", "relative/dir", "/run/user/%u/quorvel"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    uid_t uid = 0;
    // TAMBRIL_ENV alone does not make a sandbox: the marker file is missing.
    const auto lines = probeAsNonRoot({{"XDG_RUNTIME_DIR", c.xdg}, {"TAMBRIL_ENV", "1"}}, &uid);
    std::string want = c.want;
    // The id is known only after the probe has run, so it is filled in here: for id 65534 the
    // result is "/run/user/65534/quorvel".
    if (auto at = want.find("%u"); at != std::string::npos) {
      want.replace(at, 2, std::to_string(uid));
    }
    // Must come before the accesses by index below, since a failed probe may return fewer lines.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], want) << "no user";
    EXPECT_EQ(lines[1], want) << "a user name changes nothing for a non-root process";
    EXPECT_EQ(lines[2], "/run/quorvel");
    EXPECT_EQ(lines[3], want) << "the environment is read once, at start";
  }
}

}  // namespace
}  // namespace qd::location
