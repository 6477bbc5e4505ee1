// quorvel-display-session as a login starts it: the built session program
// and kiosk program, copied where an unprivileged account reaches them, run
// as that account on a Wayland seat (weston headless, on which the session's
// own cage runs nested) with no session bus, against the quorvel-system
// stand-in and real QEMU showing memtest86+; and in an X session, on Xvfb.
// grim's screenshots show the guest filling cage's output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/namespace.h"
#include "tests/support/process.h"
#include "tests/support/program_copy.h"
#include "tests/support/servers.h"
#include "tests/support/wayland.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Image;
using testing::Process;
using testing::ProcessOptions;
using testing::TempDir;

constexpr const char kMemtest[] = "/boot/memtest86+x64.bin";
constexpr const char kSystemConfig[] = "/etc/quorvel-display/session.toml";

// The first `n` lines of `text`.
std::vector<std::string> firstLines(const std::string &text, size_t n) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; lines.size() < n && std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The program that the process `pid` runs, as its command line names it.
std::string programOf(pid_t pid) {
  const std::string cmdline = testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

class SessionE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kMemtest, R_OK) != 0) GTEST_SKIP() << kMemtest << " is not installed";
    testing::RemoveSocketDirs();
    chmod(runtime_.Path().c_str(), 0700);
    user_.Own(runtime_.Path());
    session_program_ = program_.AddBeside(QD_SESSION_PROGRAM);
    // The machine runs already: its socket in the user's runtime directory.
    const std::string socket = runtime_.Sub("quorvel/vm/" + vm_.id + "/" + vm_.addr);
    testing::MakeParentDirs(socket);
    qemu_.emplace(socket, testing::QemuOptions{.kernel = kMemtest});
    user_.Own(runtime_.Sub("quorvel"));
  }
  void TearDown() override { EXPECT_EQ(testing::SanitizerErrors(runtime_.Path()), ""); }

  // The daemon lists the machine under each of `names`.
  void StartDaemon(const std::vector<std::string> &names) {
    json list = json::array();
    for (const std::string &name : names) {
      testing::TestVm named = vm_;
      named.name = name;
      list.push_back(testing::ListEntry(named));
    }
    daemon_.emplace(bus_.Address(), json{{"ListVMs", {{{"reply", list.dump()}}}},
                                         {"GetVM", {{{"reply", testing::GetReply(vm_).dump()}}}}});
  }

  // A Wayland login: no display yet but weston's, for cage to nest in, and
  // no session bus.
  ProcessOptions WaylandLogin() {
    ProcessOptions o;
    o.env = {{"XDG_RUNTIME_DIR", runtime_.Path()},
             {"HOME", runtime_.Path()},
             {"XDG_CONFIG_HOME", std::nullopt},
             {"XDG_SESSION_TYPE", std::nullopt},
             {"DISPLAY", std::nullopt},
             {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
             {"DBUS_SYSTEM_BUS_ADDRESS", bus_.Address()},
             {"GSETTINGS_BACKEND", "memory"},
             {"NO_AT_BRIDGE", "1"}};
    testing::NestCage(o);
    o.private_x11 = true;
    o.stderr_path = logs_.Sub("stderr");
#ifdef QD_LSAN_SUPPRESSIONS
    testing::WriteSanitizerReportsTo(o, runtime_.Path(), program_.Share(QD_LSAN_SUPPRESSIONS));
#endif
    return o;
  }

  void StartSession(const std::vector<std::string> &args) {
    weston_.emplace(user_, runtime_.Path());
    std::vector<std::string> argv = {session_program_};
    argv.insert(argv.end(), args.begin(), args.end());
    session_ = Process(user_.Run(argv), WaylandLogin());
  }

  // cage's socket, once it has made one.
  std::string CageDisplay() {
    static const std::regex kSocket("wayland-[0-9]+");
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(runtime_.Path(), error)) {
      const std::string name = entry.path().filename();
      if (std::regex_match(name, kSocket)) return name;
    }
    return "";
  }

  // Waits until the guest fills cage's output.
  bool WaitForGuest(const std::string &screenshot) {
    std::optional<Image> shot;
    return testing::WaitUntil(
               [&] {
                 const std::string display = CageDisplay();
                 if (!display.empty()) {
                   shot = testing::GrimScreenshot(user_, runtime_.Path(), display, "", screenshot);
                 }
                 return (shot &&
                         testing::FilledWithMemtest(*shot, 0, 0, shot->width, shot->height)) ||
                        !session_.Running();
               },
               90s) &&
           session_.Running();
  }

  std::string Stderr() {
    return testing::ReadFile(logs_.Sub("stderr"));
  }
  std::string Log() {
    return "session: " + Stderr() + "\nweston: " + (weston_ ? weston_->Log() : "") +
           "\ndaemon: " + (daemon_ ? daemon_->Log() : "");
  }

  // The session's processes now, and the kiosk program's id among them.
  std::vector<testing::RunningProcess> SessionProcesses() {
    return testing::Descendants(session_.Pid());
  }
  pid_t KioskProgram() {
    for (const auto &p : SessionProcesses()) {
      if (programOf(p.pid) == program_.Program()) return p.pid;
    }
    return -1;
  }

  // The session's exit status, once it has ended; -1 while it runs.
  int ExitStatus() {
    const auto status = session_.Wait(60s);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  void ExpectAllGone(const std::vector<testing::RunningProcess> &processes) {
    for (const auto &p : processes) {
      EXPECT_FALSE(testing::Exists(p.pid)) << p.name << " " << p.pid << " outlived the session";
    }
  }

  const testing::SessionUser user_ = testing::SessionUser::ForTests();
  TempDir runtime_{TempDir::Reach::kEveryone};
  TempDir logs_;
  testing::ProgramCopy program_{QD_PROGRAM, QD_VIEWER_MODULE};
  std::string session_program_;
  testing::DbusDaemon bus_{testing::DbusDaemon::Role::kSystem, TempDir::Reach::kEveryone};
  testing::TestVm vm_;
  std::optional<testing::Qemu> qemu_;
  std::optional<testing::SystemDaemon> daemon_;
  std::optional<testing::HeadlessWeston> weston_;
  Process session_;
};

