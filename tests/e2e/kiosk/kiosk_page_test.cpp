// The kiosk session page as a person sees it and as a screen reader reads it:
// the built program on Xvfb with openbox, the quorvel-system stand-in holding
// each call while the test looks, real QEMU, and the page read through AT-SPI.
//
// With QD_SCREENSHOT_DIR set, each page state is also saved there as a PNG.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/atspi.h"
#include "tests/support/process.h"
#include "tests/support/servers.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Accessible;
using testing::DbusDaemon;
using testing::GetReply;
using testing::ListEntry;
using testing::Process;
using testing::ProcessOptions;
using testing::SystemDaemon;
using testing::TempDir;
using testing::TestVm;

const std::string kProgram = QD_PROGRAM;
const std::string kLookingGlass = QD_LOOKING_GLASS_STANDIN;
constexpr const char kMemtest[] = "/boot/memtest86+x64.bin";

// A StartVM rule that starts QEMU on `socket` showing memtest86+, whose blue
// screen tells the guest from the page, once `gate` exists.
json startsQemu(const std::string &socket, const std::string &gate) {
  std::vector<std::string> run = {"sh", "-c",
                                  "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec \"$@\"", gate};
  for (const std::string &arg : testing::QemuCommand(socket, {.kernel = kMemtest})) {
    run.push_back(arg);
  }
  return {{"run", run}, {"reply", "started"}};
}

// The page's texts, as the session words them.
constexpr const char kConnecting[] = "Connecting to the system service…";
constexpr const char kFinding[] = "Finding the machine…";
constexpr const char kStarting[] = "Starting the machine…";
constexpr const char kHeading[] = "The machine could not be shown";
constexpr const char kWaiting[] = "Waiting for the machine's display… ";

// The seconds that a status line of the wait for the socket shows, or -1 for
// any other status.
int waitedSeconds(const std::string &status) {
  if (status.rfind(kWaiting, 0) != 0) return -1;
  const std::string rest = status.substr(std::string(kWaiting).size());
  if (rest.size() < 3 || rest.substr(rest.size() - 2) != " s") return -1;
  try {
    return std::stoi(rest.substr(0, rest.size() - 2));
  } catch (const std::exception &) {
    return -1;
  }
}

class KioskPageTest : public ::testing::Test {
 protected:
  KioskPageTest(int width = 1600, int height = 1000) : x_(width, height) {}

  void SetUp() override { testing::RemoveSocketDirs(); }
  void TearDown() override {
    if (program_.Pid() > 0 && program_.Running()) program_.Stop();
    EXPECT_EQ(testing::SanitizerErrors(home_.Path()), "");
  }

  SystemDaemon &Start(const json &scenario) {
    daemon_.emplace(system_bus_.Address(), scenario);
    return *daemon_;
  }
  // The daemon lists the machine in its first pass and answers GetVM for it.
  json Listing() {
    return {{"ListVMs", {{{"args", {""}}, {"reply", json::array({ListEntry(vm_)}).dump()}}}},
            {"GetVM", {{{"args", {vm_.id, ""}}, {"reply", GetReply(vm_).dump()}}}}};
  }
  ProcessOptions Options() {
    ProcessOptions o;
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus_.Address();
    o.env["DISPLAY"] = x_.Display();
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["HOME"] = home_.Path();
    o.env["XDG_RUNTIME_DIR"] = home_.Path();
    o.env["GSETTINGS_BACKEND"] = "memory";
    o.stderr_path = home_.Sub("stderr");
    a11y_.Expose(o);
#ifdef QD_LSAN_SUPPRESSIONS
    WriteSanitizerReportsTo(o, home_.Path(), QD_LSAN_SUPPRESSIONS);
#endif
    return o;
  }
  void Launch(const std::string &arg, ProcessOptions o) {
    program_ = Process({kProgram, "--kiosk", arg}, o);
  }
  void Launch(const std::string &arg) {
    Launch(arg, Options());
  }

  std::string Stderr() {
    return testing::ReadFile(home_.Sub("stderr"));
  }

