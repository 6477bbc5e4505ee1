// The built session program, with a stand-in for the kiosk program beside
// it (where the session looks for quorvel-display) and a real
// dbus-run-session, run as a login runs it, as an unprivileged account: its
// command line, the kiosk program's command line, its exit status, the
// signals it passes on, and that nothing of the session outlives it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"
#include "tests/support/wayland.h"

namespace qd::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kLine[] = "quorvel-display-session: machine \"Work\" from the command line\n";
constexpr char kUsage[] = "Usage: quorvel-display-session [MACHINE]\n";

// Stands for quorvel-display: writes its arguments, its process id and its
// session bus's daemon's process id into $RECORD/, then runs $KIOSK.
constexpr char kStandIn[] = R"(#!/bin/sh
printf '%s\n' "$@" >"$RECORD/args"
if [ -n "$DBUS_SESSION_BUS_ADDRESS" ]; then
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.DBus |
    sed -n 's/.*uint32 //p' >"$RECORD/bus-pid"
fi
echo $$ >"$RECORD/pid.new" && mv "$RECORD/pid.new" "$RECORD/pid"
eval "$KIOSK"
)";

bool gone(const std::string &pid_file) {
  const std::string pid = ReadFile(pid_file);
  return !pid.empty() && !std::filesystem::exists("/proc/" + pid.substr(0, pid.find('\n')));
}

class SessionProgramTest : public ::testing::Test {
 protected:
  SessionProgramTest() {
    std::filesystem::copy_file(QD_SESSION_PROGRAM, program_);
    chmod(program_.c_str(), 0755);
    WriteFile(dir_.Sub("quorvel-display"), kStandIn, 0755);
    fresh();
  }

  // An empty record, and the directory the session's account's.
  void fresh() {
    std::filesystem::remove_all(record_);
    std::filesystem::create_directory(record_);
    user_.Own(dir_.Path());
  }

  // An X session with or without a session bus of its own: the kiosk program
  // runs straight, or inside dbus-run-session.
  ProcessOptions Options(const std::string &kiosk, bool with_bus) {
    ProcessOptions o;
    o.env = {{"XDG_RUNTIME_DIR", dir_.Path()},
             {"HOME", dir_.Path()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_SESSION_TYPE", "x11"},
             {"DISPLAY", ":99"},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
             {"RECORD", record_},
             {"KIOSK", kiosk},
             {"ASAN_OPTIONS", "detect_leaks=0"}};
    if (with_bus) o.env["DBUS_SESSION_BUS_ADDRESS"] = bus_.Address();
    o.stderr_path = dir_.Sub("stderr");
    return o;
  }
  std::string Stderr() { return ReadFile(dir_.Sub("stderr")); }
  std::string Record(const std::string &name) { return record_ + "/" + name; }

  const SessionUser user_ = SessionUser::ForTests();
  TempDir dir_{TempDir::Reach::kEveryone};
  std::string program_ = dir_.Sub("quorvel-display-session");
  std::string record_ = dir_.Sub("record");
  DbusDaemon bus_{DbusDaemon::Role::kSession, TempDir::Reach::kEveryone};
};

TEST_F(SessionProgramTest, CommandLines) {
  TempDir alone(TempDir::Reach::kEveryone);
  const std::string lonely = alone.Sub("quorvel-display-session");
  std::filesystem::copy_file(QD_SESSION_PROGRAM, lonely);
  chmod(lonely.c_str(), 0755);
  const struct {
    const char *name;
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err;
  } cases[] = {
      {"help", {program_, "--help"}, {}, 0, kUsage},
      {"an option it lacks",
       {program_, "-x", "Work"},
       {},
       2,
       std::string("flag provided but not defined: -x\n") + kUsage},
      {"two machines",
       {program_, "Work", "Play"},
       {},
       2,
       std::string("quorvel-display-session: one machine at most, not 2\n") + kUsage},
      {"a blank machine", {program_, " \t"}, {}, 2, kUsage},
      {"no runtime directory",
       {program_, "Work"},
       {{"XDG_RUNTIME_DIR", std::nullopt}},
       1,
       "quorvel-display-session: XDG_RUNTIME_DIR is not set: the login gave this session no "
       "runtime directory\n"},
      {"no kiosk program beside it",
       {lonely, "Work"},
       {},
       1,
       std::string(kLine) + "quorvel-display-session: cannot run " + alone.Sub("quorvel-display") +
           ": No such file or directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o = Options("exit 0", true);
    for (const auto &[name, value] : c.env) o.env[name] = value;
    o.stderr_path.clear();
    const CommandResult r = RunCommand(user_.Run(c.argv), o, 30s);
    EXPECT_EQ(r.ExitCode(), c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(Record("args")));
  }
}

TEST_F(SessionProgramTest, WaylandAsRootIsRefusedAsCageRefusesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ProcessOptions o = Options("exit 0", true);
  o.env["XDG_SESSION_TYPE"] = "wayland";
  o.env["DISPLAY"] = std::nullopt;
  o.stderr_path.clear();
  const CommandResult r = RunCommand({program_, "Work"}, o, 30s);
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_EQ(r.err, std::string(kLine) +
                       "quorvel-display-session: cage does not run as root: run the session as "
                       "the account that shows the machine\n");
}

// The kiosk program's end is the session's, whether it runs straight or
// inside dbus-run-session (whose own status would say 128 plus a signal's
// number for a kill), and nothing it or the session started is left.
TEST_F(SessionProgramTest, EndsAsTheKioskProgramDoesAndLeavesNothing) {
  const struct {
    const char *name;
    std::string kiosk;
    int status;
    std::string err;
  } cases[] = {
      {"exit 0", "exit 0", 0, ""},
      {"exit 3", "exit 3", 3, ""},
      {"killed", "kill -KILL $$", 137,
       "quorvel-display-session: quorvel-display was killed by signal 9 (Killed)\n"},
      // A process that the kiosk program leaves behind ends with the session.
      {"leaves a child", "sleep 1000 & echo $! >\"$RECORD/orphan\"; exit 0", 0, ""},
      {"leaves a child and is killed", "sleep 1000 & echo $! >\"$RECORD/orphan\"; kill -KILL $$",
       137, "quorvel-display-session: quorvel-display was killed by signal 9 (Killed)\n"},
  };
  for (const bool with_bus : {true, false}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_bus ? ", with a bus" : ", in a bus of its own"));
      fresh();
      Process session(user_.Run({program_, "--", "-Work"}), Options(c.kiosk, with_bus));
      const auto status = session.Wait(60s);
      ASSERT_TRUE(status) << Stderr();
      ASSERT_TRUE(WIFEXITED(*status));
      EXPECT_EQ(WEXITSTATUS(*status), c.status);
      EXPECT_EQ(Stderr(),
                "quorvel-display-session: machine \"-Work\" from the command line\n" + c.err);
      EXPECT_EQ(ReadFile(Record("args")), "--kiosk\n--\n-Work\n");
      if (std::filesystem::exists(Record("orphan"))) {
        EXPECT_TRUE(gone(Record("orphan")));
      }
      // The bus that dbus-run-session started has gone too.
      ASSERT_FALSE(ReadFile(Record("bus-pid")).empty());
      if (!with_bus) {
        EXPECT_TRUE(gone(Record("bus-pid")));
      }
    }
  }
}