// The machine from each of its sources, and a session.toml that cannot be
// read past: the guest fills the output, and the session's first lines say
// which machine and from where. SIGTERM, as systemd stops a session, ends
// the kiosk program and with it everything of the session.
TEST_F(SessionE2eTest, MachineFromEachSource) {
  if (geteuid() != 0) GTEST_SKIP() << "writing the system's session.toml needs root";
  StartDaemon({"Arg", "User", "System", user_.name});
  const std::string user_config = runtime_.Sub(".config/quorvel-display/session.toml");
  const struct {
    const char *name;
    std::vector<std::string> args;
    std::optional<std::string> user;
    std::optional<std::string> system;
    std::vector<std::string> lines;
  } cases[] = {
      {"argument",
       {"Arg"},
       "machine = \"User\"",
       "machine = \"System\"",
       {"quorvel-display-session: machine \"Arg\" from the command line"}},
      {"the account's session.toml",
       {},
       "machine = \"User\"",
       "machine = \"System\"",
       {"quorvel-display-session: machine \"User\" from " + user_config}},
      {"the system's session.toml",
       {},
       std::nullopt,
       "machine = \"System\"",
       {"quorvel-display-session: machine \"System\" from " + std::string(kSystemConfig)}},
      {"the login name",
       {},
       std::nullopt,
       std::nullopt,
       {"quorvel-display-session: machine \"" + user_.name + "\" from the login name"}},
      {"a malformed session.toml",
       {},
       "machine = \"User",
       "machine = \"System\"",
       {"quorvel-display-session: ignoring " + user_config +
            ": toml: line 1, column 16: Error while parsing string: encountered end-of-file",
        "quorvel-display-session: machine \"System\" from " + std::string(kSystemConfig)}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    testing::EtcOverlay etc;
    std::filesystem::remove_all(runtime_.Sub(".config"));
    if (c.user) {
      testing::MakeParentDirs(user_config);
      testing::WriteFile(user_config, *c.user);
      user_.Own(runtime_.Sub(".config"));
    }
    if (c.system) {
      std::filesystem::create_directories("/etc/quorvel-display");
      testing::WriteFile(kSystemConfig, *c.system);
    }
    StartSession(c.args);
    EXPECT_TRUE(WaitForGuest("session-source-" + std::to_string(++n))) << Log();
    EXPECT_EQ(firstLines(Stderr(), c.lines.size()), c.lines) << Log();

    const auto processes = SessionProcesses();
    session_.Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(), 128 + SIGTERM) << Log();
    ExpectAllGone(processes);
    weston_.reset();
  }
}