  // The page as the accessibility layer gives it.
  std::optional<Accessible> Page() {
    return testing::ReadApplication(a11y_, program_.Pid());
  }
  // Waits until the page satisfies `ready`; `last` keeps what was read.
  bool WaitPage(const std::function<bool(const Accessible &)> &ready,
                std::chrono::milliseconds timeout = 30s) {
    return testing::WaitUntil(
               [&] {
                 auto page = Page();
                 if (page) last_ = *page;
                 return (page && ready(*page)) || !program_.Running();
               },
               timeout) &&
           program_.Running();
  }
  static std::string Status(const Accessible &page) {
    auto names = page.Names("statusbar");
    return names.empty() ? "" : names.front();
  }
  bool WaitStatus(const std::string &text) {
    return WaitPage([&](const Accessible &page) { return Status(page) == text; });
  }
  bool WaitFailure(const std::string &text) {
    return WaitPage([&](const Accessible &page) {
      return page.Find("heading", kHeading) != nullptr && page.Find("label", text) != nullptr;
    });
  }
  std::string Dump() {
    std::ostringstream out;
    for (const Accessible *node : last_.All()) {
      if (!node->showing && std::getenv("QD_DUMP_ALL") == nullptr) continue;
      out << "[" << node->role << "] " << node->name;
      for (const auto &interface : node->interfaces) out << " " << interface;
      if (node->value) out << " value " << *node->value;
      out << (node->visible ? " visible" : "") << (node->showing ? " showing" : "");
      out << "\n";
    }
    return out.str() + "stderr: " + Stderr();
  }

