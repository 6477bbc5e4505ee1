// The kiosk session on a seat of X11 monitors: the built program under a
// window manager (openbox) on Xorg's dummy driver with two 1280x720 monitors
// side by side, or on Xvfb with one, against the quorvel-system stand-in. The
// guest is the SPICE test server, whose heads the test turns on and off and
// whose agent records what the program asks of it, or QEMU with two QXL heads
// of which the guest uses the first only. Screenshots of the root window,
// read per monitor, and the windows' geometry show where each display is.
// With QD_SCREENSHOT_DIR set, the screens are kept there as PNGs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>

#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"
#include "tests/support/spice_server.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Image;
using testing::SpiceHead;
using testing::SpiceMonitor;
using testing::SpiceMonitorConfig;
using testing::SpiceTestServer;

constexpr const char kMemtest[] = "/boot/memtest86+x64.bin";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// How long the test looks for a window that must not come, once all that
// could bring it is there: a display's widget is made as its channel comes,
// and a window for it would follow within the main loop's next turns.
constexpr auto kSettle = 3s;
constexpr char kLate[] = "connecting to quorvel-system: context deadline exceeded";

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect &, const Rect &) = default;
};

std::ostream &operator<<(std::ostream &out, const Rect &r) {
  return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

const Rect kFirst{0, 0, kWidth, kHeight};
const Rect kSecond{kWidth, 0, kWidth, kHeight};

// Whether every pixel of `area` is `colour`: a display that fills its monitor
// edge to edge, with no header bar or other window over any of it.
bool fills(const std::optional<Image> &image, const Rect &area, uint32_t colour) {
  return image && image->width >= area.x + area.width && image->height >= area.y + area.height &&
         image->Share(area.x, area.y, area.width, area.height, colour) == 1.0;
}

// Whether any pixel of `area` is `colour`.
bool shows(const std::optional<Image> &image, const Rect &area, uint32_t colour) {
  return image && image->Share(area.x, area.y, std::min(area.width, image->width - area.x),
                               std::min(area.height, image->height - area.y), colour) > 0;
}

// Whether any pixel of `area` is memtest86+'s blue.
bool showsMemtest(const std::optional<Image> &image, const Rect &area) {
  return image && image->ShareWhere(area.x, area.y, std::min(area.width, image->width - area.x),
                                    std::min(area.height, image->height - area.y),
                                    testing::IsMemtestBlue) > 0;
}

bool fillsWithMemtest(const std::optional<Image> &image, const Rect &area) {
  return image && testing::FilledWithMemtest(*image, area.x, area.y, area.width, area.height);
}

// A scenario in which the machine is found, its socket live already.
json listing(const testing::TestVm &vm) {
  return {{"ListVMs", {{{"reply", json::array({testing::ListEntry(vm)}).dump()}}}},
          {"GetVM", {{{"reply", testing::GetReply(vm).dump()}}}}};
}

class KioskMonitorsX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RemoveSocketDirs();
    testing::MakeParentDirs(Socket());
  }
  void TearDown() override {
    program_.Stop();
    EXPECT_EQ(testing::SanitizerErrors(home_.Path()), "");
  }

  std::string Socket() const { return testing::UserSocketPath(vm_); }
  testing::SpiceServerOptions Guest(std::vector<SpiceHead> heads, bool agent) const {
    return {.heads = std::move(heads), .agent = agent, .socket_path = Socket()};
  }

  // quorvel-display --kiosk Work on `display`.
  void Launch(const std::string &display) {
    display_ = display;
    testing::ProcessOptions o;
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_.Address();
    o.env["DISPLAY"] = display;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    o.env["HOME"] = home_.Path();
    o.env["XDG_RUNTIME_DIR"] = home_.Path();
    o.env["GSETTINGS_BACKEND"] = "memory";
    o.env["NO_AT_BRIDGE"] = "1";
#ifdef QD_LSAN_SUPPRESSIONS
    testing::WriteSanitizerReportsTo(o, home_.Path(), QD_LSAN_SUPPRESSIONS);
#endif
    o.stderr_path = home_.Sub("stderr");
    program_ = testing::Process({QD_PROGRAM, "--kiosk", vm_.name}, o);
    retries_ = 0;
  }
  std::string Stderr() const {
    return testing::ReadFile(home_.Sub("stderr"));
  }
  // The connect's deadline runs from the program's first moment, before GTK
  // is up; on a busy machine it may pass before the daemon has answered, and
  // the page then shows that failure. Try Again (Enter) connects anew in a
  // program that is up.
  void TryAgainIfLate() {
    const std::string err = Stderr();
    size_t lines = 0;
    for (size_t at = err.find(kLate); at != std::string::npos; at = err.find(kLate, at + 1)) {
      ++lines;
    }
    if (lines > retries_) {
      retries_ = lines;
      // The window manager may have passed over the focus of a window mapped
      // while the machine was this busy; a person would click it first.
      X({"xdotool", "windowactivate", "--sync", Window(vm_.name)});
      X({"xdotool", "key", "--clearmodifiers", "Return"});
    }
  }
  // Standard error as it should be: empty, but for the late connects.
  std::string ExpectedStderr() const {
    std::string err;
    for (size_t i = 0; i < retries_; ++i) err += std::string(kLate) + "\n";
    return err;
  }

  std::string X(const std::vector<std::string> &argv) const {
    testing::ProcessOptions o;
    o.env["DISPLAY"] = display_;
    return testing::RunCommand(argv, o, 30s).out;
  }
  // The program's windows that are on screen, by id.
  std::vector<std::string> VisibleWindows() const {
    std::istringstream lines(
        X({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(program_.Pid())}));
    std::vector<std::string> windows;
    for (std::string id; lines >> id;) windows.push_back(id);
    return windows;
  }
  // The window titled exactly `title`, shown or not, or empty text.
  std::string Window(const std::string &title) const {
    // xdotool takes a regular expression.
    std::string pattern = "^";
    for (const char c : title) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    std::istringstream lines(X({"xdotool", "search", "--name", pattern + "$"}));
    std::string window;
    lines >> window;
    return window;
  }
  // Where the window is on the screen; nothing when it is not on screen.
  std::optional<Rect> Geometry(const std::string &window) const {
    const std::string info = X({"xwininfo", "-id", window});
    if (info.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
    const auto field = [&](const std::string &label) {
      const size_t at = info.find(label + ":");
      return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + label.size() + 1);
    };
    return Rect{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                field("Height")};
  }
  // Where the window titled `title` is, for a failing test's message.
  std::string Where(const std::string &title) const {
    const std::string window = Window(title);
    if (window.empty()) return "no window titled \"" + title + "\"";
    const std::optional<Rect> area = Geometry(window);
    if (!area) return "\"" + title + "\" is not on screen";
    std::ostringstream out;
    out << "\"" + title + "\" at " << *area;
    return out.str();
  }
  bool Fullscreen(const std::string &window) const {
    return X({"xprop", "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") !=
           std::string::npos;
  }
  // Whether the window titled `title` is on screen, full screen, at `area`.
  bool FullscreenAt(const std::string &title, const Rect &area) const {
    const std::string window = Window(title);
    return !window.empty() && Geometry(window) == area && Fullscreen(window);
  }
  std::optional<Image> Screen(const std::string &name = "") const {
    return testing::XScreenshot(display_, name);
  }
  // Waits until the screen passes `check`; keeps the last screen as `name`.
  bool WaitScreen(const std::string &name,
                  const std::function<bool(const std::optional<Image> &)> &check) {
    const bool passed = testing::WaitUntil(
        [&] {
          TryAgainIfLate();
          return check(Screen(name)) || !program_.Running();
        },
        60s);
    return passed && program_.Running();
  }

  testing::TestVm vm_;
  testing::TempDir home_;
  testing::DbusDaemon bus_{testing::DbusDaemon::Role::kSystem};
  testing::SystemDaemon daemon_{bus_.Address(), listing(vm_)};
  // The servers outlive the program, which goes first.
  std::optional<testing::XServer> xvfb_;
  std::optional<testing::XorgServer> xorg_;
  std::optional<SpiceTestServer> spice_;
  std::optional<testing::Qemu> qemu_;
  std::string display_;
  testing::Process program_;
  // How often the program was told to try again after a late connect.
  size_t retries_ = 0;
};