// A kiosk program killed outright ends the session at once, non-zero, and
// takes cage and the session bus with it.
TEST_F(SessionE2eTest, KioskProgramKilled) {
  StartDaemon({"Arg"});
  StartSession({"Arg"});
  ASSERT_TRUE(WaitForGuest("session-killed")) << Log();
  const auto processes = SessionProcesses();
  std::vector<std::string> names;
  for (const auto &p : processes) names.push_back(p.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "cage"), names.end()) << Log();
  EXPECT_NE(std::find(names.begin(), names.end(), "dbus-daemon"), names.end()) << Log();
  const pid_t kiosk = KioskProgram();
  ASSERT_GT(kiosk, 0) << Log();

  kill(kiosk, SIGKILL);
  EXPECT_EQ(ExitStatus(), 128 + SIGKILL) << Log();
  EXPECT_NE(Stderr().find("quorvel-display-session: quorvel-display was killed by signal 9 "
                          "(Killed)\n"),
            std::string::npos)
      << Log();
  ExpectAllGone(processes);
}

// The guest shuts down: the session ends with status 0, and nothing of it is
// left.
TEST_F(SessionE2eTest, GuestShutsDown) {
  StartDaemon({"Arg"});
  StartSession({"Arg"});
  ASSERT_TRUE(WaitForGuest("session-shutdown")) << Log();
  const auto processes = SessionProcesses();
  qemu_->Quit();
  EXPECT_EQ(ExitStatus(), 0) << Log();
  ExpectAllGone(processes);
}

// In an X session without a session bus: a name that matches no machine
// shows the failure page, whose line the session's standard error gets;
// Close (Escape) ends the session with status 1, its bus gone with it.
TEST_F(SessionE2eTest, NoMachineOfThatNameInAnXSession) {
  StartDaemon({"Work"});
  testing::XServer x;
  ProcessOptions o = WaylandLogin();
  o.env["XDG_SESSION_TYPE"] = "x11";
  o.env["DISPLAY"] = x.Display();
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.private_x11 = false;
  session_ = Process(user_.Run({session_program_, "Nope"}), o);

  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return Stderr().find("no VM named \"Nope\"\n") != std::string::npos || !session_.Running();
      },
      60s))
      << Log();
  // The page fills the screen.
  std::optional<Image> shot;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        shot = testing::XScreenshot(x.Display(), "session-no-machine");
        return shot && testing::IsLight(shot->At(shot->width / 2, 8)) &&
               testing::IsLight(shot->At(8, shot->height - 8));
      },
      30s));
  const auto processes = SessionProcesses();
  std::vector<std::string> names;
  for (const auto &p : processes) names.push_back(p.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "dbus-daemon"), names.end()) << Log();

  ProcessOptions on_display;
  on_display.env["DISPLAY"] = x.Display();
  testing::RunCommand({"xdotool", "key", "--clearmodifiers", "Escape"}, on_display, 10s);
  EXPECT_EQ(ExitStatus(), 1) << Log();
  EXPECT_EQ(Stderr(),
            "quorvel-display-session: machine \"Nope\" from the command line\n"
            "no VM named \"Nope\"\n");
  ExpectAllGone(processes);
}

}  // namespace
}  // namespace qd