  std::string X(const std::vector<std::string> &args) {
    std::vector<std::string> argv = args;
    ProcessOptions o;
    o.env["DISPLAY"] = x_.Display();
    return testing::RunCommand(argv, o, 10s).out;
  }
  // The top-level window titled exactly `title`, or empty text.
  std::string Window(const std::string &title) {
    std::istringstream lines(
        X({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
    std::string window;
    std::getline(lines, window);
    return window;
  }
  // Whether the window is on screen: mapped, with its ancestors.
  bool Viewable(const std::string &window) {
    return X({"xwininfo", "-id", window}).find("Map State: IsViewable") != std::string::npos;
  }
  // The mean red and blue of the middle of a window, from 0 to 1.
  std::pair<double, double> MiddleColour(const std::string &window) {
    const std::string png = home_.Sub("window.png");
    X({"import", "-window", window, png});
    auto r = testing::RunCommand({"convert", png, "-gravity", "center", "-crop", "50%x50%+0+0",
                                  "-format", "%[fx:mean.r] %[fx:mean.b]", "info:"},
                                 {}, 10s);
    std::istringstream in(r.out);
    double red = -1, blue = -1;
    in >> red >> blue;
    return {red, blue};
  }
  bool ShowsGuest(const std::string &window) {
    const auto [red, blue] = MiddleColour(window);
    return blue > 0.5 && red < 0.1;
  }
  bool Fullscreen(const std::string &window) {
    return X({"xprop", "-id", window, "_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") !=
           std::string::npos;
  }
  void Key(const std::string &keys) {
    X({"xdotool", "key", "--clearmodifiers", keys});
  }
  // Saves the screen for a person to look at, when asked to.
  void Snapshot(const std::string &name) {
    const char *dir = std::getenv("QD_SCREENSHOT_DIR");
    if (dir == nullptr) return;
    X({"import", "-window", "root", std::string(dir) + "/" + name + ".png"});
  }
  int ExitStatus(std::chrono::milliseconds timeout = 15s) {
    auto status = program_.Wait(timeout);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  const std::string user_ = testing::SessionUserName();
  TestVm vm_;
  TempDir home_;
  testing::XServer x_;
  DbusDaemon system_bus_{DbusDaemon::Role::kSystem};
  DbusDaemon session_bus_{DbusDaemon::Role::kSession};
  testing::AccessibilityBus a11y_{session_bus_.Address(), x_.Display()};
  std::optional<SystemDaemon> daemon_;
  Process program_;
  Accessible last_;
};

// The page is on screen before the daemon answers anything, and follows each
// stage while the daemon holds it; the wait shows its seconds and a bar.
TEST_F(KioskPageTest, FollowsTheFlowFromTheFirstMoment) {
  json scenario = Listing();
  scenario["StartVM"] = {{{"args", {vm_.id, user_}}, {"reply", "started"}}};
  scenario["Ping"] = {{{"reply", "pong"}}};
  for (auto &[method, rules] : scenario.items()) {
    for (auto &rule : rules) rule["hold"] = true;
  }
  auto &daemon = Start(scenario);
  Launch(vm_.id);

  // The connect's deadline runs from the first moment, before GTK is up. A
  // sanitizer build on a busy machine may need longer than that to reach the
  // bus, or to put its page where the test can read it while the daemon holds
  // the Ping; the page then shows that failure, and Try Again connects anew
  // in a program that is up.
  const std::string late = "connecting to quorvel-system: context deadline exceeded";
  const auto pings = [&] { return std::ranges::count(daemon.Methods(), std::string("Ping")); };
  std::string expected_err;
  const auto listing = [&] {
    return std::ranges::count(daemon.Held(), std::string("ListVMs")) > 0;
  };
  for (int attempt = 1;; ++attempt) {
    ASSERT_TRUE(WaitPage([&](const Accessible &page) {
      return (Status(page) == kConnecting && !daemon.Held().empty()) || Stderr() != expected_err;
    })) << Dump()
        << Stderr();
    if (Stderr() == expected_err) {
      // Until the machine is known, the page and the window bear the argument.
      EXPECT_TRUE(last_.Find("heading", vm_.id)) << Dump();
      // Without a time to show, the bar pulses, and says so.
      EXPECT_TRUE(last_.Find("progress bar", "Working")) << Dump();
      Snapshot("1-connecting");
      // Within the deadline, or the connect fails after all.
      ASSERT_TRUE(daemon.Release("Ping"));
      ASSERT_TRUE(testing::WaitUntil([&] { return listing() || Stderr() != expected_err; }, 30s))
          << Stderr();
      if (Stderr() == expected_err) break;
    }
    expected_err += late + "\n";
    ASSERT_EQ(Stderr(), expected_err);
    ASSERT_LT(attempt, 4);
    ASSERT_TRUE(WaitFailure(late)) << Dump();
    for (size_t held = daemon.Held().size(); held > 0; --held) daemon.Release("Ping");
    // The window manager may have passed over the focus of a window mapped
    // while the machine was this busy; a person would click it first.
    X({"xdotool", "windowactivate", "--sync", Window(vm_.id)});
    const auto before = pings();
    Key("Return");
    ASSERT_TRUE(
        testing::WaitUntil([&] { return pings() > before || Stderr() != expected_err; }, 30s))
        << Dump() << Stderr();
  }
  const std::string window = Window(vm_.id);
  ASSERT_FALSE(window.empty());
  EXPECT_TRUE(testing::WaitUntil([&] { return Fullscreen(window); }, 10s));
  ASSERT_TRUE(WaitStatus(kFinding)) << Dump();
  ASSERT_TRUE(daemon.Release("ListVMs"));
  ASSERT_TRUE(daemon.WaitHeld("GetVM"));
  EXPECT_TRUE(WaitStatus(kFinding)) << Dump();
  ASSERT_TRUE(daemon.Release("GetVM"));

  // The machine's name replaces the argument.
  ASSERT_TRUE(daemon.WaitHeld("StartVM"));
  ASSERT_TRUE(WaitStatus(kStarting)) << Dump();
  EXPECT_TRUE(last_.Find("heading", "Work")) << Dump();
  EXPECT_EQ(Window("Work"), window);
  Snapshot("2-starting");
  ASSERT_TRUE(daemon.Release("StartVM"));

  // The seconds count up and the bar fills towards the minute with them. A
  // reading may come a few seconds apart on a busy machine: each shows more
  // seconds than the last, and a bar that has not run ahead of them.
  int seconds = 0;
  double bar = 0;
  for (int reading = 0; reading < 2; ++reading) {
    SCOPED_TRACE(reading);
    ASSERT_TRUE(WaitPage([&](const Accessible &page) {
      return waitedSeconds(Status(page)) > seconds;
    })) << Dump();
    seconds = waitedSeconds(Status(last_));
    const auto value = [&] {
      for (const Accessible *node : last_.All()) {
        if (node->visible && node->role == "progress bar" && node->value) return *node->value;
      }
      return -1.0;
    }();
    EXPECT_GT(value, bar) << Dump();
    // The status and the bar follow one report, though a reading of the
    // page may see the next report's bar.
    EXPECT_LT(value, (seconds + 2) / 60.0) << Dump();
    bar = value;
  }
  Snapshot("3-waiting");
  const std::vector<std::string> methods = {"Ping", "ListVMs", "GetVM", "StartVM"};
  const std::vector<std::string> called = daemon.Methods();
  EXPECT_EQ(std::vector<std::string>(called.end() - std::min(called.size(), methods.size()),
                                     called.end()),
            methods);
  EXPECT_EQ(Stderr(), expected_err);
}

// Every failure shows its standard-error line on the page with "Try Again"
// and "Close"; the line goes out once, when the failure happens. "Try Again"
// runs the whole flow again; "Close" ends the program with status 1.
TEST_F(KioskPageTest, FailureTryAgainAndClose) {
  json scenario = json::object();
  scenario["ListVMs"] = {
      {{"times", 1}, {"user_error", {{"format", "access to %s denied"}, {"args", {"VM list"}}}}},
      {{"error", "io.lumbrix.Quorvel.Error"}, {"message", "daemon restarting"}}};
  auto &daemon = Start(scenario);
  Launch("Work");

  ASSERT_TRUE(WaitFailure("listing VMs: access to VM list denied")) << Dump();
  EXPECT_EQ(Stderr(), "listing VMs: access to VM list denied\n");
  // Both buttons by their visible text, "Try Again" focused.
  const Accessible *tryAgain = last_.Find("push button", "Try Again");
  ASSERT_TRUE(tryAgain) << Dump();
  EXPECT_TRUE(tryAgain->focused);
  EXPECT_TRUE(last_.Find("push button", "Close")) << Dump();
  Snapshot("4-failure");
  // Nothing is retried on its own while the page is up.
  EXPECT_FALSE(testing::WaitUntil([&] { return daemon.Methods().size() > 2; }, 1s));

  // Enter: "Try Again", the default. The flow starts over on a new
  // connection, and its failure replaces the first.
  Key("Return");
  ASSERT_TRUE(WaitFailure("listing VMs: daemon restarting")) << Dump();
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "Ping", "ListVMs"}));
  EXPECT_EQ(daemon.Gone().size(), 2u);

  // Escape: "Close".
  Key("Escape");
  EXPECT_EQ(ExitStatus(), 1);
  EXPECT_EQ(Stderr(), "listing VMs: access to VM list denied\nlisting VMs: daemon restarting\n");
}

// Ctrl+Alt+Q ends the program from the page, also while a call that has no
// time limit is pending: status 0 without a failure shown, 1 with one.
TEST_F(KioskPageTest, CtrlAltQOnThePage) {
  struct Case {
    const char *name;
    json listing;
    int status;
    std::string err;
  } cases[] = {
      {"while ListVMs is unanswered", {{{"no_reply", true}}}, 0, ""},
      {"with a failure shown",
       {{{"error", "io.lumbrix.Quorvel.Error"}, {"message", "busy"}}},
       1,
       "listing VMs: busy\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto &daemon = Start({{"ListVMs", c.listing}});
    Launch("Work");
    if (c.status == 0) {
      ASSERT_TRUE(testing::WaitUntil([&] { return daemon.Methods().size() == 2; }, 30s));
      ASSERT_TRUE(WaitStatus(kFinding)) << Dump();
    } else {
      ASSERT_TRUE(WaitFailure("listing VMs: busy")) << Dump();
    }
    Key("ctrl+alt+q");
    EXPECT_EQ(ExitStatus(), c.status);
    EXPECT_EQ(Stderr(), c.err);
    EXPECT_TRUE(testing::WaitUntil([&] { return daemon.Gone().size() == 1; }, 5s));
  }
}

// The guest's first frame replaces the page in the same window, which stays
// on screen and full screen all along: no second window, no empty desktop.
TEST_F(KioskPageTest, TheGuestReplacesThePageInTheSameWindow) {
  if (access(kMemtest, R_OK) != 0) GTEST_SKIP() << kMemtest << " is not installed";
  const std::string gate = home_.Sub("start-qemu");
  json scenario = Listing();
  scenario["StartVM"] = {startsQemu(testing::UserSocketPath(vm_), gate)};
  testing::MakeParentDirs(testing::UserSocketPath(vm_));
  auto &daemon = Start(scenario);
  Launch("Work");

  ASSERT_TRUE(WaitPage([](const Accessible &page) { return waitedSeconds(Status(page)) >= 0; }))
      << Dump();
  const std::string window = Window("Work");
  ASSERT_FALSE(window.empty());
  EXPECT_FALSE(ShowsGuest(window));
  testing::WriteFile(gate, "");
  bool alwaysOnScreen = true;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        alwaysOnScreen = alwaysOnScreen && Viewable(window);
        return ShowsGuest(window) || !program_.Running();
      },
      60s))
      << Stderr();
  Snapshot("5-guest");
  EXPECT_TRUE(alwaysOnScreen);
  EXPECT_EQ(Window("Work"), window);
  EXPECT_TRUE(Fullscreen(window));
  // The page has left the window: a screen reader no longer finds it.
  ASSERT_TRUE(WaitPage([](const Accessible &page) { return Status(page).empty(); })) << Dump();
  // The connection stays open while the guest shows.
  EXPECT_TRUE(daemon.Gone().empty());

