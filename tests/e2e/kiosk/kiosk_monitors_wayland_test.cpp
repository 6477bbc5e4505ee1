// The kiosk session on a seat of one or two monitors under cage, natively
// and on cage's Xwayland: the built program, as an unprivileged user, against
// the quorvel-system stand-in and the SPICE test server, whose heads the test
// turns on and off and whose agent records what the program asks of the
// guest. cage lays every window over all of its outputs, so each guest display
// must sit in the kiosk window at its monitor's place; grim shoots each output
// apart, and on Xwayland the X windows show what covers what.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/process.h"
#include "tests/support/program_copy.h"
#include "tests/support/servers.h"
#include "tests/support/spice_server.h"
#include "tests/support/wayland.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Image;
using testing::SpiceHead;
using testing::SpiceMonitorConfig;
using testing::SpiceTestServer;

constexpr int kOutputWidth = 1280;
constexpr int kOutputHeight = 720;
constexpr char kLateConnect[] = "connecting to quorvel-system: context deadline exceeded\n";

// How far a channel of a solid fill may stray once the compositor has scaled it.
constexpr int kStep = 8;

double shareOf(const Image &image, uint32_t colour) {
  return image.Share(0, 0, image.width, image.height, colour, kStep);
}

// The output shows the head's picture and nothing else, from edge to edge.
bool fills(const Image &image, int head) {
  const uint32_t colour = SpiceTestServer::HeadColour(head);
  return image.width == kOutputWidth && image.height == kOutputHeight &&
         testing::Near(image.At(0, 0), colour, kStep) &&
         testing::Near(image.At(image.width - 1, image.height - 1), colour, kStep) &&
         shareOf(image, colour) > 0.99;
}

// Not a pixel of the head's picture on the output.
bool lacks(const Image &image, int head) {
  return image.width > 0 && shareOf(image, SpiceTestServer::HeadColour(head)) < 0.001;
}

bool onlyHostMonitors(const SpiceMonitorConfig &config, size_t monitors) {
  if (config.monitors.size() != monitors) return false;
  for (const auto &monitor : config.monitors) {
    if (monitor.width != kOutputWidth || monitor.height != kOutputHeight) return false;
  }
  return true;
}

struct Seat {
  const char *name;
  int outputs;
  bool xwayland;
};

std::ostream &operator<<(std::ostream &out, const Seat &seat) {
  return out << seat.name;
}

class KioskMonitorsTest : public ::testing::TestWithParam<Seat> {
 protected:
  void SetUp() override {
    chmod(runtime_.Path().c_str(), 0700);
    user_.Own(runtime_.Path());
  }

  // The machine runs already, its socket in the user's runtime directory,
  // served by the test server with `heads`; the program then shows it.
  void Begin(const std::vector<SpiceHead> &heads) {
    const std::string socket = runtime_.Sub("quorvel/vm/" + vm_.id + "/" + vm_.addr);
    testing::MakeParentDirs(socket);
    server_.emplace(testing::SpiceServerOptions{
        .heads = heads, .agent = true, .socket_path = socket, .shared = true});
    user_.Own(runtime_.Sub("quorvel"));

    daemon_.emplace(bus_.Address(),
                    json{{"ListVMs", {{{"reply", json::array({testing::ListEntry(vm_)}).dump()}}}},
                         {"GetVM", {{{"reply", testing::GetReply(vm_).dump()}}}}});
    options_.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_.Address();
    options_.env["GSETTINGS_BACKEND"] = "memory";
    options_.env["NO_AT_BRIDGE"] = "1";
#ifdef QD_LSAN_SUPPRESSIONS
    testing::WriteSanitizerReportsTo(options_, runtime_.Path(),
                                     program_.Share(QD_LSAN_SUPPRESSIONS));
#endif
    StartSession();
  }

  void StartSession() {
    session_.reset();
    session_.emplace(
        user_, runtime_.Path(), std::vector<std::string>{program_.Program(), "--kiosk", vm_.name},
        options_,
        testing::CageOptions{.outputs = GetParam().outputs, .xwayland = GetParam().xwayland});
  }

  // The program's own deadline for reaching the daemon runs from its first
  // moment; on a busy machine a program just started may miss it, and then
  // shows that failure. The session (which has no keyboard for Try Again)
  // starts once more.
  bool StartedLate() {
    if (restarted_ || session_->ProgramStderr() != kLateConnect) return false;
    restarted_ = true;
    StartSession();
    return true;
  }

  std::string Output(int monitor) const {
    return "WL-" + std::to_string(monitor + 1);
  }

  // Waits until every output shows what `want` accepts of it, turning the
  // main loop meanwhile so that the test server goes on serving.
  bool WaitOutputs(const std::string &shot,
                   const std::function<bool(int monitor, const Image &)> &want) {
    return testing::WaitUntil(
               [&] {
                 server_->Head(0);  // reads the server's news, which keeps it going
                 for (int monitor = 0; monitor < GetParam().outputs; ++monitor) {
                   auto image =
                       session_->ScreenshotOf(Output(monitor), std::string(GetParam().name) + "-" +
                                                                   shot + "-" + Output(monitor));
                   last_[monitor] = image;
                   if (!image || !want(monitor, *image))
                     return !StartedLate() && !session_->Running();
                 }
                 return true;
               },
               60s) &&
           session_->Running();
  }

  std::string Describe() {
    std::ostringstream out;
    for (const auto &[monitor, image] : last_) {
      out << Output(monitor) << ": ";
      if (!image) {
        out << "no screenshot\n";
        continue;
      }
      out << image->width << "x" << image->height << ", corner " << std::hex << image->At(0, 0)
          << std::dec;
      for (int head = 0; head < 2; ++head)
        out << ", head " << head << " " << shareOf(*image, SpiceTestServer::HeadColour(head));
      out << "\n";
    }
    return out.str() + "stderr: " + session_->ProgramStderr() + "\n" + session_->Log() +
           "\nserver: " + server_->Log();
  }

