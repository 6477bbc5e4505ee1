// The built program in plain mode, on a real X server against real QEMU.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace qd::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char kMemtest[] = "/boot/memtest86+x64.bin";

class PlainModeTest : public ::testing::Test {
 protected:
  ProcessOptions viewerOptions(const std::string &stderr_path = "") {
    ProcessOptions options;
    options.env = {{"DISPLAY", x_.Display()},
                   {"HOME", home_.Path()},
                   {"XDG_RUNTIME_DIR", home_.Path()},
                   {"GSETTINGS_BACKEND", "memory"},
                   {"NO_AT_BRIDGE", "1"},
                   // A bus of our own, so that GLib does not autolaunch one that outlives the test.
                   {"DBUS_SESSION_BUS_ADDRESS", session_bus_.Address()}};
#ifdef QD_LSAN_SUPPRESSIONS
    WriteSanitizerReportsTo(options, home_.Path(), QD_LSAN_SUPPRESSIONS);
#endif
    options.stderr_path = stderr_path;
    return options;
  }

  void TearDown() override {
    EXPECT_EQ(SanitizerErrors(home_.Path()), "");
  }

  std::string xdotool(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, viewerOptions(), 10s).out;
  }

  XServer x_;
  TempDir home_;
  DbusDaemon session_bus_{DbusDaemon::Role::kSession};
};

// Mean red and blue of the middle of a window, from 0 to 1.
std::pair<double, double> middleColour(const std::string &display, const std::string &window,
                                       const std::string &png) {
  ProcessOptions options;
  options.env["DISPLAY"] = display;
  RunCommand({"import", "-window", window, png}, options, 10s);
  auto r = RunCommand({"convert", png, "-gravity", "center", "-crop", "50%x50%+0+0", "-format",
                       "%[fx:mean.r] %[fx:mean.b]", "info:"},
                      {}, 10s);
  std::istringstream in(r.out);
  double red = -1, blue = -1;
  in >> red >> blue;
  return {red, blue};
}

TEST_F(PlainModeTest, ShowsTheGuestAndExitsCleanlyOnCtrlAltQ) {
  if (access(kMemtest, R_OK) != 0) GTEST_SKIP() << kMemtest << " is not installed";
  Qemu qemu(QemuOptions{.displays = 1, .kernel = kMemtest});
  Process viewer({QD_PROGRAM, "-title", "e2e guest", qemu.Uri()}, viewerOptions(home_.Sub("err")));

  std::string window;
  ASSERT_TRUE(WaitUntil(
      [&] {
        window = xdotool({"search", "--name", "^e2e guest$"});
        return !window.empty();
      },
      20s))
      << ReadFile(home_.Sub("err"));
  window = window.substr(0, window.find('\n'));

  // memtest86+ paints a blue screen: the guest is on screen once the middle of
  // the window is mostly blue.
  std::pair<double, double> colour;
  EXPECT_TRUE(WaitUntil(
      [&] {
        colour = middleColour(x_.Display(), window, home_.Sub("shot.png"));
        return colour.second > 0.5 && colour.first < 0.1;
      },
      30s))
      << "red " << colour.first << ", blue " << colour.second;

  xdotool({"windowactivate", "--sync", window});
  xdotool({"key", "--clearmodifiers", "ctrl+alt+q"});
  auto status = viewer.Wait(15s);
  ASSERT_TRUE(status.has_value()) << "the viewer did not exit on Ctrl+Alt+Q";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(ReadFile(home_.Sub("err")), "");
}

// A socket file whose owner is gone: it exists but refuses connections.
std::string deadSocket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  close(fd);
  return path;
}

// A SPICE server that accepts every connection and closes it at once.
class HangUpServer {
 public:
  explicit HangUpServer(const std::string &path) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot listen on " + path);
    }
    thread_ = std::thread([this] {
      pollfd fds[] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      while (poll(fds, 2, -1) >= 0 && fds[1].revents == 0) {
        const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) close(connection);
      }
    });
  }
  ~HangUpServer() {
    close(stop_[1]);
    thread_.join();
    close(stop_[0]);
    close(listener_);
    unlink(path_.c_str());
  }
  HangUpServer(const HangUpServer &) = delete;
  HangUpServer &operator=(const HangUpServer &) = delete;

 private:
  std::string path_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Standard error holds one line when a run fails, whatever the libraries
// had to say on the way.
TEST_F(PlainModeTest, FailedRunsEndWithOneErrorLine) {
  HangUpServer hang_up(home_.Sub("hang-up.sock"));
  // Longer than a socket address holds.
  const std::string long_missing = home_.Sub(std::string(120, 'm') + ".sock");
  struct Case {
    std::string what;
    std::string uri;
    std::string want;  // the whole standard error, or empty: any one line
    bool without_display = false;
  };
  const Case cases[] = {
      {"socket nobody listens on", "spice+unix://" + deadSocket(home_.Sub("dead.sock")), ""},
      {"socket file missing", "spice+unix://" + home_.Sub("missing.sock"), ""},
      {"socket file missing at a long path", "spice+unix://" + long_missing,
       "open " + long_missing + ": No such file or directory\n"},
      {"URI without a port", "spice://127.0.0.1", ""},
      {"server that hangs up at once", "spice+unix://" + home_.Sub("hang-up.sock"),
       "SPICE main channel: link error\n"},
      {"no display", "spice+unix://" + home_.Sub("missing.sock"), "cannot open display: \n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ProcessOptions options = viewerOptions();
    if (c.without_display) options.env["DISPLAY"] = std::nullopt;
    auto r = RunCommand({QD_PROGRAM, c.uri}, options, 60s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.ExitCode(), 1);
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    if (!c.want.empty()) {
      EXPECT_EQ(r.err, c.want);
    }
    EXPECT_EQ(r.out, "");
  }
}

// What the libraries have to say is there for the asking, before the line.
TEST_F(PlainModeTest, LibraryLogOnRequest) {
  HangUpServer hang_up(home_.Sub("hang-up.sock"));
  for (const char *domains : {"GSpice", "all"}) {
    SCOPED_TRACE(domains);
    ProcessOptions options = viewerOptions();
    options.env["G_MESSAGES_DEBUG"] = domains;
    auto r = RunCommand({QD_PROGRAM, "spice+unix://" + home_.Sub("hang-up.sock")}, options, 60s);
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_NE(r.err.find("GSpice-WARNING **"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("incomplete link header"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nSPICE main channel: link error\n")) << r.err;
  }
}

}  // namespace
}  // namespace qd::testing