  Key("ctrl+alt+q");
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(Stderr(), "");
  EXPECT_TRUE(testing::WaitUntil([&] { return daemon.Gone().size() == 1; }, 5s));
  daemon.Stop();  // and the QEMU it started
}

// "Try Again" after a failed start runs the whole flow again, which shows the
// machine this time; the failure's line went out once.
TEST_F(KioskPageTest, TryAgainShowsTheMachine) {
  if (access(kMemtest, R_OK) != 0) GTEST_SKIP() << kMemtest << " is not installed";
  json scenario = Listing();
  scenario["StartVM"] = {
      {{"times", 1}, {"error", "io.lumbrix.Quorvel.Error"}, {"message", "not enough memory"}},
      startsQemu(testing::UserSocketPath(vm_), "/")};
  testing::MakeParentDirs(testing::UserSocketPath(vm_));
  auto &daemon = Start(scenario);
  Launch("Work");

  ASSERT_TRUE(WaitFailure("starting Work: not enough memory")) << Dump();
  const std::string window = Window("Work");
  Key("Return");
  ASSERT_TRUE(testing::WaitUntil([&] { return ShowsGuest(window) || !program_.Running(); }, 60s))
      << Stderr();
  EXPECT_EQ(Window("Work"), window);
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM", "StartVM",
                                                        "Ping", "ListVMs", "GetVM", "StartVM"}));
  EXPECT_EQ(daemon.Gone().size(), 1u);
  Key("ctrl+alt+q");
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(Stderr(), "starting Work: not enough memory\n");
  daemon.Stop();
}