// The agent's monitors as the program should ask for them: one per host
// monitor, each at its size and place.
bool asksFor(const SpiceMonitorConfig &config, const std::vector<Rect> &monitors) {
  if (config.monitors.size() != monitors.size()) return false;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const SpiceMonitor &m = config.monitors[i];
    if (Rect{m.x, m.y, m.width, m.height} != monitors[i]) return false;
  }
  return true;
}

std::string describe(const std::vector<SpiceMonitorConfig> &configs) {
  std::ostringstream out;
  for (const auto &config : configs) {
    out << "[";
    for (const auto &m : config.monitors) out << " " << m;
    out << " ]";
  }
  return out.str();
}

// A guest with one display on two monitors: it fills the first, edge to edge,
// and nothing of it reaches the second.
TEST_F(KioskMonitorsX11Test, OneDisplayFillsTheFirstMonitorAlone) {
  xorg_.emplace(2);
  spice_.emplace(Guest({{.width = kWidth, .height = kHeight}}, false));
  Launch(xorg_->Display());
  const uint32_t blue = SpiceTestServer::HeadColour(0);

  ASSERT_TRUE(WaitScreen("x11-two-monitors-one-display", [&](const auto &screen) {
    return fills(screen, kFirst, blue);
  })) << Stderr();
  EXPECT_TRUE(testing::WaitUntil([&] { return FullscreenAt(vm_.name, kFirst); }, 30s))
      << Where(vm_.name);
  const auto screen = Screen();
  EXPECT_FALSE(shows(screen, kSecond, blue));
  EXPECT_EQ(VisibleWindows(), std::vector<std::string>{Window(vm_.name)});
  EXPECT_EQ(Stderr(), ExpectedStderr());
}