  // The program's X windows that are mapped, as xwininfo lists them: their
  // names and geometry ("1280x720+0+0"); nothing when they cannot be read.
  std::optional<std::vector<std::pair<std::string, std::string>>> XWindows() {
    auto result = session_->RunBesideTheProgram({"xwininfo", "-root", "-children"});
    if (!result || result->ExitCode() != 0) return std::nullopt;
    // 0x200007 "Work": ("quorvel-display" "Quorvel-display")  2560x720+0+0  +0+0
    static const std::regex kLine(R"re(0x[0-9a-f]+ "([^"]*)": \(.*\)\s+(\d+x\d+\+-?\d+\+-?\d+))re");
    std::vector<std::pair<std::string, std::string>> windows;
    std::istringstream lines(result->out);
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (!std::regex_search(line, match, kLine)) continue;
      const std::string id =
          line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
      auto state = session_->RunBesideTheProgram({"xwininfo", "-id", id});
      if (state && state->out.find("IsViewable") != std::string::npos) {
        windows.emplace_back(match[1], match[2]);
      }
    }
    return windows;
  }

  // On Xwayland: the kiosk window is the program's only mapped window, and
  // covers cage's whole layout.
  void ExpectTheKioskWindowAlone() {
    if (!GetParam().xwayland) return;
    auto windows = XWindows();
    if (!windows) return;
    ASSERT_EQ(windows->size(), 1u) << Describe();
    EXPECT_EQ(windows->front().first, vm_.name);
    EXPECT_EQ(windows->front().second,
              std::to_string(kOutputWidth * GetParam().outputs) + "x720+0+0");
  }

  void ExpectCleanEnd() {
    EXPECT_TRUE(session_->Running());
    EXPECT_EQ(session_->ProgramStderr(), "");
    EXPECT_EQ(testing::SanitizerErrors(runtime_.Path()), "");
  }

  const testing::SessionUser user_ = testing::SessionUser::ForTests();
  testing::TempDir runtime_{testing::TempDir::Reach::kEveryone};
  testing::ProgramCopy program_{QD_PROGRAM, QD_VIEWER_MODULE};
  testing::DbusDaemon bus_{testing::DbusDaemon::Role::kSystem, testing::TempDir::Reach::kEveryone};
  testing::TestVm vm_;
  std::optional<SpiceTestServer> server_;
  std::optional<testing::SystemDaemon> daemon_;
  testing::ProcessOptions options_;
  std::optional<testing::CageSession> session_;
  bool restarted_ = false;
  std::map<int, std::optional<Image>> last_;
};

// A machine with one display: it fills the first monitor, and none of it
// reaches another across the bezel. The guest is asked for one display per
// monitor, at the monitor's size.
TEST_P(KioskMonitorsTest, OneDisplayFillsTheFirstMonitorOnly) {
  Begin({SpiceHead{.width = 1024, .height = 768}});
  ASSERT_TRUE(WaitOutputs("one-display", [](int monitor, const Image &image) {
    return monitor == 0 ? fills(image, 0) : lacks(image, 0);
  })) << Describe();
  EXPECT_TRUE(server_->WaitForMonitorConfig([&](const SpiceMonitorConfig &config) {
    return onlyHostMonitors(config, static_cast<size_t>(GetParam().outputs));
  })) << Describe();

  // One window of the program, over cage's whole layout.
  ExpectTheKioskWindowAlone();
  ExpectCleanEnd();
}

// Heads that the guest turns on and off: display 1 is on the second monitor
// while the guest has a picture on it, and never over display 0; with one
// monitor it is not shown at all.
TEST_P(KioskMonitorsTest, SecondDisplayFollowsTheGuestOnItsOwnMonitor) {
  const int outputs = GetParam().outputs;
  Begin({SpiceHead{.width = 1024, .height = 768},
         SpiceHead{.width = 1024, .height = 768, .enabled = false}});
  ASSERT_TRUE(WaitOutputs("head-1-off", [](int monitor, const Image &image) {
    return monitor == 0 ? fills(image, 0) : lacks(image, 0) && lacks(image, 1);
  })) << Describe();
  // The guest is asked for exactly the displays that have a monitor.
  EXPECT_TRUE(server_->WaitForMonitorConfig([&](const SpiceMonitorConfig &config) {
    return onlyHostMonitors(config, static_cast<size_t>(outputs));
  })) << Describe();

  server_->Enable(1);
  ASSERT_TRUE(WaitOutputs("head-1-on", [](int monitor, const Image &image) {
    return fills(image, monitor);
  })) << Describe();
  // Still the one window: no "(Display 2)" window lies over display 0.
  ExpectTheKioskWindowAlone();

  server_->Disable(1);
  ASSERT_TRUE(WaitOutputs("head-1-off-again", [](int monitor, const Image &image) {
    return monitor == 0 ? fills(image, 0) : lacks(image, 1);
  })) << Describe();
  // The last request still names one display per monitor.
  const auto configs = server_->MonitorConfigs();
  ASSERT_FALSE(configs.empty());
  EXPECT_TRUE(onlyHostMonitors(configs.back(), static_cast<size_t>(outputs))) << Describe();
  ExpectCleanEnd();
}

INSTANTIATE_TEST_SUITE_P(Seats, KioskMonitorsTest,
                         ::testing::Values(Seat{"OneOutput", 1, false},
                                           Seat{"TwoOutputs", 2, false},
                                           Seat{"OneOutputOnXwayland", 1, true},
                                           Seat{"TwoOutputsOnXwayland", 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qd