// A viewer that fails shows its result on the page too, in the same window,
// as the line on standard error; "Close" then ends with status 1.
TEST_F(KioskPageTest, AViewerFailureShowsOnThePage) {
  auto &daemon = Start(Listing());
  // Live for the search, but no SPICE server: it never answers, and goes.
  std::optional<testing::UnixListener> socket(std::in_place, testing::UserSocketPath(vm_));
  Launch("Work");
  ASSERT_TRUE(WaitStatus("Opening the machine's display…")) << Dump();
  const std::string window = Window("Work");
  socket.reset();
  ASSERT_TRUE(WaitPage([](const Accessible &page) { return page.Find("heading", kHeading); }))
      << Dump();
  // The program's line is the last; the SPICE library may have logged before it.
  const std::string err = Stderr();
  ASSERT_TRUE(err.ends_with("\n")) << err;
  const std::string line = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_TRUE(last_.Find("label", line.substr(0, line.size() - 1))) << Dump();
  EXPECT_EQ(Window("Work"), window);
  EXPECT_TRUE(testing::WaitUntil([&] { return daemon.Gone().size() == 1; }, 5s));
  Snapshot("6-viewer-failure");
  Key("Escape");
  EXPECT_EQ(ExitStatus(), 1);
  EXPECT_EQ(Stderr(), err);
}

struct ScreenSize {
  int width;
  int height;
};