// Head 1, off at first, gets a window full screen on the second monitor once
// the guest turns it on; it goes when the guest turns the head off, and when
// the second monitor goes, and comes back with them. The guest's agent is
// asked for one display per monitor at the monitor's size all along.
TEST_F(KioskMonitorsX11Test, TheSecondHeadFollowsTheGuestAndTheMonitors) {
  auto &x = xorg_.emplace(2);
  // Heads of another size than the monitors': the agent's requests give them
  // the monitors' size.
  auto &guest = spice_.emplace(Guest({{}, {.enabled = false}}, true));
  Launch(x.Display());
  const uint32_t blue = SpiceTestServer::HeadColour(0);
  const uint32_t red = SpiceTestServer::HeadColour(1);
  const std::string second = vm_.name + " (Display 2)";
  // Waits until the agent's latest configuration, received after the first
  // `since`, asks for `monitors`.
  const auto asked = [&](size_t since, const std::vector<Rect> &monitors) {
    return testing::WaitUntil(
        [&] {
          const auto configs = guest.MonitorConfigs();
          return configs.size() > since && asksFor(configs.back(), monitors);
        },
        60s);
  };

  {
    SCOPED_TRACE("head 1 off");
    ASSERT_TRUE(WaitScreen("x11-second-head-off", [&](const auto &screen) {
      return fills(screen, kFirst, blue);
    })) << Stderr();
    EXPECT_TRUE(asked(0, {kFirst, kSecond})) << describe(guest.MonitorConfigs()) << Stderr();
    EXPECT_TRUE(guest.ChannelConnected("display", 1));
    EXPECT_FALSE(testing::WaitUntil([&] { return !Window(second).empty(); }, kSettle));
    EXPECT_FALSE(shows(Screen(), kSecond, red));
  }
  {
    SCOPED_TRACE("head 1 turned on");
    guest.Enable(1);
    ASSERT_TRUE(WaitScreen("x11-second-head-on", [&](const auto &screen) {
      return fills(screen, kFirst, blue) && fills(screen, kSecond, red);
    })) << Stderr();
    EXPECT_TRUE(testing::WaitUntil([&] { return FullscreenAt(second, kSecond); }, 30s))
        << Where(second);
    EXPECT_TRUE(FullscreenAt(vm_.name, kFirst)) << Where(vm_.name);
    EXPECT_EQ(guest.Head(1), (testing::SpiceSize{kWidth, kHeight}));
    EXPECT_TRUE(asksFor(guest.MonitorConfigs().back(), {kFirst, kSecond}))
        << describe(guest.MonitorConfigs());
  }
  {
    SCOPED_TRACE("head 1 turned off");
    guest.Disable(1);
    EXPECT_TRUE(testing::WaitUntil([&] { return Window(second).empty(); }, 30s));
    ASSERT_TRUE(WaitScreen("x11-second-head-off-again", [&](const auto &screen) {
      return fills(screen, kFirst, blue) && !shows(screen, kSecond, red);
    }));
    guest.Enable(1);
    EXPECT_TRUE(testing::WaitUntil([&] { return FullscreenAt(second, kSecond); }, 30s));
  }
  {
    SCOPED_TRACE("second monitor unplugged");
    const size_t before = guest.MonitorConfigs().size();
    x.SetSecondMonitor(false);
    EXPECT_TRUE(asked(before, {kFirst})) << describe(guest.MonitorConfigs());
    EXPECT_TRUE(testing::WaitUntil([&] { return Window(second).empty(); }, 30s));
    ASSERT_TRUE(WaitScreen("x11-second-monitor-unplugged", [&](const auto &screen) {
      return screen && screen->width == kWidth && fills(screen, kFirst, blue);
    }));
    EXPECT_TRUE(FullscreenAt(vm_.name, kFirst)) << Where(vm_.name);
  }
  {
    SCOPED_TRACE("second monitor back");
    const size_t before = guest.MonitorConfigs().size();
    x.SetSecondMonitor(true);
    EXPECT_TRUE(asked(before, {kFirst, kSecond})) << describe(guest.MonitorConfigs());
    ASSERT_TRUE(WaitScreen("x11-second-monitor-back", [&](const auto &screen) {
      return fills(screen, kFirst, blue) && fills(screen, kSecond, red);
    }));
    EXPECT_TRUE(testing::WaitUntil([&] { return FullscreenAt(second, kSecond); }, 30s))
        << Where(second);
    EXPECT_TRUE(FullscreenAt(vm_.name, kFirst)) << Where(vm_.name);
  }
  EXPECT_EQ(Stderr(), ExpectedStderr());
}