TEST_F(SessionProgramTest, PassesSigtermAndSighupOnToTheKioskProgram) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    for (const bool with_bus : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(sig)) +
                   (with_bus ? ", with a bus" : ", in a bus of its own"));
      fresh();
      Process session(user_.Run({program_, "Work"}),
                      Options("trap 'echo got >\"$RECORD/signalled\"; exit 0' TERM HUP; "
                              "touch \"$RECORD/trapping\"; while :; do sleep 0.05; done",
                              with_bus));
      ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Record("trapping")); }, 30s))
          << Stderr();
      session.Signal(sig);
      const auto status = session.Wait(30s);
      ASSERT_TRUE(status) << Stderr();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
      EXPECT_TRUE(std::filesystem::exists(Record("signalled")));
      EXPECT_EQ(Stderr(), kLine);
    }
  }
}

// A stop before the kiosk program runs: cage, on a seat that logind does not
// give this account (here none at all), waits for it and never starts its
// child. SIGTERM still ends the session, and everything of it.
TEST_F(SessionProgramTest, AStopBeforeTheKioskProgramRunsEndsTheSession) {
  ProcessOptions o = Options("exit 0", false);
  o.env["XDG_SESSION_TYPE"] = std::nullopt;
  o.env["DISPLAY"] = std::nullopt;
  Process session(user_.Run({program_, "Work"}), o);
  std::vector<RunningProcess> processes;
  ASSERT_TRUE(WaitUntil(
      [&] {
        processes = Descendants(session.Pid());
        return std::any_of(processes.begin(), processes.end(),
                           [](const RunningProcess &p) { return p.name == "cage"; }) ||
               !session.Running();
      },
      30s))
      << Stderr();
  session.Signal(SIGTERM);
  const auto status = session.Wait(60s);
  ASSERT_TRUE(status) << Stderr();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_TRUE(Stderr().starts_with(kLine)) << Stderr();
  EXPECT_FALSE(std::filesystem::exists(Record("args")));
  for (const RunningProcess &p : processes) {
    EXPECT_FALSE(Exists(p.pid)) << p.name << " " << p.pid << " outlived the session";
  }
}

}  // namespace
}  // namespace qd::testing