class KioskPageSizeTest : public KioskPageTest, public ::testing::WithParamInterface<ScreenSize> {
 protected:
  KioskPageSizeTest() : KioskPageTest(GetParam().width, GetParam().height) {}
};

// The page fills every screen from 1024x768 to 4K, with everything on it, and
// its text grows with the screen so that it reads from a distance on a large
// one too.
TEST_P(KioskPageSizeTest, ReadsWellAtThisSize) {
  const auto [width, height] = GetParam();
  const std::string error =
      "a daemon error long enough to need more than one line on the page, which wraps it "
      "within the width it gives its text rather than running off the screen";
  Start({{"ListVMs", {{{"error", "io.lumbrix.Quorvel.Error"}, {"message", error}}}}});
  Launch("a machine with a rather long name that wraps as well");

  ASSERT_TRUE(WaitFailure("listing VMs: " + error)) << Dump();
  const std::string window = Window("a machine with a rather long name that wraps as well");
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(testing::WaitUntil([&] { return Fullscreen(window); }, 10s));
  const std::string geometry = X({"xdotool", "getwindowgeometry", window});
  EXPECT_NE(geometry.find(std::to_string(width) + "x" + std::to_string(height)), std::string::npos)
      << geometry;
  Snapshot("10-failure-" + std::to_string(width) + "x" + std::to_string(height));

  for (const Accessible *node : last_.All()) {
    if (!node->showing || node->role == "frame" || node->role == "application") continue;
    SCOPED_TRACE(node->role + " " + node->name);
    EXPECT_GE(node->x, 0);
    EXPECT_GE(node->y, 0);
    EXPECT_LE(node->x + node->width, width);
    EXPECT_LE(node->y + node->height, height);
  }
  const Accessible *name =
      last_.Find("heading", "a machine with a rather long name that wraps as well");
  ASSERT_TRUE(name);
  EXPECT_GE(name->height, height * 3 / 100);
}

INSTANTIATE_TEST_SUITE_P(Screens, KioskPageSizeTest,
                         ::testing::Values(ScreenSize{1024, 768}, ScreenSize{3840, 2160}),
                         [](const auto &info) {
                           return std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height);
                         });

// A GPU-passthrough machine: the page shows until Looking Glass replaces the
// process, which passes on no descriptor of the display or the buses.
TEST_F(KioskPageTest, PageUntilTheLookingGlassHandOff) {
  TestVm vm = vm_;
  vm.graphics = "passthrough";
  vm.status = "GPUDriversInstalled";
  vm_ = vm;
  json scenario = Listing();
  scenario["GetVM"][0]["hold"] = true;
  auto &daemon = Start(scenario);
  testing::UnixListener socket(testing::UserSocketPath(vm));
  const std::string shm = "/dev/shm/lg-" + vm.id;
  testing::WriteFile(shm, "");
  TempDir bin;
  std::filesystem::copy_file(kLookingGlass, bin.Sub("looking-glass-client"));
  chmod(bin.Sub("looking-glass-client").c_str(), 0755);
  ProcessOptions o = Options();
  o.env["PATH"] = bin.Path() + ":/usr/bin:/bin";
  o.env["LG_STANDIN_RECORD"] = home_.Sub("lg.json");
  Launch("Work", o);

  ASSERT_TRUE(daemon.WaitHeld("GetVM"));
  ASSERT_TRUE(WaitStatus(kFinding)) << Dump();
  ASSERT_TRUE(daemon.Release("GetVM"));
  ASSERT_TRUE(
      testing::WaitUntil([&] { return std::filesystem::exists(home_.Sub("lg.json")); }, 30s))
      << Stderr();
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_EQ(Stderr(), "");
  const json record = json::parse(testing::ReadFile(home_.Sub("lg.json")));
  EXPECT_EQ(record["pid"], program_.Pid());
  // The same descriptors as when started directly from here.
  o.env["LG_STANDIN_RECORD"] = home_.Sub("direct.json");
  Process direct({bin.Sub("looking-glass-client")}, o);
  ASSERT_TRUE(direct.Wait(30s));
  EXPECT_EQ(record["fds"], json::parse(testing::ReadFile(home_.Sub("direct.json")))["fds"]);
  std::filesystem::remove(shm);
}

}  // namespace
}  // namespace qd