// One monitor, and a guest with two heads on: display 0 keeps the monitor,
// and head 1, which has no monitor, shows nowhere.
TEST_F(KioskMonitorsX11Test, OnOneMonitorASecondHeadShowsNowhere) {
  xvfb_.emplace(kWidth, kHeight);
  auto &guest = spice_.emplace(
      Guest({{.width = kWidth, .height = kHeight}, {.width = kWidth, .height = kHeight}}, false));
  Launch(xvfb_->Display());
  const uint32_t blue = SpiceTestServer::HeadColour(0);

  ASSERT_TRUE(WaitScreen("x11-one-monitor-two-heads", [&](const auto &screen) {
    return fills(screen, kFirst, blue);
  })) << Stderr();
  ASSERT_TRUE(testing::WaitUntil([&] { return guest.ChannelConnected("display", 1); }, 30s));
  EXPECT_FALSE(testing::WaitUntil(
      [&] { return !Window(vm_.name + " (Display 2)").empty() || !fills(Screen(), kFirst, blue); },
      kSettle));
  EXPECT_TRUE(FullscreenAt(vm_.name, kFirst));
  EXPECT_EQ(VisibleWindows(), std::vector<std::string>{Window(vm_.name)});
  EXPECT_EQ(Stderr(), ExpectedStderr());
}

// QEMU with two QXL heads, of which memtest86+ uses the first and the guest
// never turns on the second: on one monitor or on two, there is no window for
// the second, and the first fills the first monitor alone.
TEST_F(KioskMonitorsX11Test, QemusUnusedHeadGetsNoWindow) {
  if (access(kMemtest, R_OK) != 0) GTEST_SKIP() << kMemtest << " is not installed";
  for (const int monitors : {1, 2}) {
    SCOPED_TRACE(std::to_string(monitors) + " monitor(s)");
    // Xvfb's one screen is a monitor as well.
    const std::string display =
        monitors == 1 ? xvfb_.emplace(kWidth, kHeight).Display() : xorg_.emplace(2).Display();
    qemu_.emplace(Socket(), testing::QemuOptions{.displays = 2, .kernel = kMemtest});
    Launch(display);
    const std::string name = "x11-qemu-two-heads-" + std::to_string(monitors) + "-monitors";

    ASSERT_TRUE(WaitScreen(name, [&](const auto &screen) {
      return fillsWithMemtest(screen, kFirst);
    })) << Stderr();
    EXPECT_FALSE(testing::WaitUntil(
        [&] { return !Window(vm_.name + " (Display 2)").empty() || VisibleWindows().size() != 1; },
        kSettle));
    EXPECT_TRUE(FullscreenAt(vm_.name, kFirst)) << Where(vm_.name);
    EXPECT_EQ(VisibleWindows(), std::vector<std::string>{Window(vm_.name)});
    const auto screen = Screen();
    EXPECT_TRUE(fillsWithMemtest(screen, kFirst));
    if (monitors == 2) {
      EXPECT_FALSE(showsMemtest(screen, kSecond));
    }
    EXPECT_EQ(Stderr(), ExpectedStderr());
    program_.Stop();
    qemu_.reset();
    xvfb_.reset();
    xorg_.reset();
  }
}

}  // namespace
}  // namespace qd
