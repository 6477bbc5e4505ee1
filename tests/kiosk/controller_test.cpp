// The kiosk controller's decisions without GTK: its states, what the page is
// told, which lines go to standard error and when, and the exit status, with
// a view that records and the quorvel-system stand-in.
#include "cmd/quorvel-display/kiosk/controller.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/main_loop.h"
#include "tests/support/servers.h"

namespace qd::kiosk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DbusDaemon;
using testing::Pump;
using testing::SystemDaemon;
using testing::TestVm;
using testing::UnixListener;

// What the window was told, one line per call.
class RecordingView : public KioskView {
 public:
  void ShowName(const std::string &name) override { told.push_back("name " + name); }
  void ShowStatus(const std::string &text, std::optional<double> fraction) override {
    told.push_back("status " + text + (fraction ? " (bar)" : ""));
  }
  void ShowFailure(const std::string &heading, const std::string &text) override {
    told.push_back("failure " + heading + ": " + text);
  }
  void ShowGuest(const std::string &uri, const std::string &title) override {
    told.push_back("guest " + uri + " " + title);
  }
  void End() override {
    told.push_back("end");
    ended = true;
  }
  std::vector<std::string> told;
  bool ended = false;
};

constexpr WaitLimits kLimits{300ms, 3s, 1s, 100ms};

class KioskControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
    testing::RemoveSocketDirs();
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  SystemDaemon &Start(json scenario) {
    scenario["ListVMs"] = {
        {{"args", {""}}, {"reply", json::array({testing::ListEntry(vm_)}).dump()}}};
    scenario["GetVM"] = {{{"args", {vm_.id, ""}}, {"reply", testing::GetReply(vm_).dump()}}};
    daemon_.emplace(bus_.Address(), scenario);
    return *daemon_;
  }
  bool Told(const std::string &what) {
    return Pump(
        [&] { return std::find(view_.told.begin(), view_.told.end(), what) != view_.told.end(); });
  }

  TestVm vm_;
  DbusDaemon bus_{DbusDaemon::Role::kSystem};
  std::optional<SystemDaemon> daemon_;
  RecordingView view_;
  // The failures the view was told, in order.
  std::vector<std::string> Failures() {
    std::vector<std::string> out;
    for (const auto &told : view_.told) {
      if (told.starts_with(kFailure)) out.push_back(told.substr(std::strlen(kFailure)));
    }
    return out;
  }
  static constexpr char kFailure[] = "failure The machine could not be shown: ";
};

TEST_F(KioskControllerTest, TellsEachStageThenShowsTheGuest) {
  auto &daemon = Start({{"StartVM", {{{"reply", "started"}}}}});
  KioskController controller("Work", view_, {.limits = kLimits});
  EXPECT_EQ(controller.State(), KioskState::kIdle);
  controller.Begin();
  EXPECT_EQ(controller.State(), KioskState::kFinding);
  ASSERT_TRUE(Pump([&] {
    return view_.told.size() >= 5 && view_.told.back().find("Waiting") != std::string::npos;
  }));
  UnixListener socket(testing::UserSocketPath(vm_));
  const std::string guest = "guest spice+unix://" + testing::UserSocketPath(vm_) + " Work";
  ASSERT_TRUE(Told(guest));
  std::vector<std::string> want = {
      "status Connecting to the system service…", "status Finding the machine…", "name Work",
      "status Starting the machine…", "status Waiting for the machine's display… 0 s (bar)"};
  EXPECT_EQ(std::vector(view_.told.begin(), view_.told.begin() + 5), want);
  EXPECT_EQ(view_.told[view_.told.size() - 2], "status Opening the machine's display…");
  EXPECT_EQ(controller.State(), KioskState::kShowing);
  // The connection stays open while the guest shows, and closes with it.
  EXPECT_TRUE(daemon.Gone().empty());
  controller.GuestEnded(nullptr);
  EXPECT_EQ(controller.State(), KioskState::kEnded);
  EXPECT_TRUE(view_.ended);
  EXPECT_EQ(controller.ExitStatus(), 0);
  EXPECT_TRUE(Pump([&] { return daemon.Gone().size() == 1; }));
  EXPECT_TRUE(Failures().empty());
}

// Every failure is one line on standard error when it happens, and the page;
// a viewer that ends with an error is a failure like any other. "Try Again"
// starts over; "Close" ends with status 1, Quit with the status of the page.
TEST_F(KioskControllerTest, FailuresTryAgainCloseAndQuit) {
  auto &daemon = Start(
      {{"StartVM",
        {{{"times", 1}, {"error", "org.x.E"}, {"message", "no memory"}}, {{"reply", "started"}}}}});
  KioskController controller("Work", view_, {.limits = kLimits});
  controller.Begin();
  ASSERT_TRUE(Told("failure The machine could not be shown: starting Work: no memory"));
  EXPECT_EQ(controller.State(), KioskState::kFailed);
  EXPECT_EQ(Failures(), (std::vector<std::string>{"starting Work: no memory"}));
  EXPECT_TRUE(Pump([&] { return daemon.Gone().size() == 1; }));

  UnixListener socket(testing::UserSocketPath(vm_));
  controller.TryAgain();
  ASSERT_TRUE(Told("guest spice+unix://" + testing::UserSocketPath(vm_) + " Work"));
  // A second "Try Again" while the guest shows does nothing.
  controller.TryAgain();
  controller.GuestEnded("SPICE main channel: link error");
  ASSERT_TRUE(Told("failure The machine could not be shown: SPICE main channel: link error"));
  EXPECT_EQ(Failures(), (std::vector<std::string>{"starting Work: no memory",
                                                  "SPICE main channel: link error"}));
  EXPECT_TRUE(Pump([&] { return daemon.Gone().size() == 2; }));
  EXPECT_EQ(controller.ExitStatus(), 1);

  controller.Close();
  EXPECT_TRUE(view_.ended);
  EXPECT_EQ(controller.ExitStatus(), 1);
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM", "StartVM",
                                                        "Ping", "ListVMs", "GetVM"}));
}

// The window asks to begin each time it is mapped; the flow runs once, and a
// later request neither starts a second one nor leaves the failure page.
TEST_F(KioskControllerTest, BeginsOnce) {
  auto &daemon =
      Start({{"Ping", {{{"times", 1}, {"hold", true}, {"reply", "pong"}}, {{"reply", "pong"}}}},
             {"StartVM", {{{"error", "org.x.E"}, {"message", "no memory"}}}}});
  KioskController controller("Work", view_, {.limits = kLimits});
  controller.Begin();
  ASSERT_TRUE(Pump([&] { return daemon.Methods().size() == 1; }));
  controller.Begin();
  ASSERT_TRUE(daemon.Release("Ping"));
  ASSERT_TRUE(Told("failure The machine could not be shown: starting Work: no memory"));
  controller.Begin();
  testing::DrainMainLoop();
  EXPECT_EQ(view_.told.back(), "failure The machine could not be shown: starting Work: no memory");
  EXPECT_EQ(Failures(), (std::vector<std::string>{"starting Work: no memory"}));
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM", "StartVM"}));
}

// While the view may yet turn out unable to show a machine, the machine is
// found but not started; a view that can no longer ask for Try Again ends the
// run on its failure.
TEST_F(KioskControllerTest, StartWaitsForTheViewAndRetryForItsWindow) {
  auto &daemon = Start({{"StartVM", {{{"error", "org.x.E"}, {"message", "no memory"}}}}});
  KioskController controller("Work", view_, {.limits = kLimits, .holdStart = true});
  controller.Begin();
  ASSERT_TRUE(Told("name Work"));
  EXPECT_FALSE(Pump([&] { return daemon.Methods().size() > 3; }, 500ms));
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM"}));

  controller.AllowStart();
  ASSERT_TRUE(Told("failure The machine could not be shown: starting Work: no memory"));
  EXPECT_EQ(controller.State(), KioskState::kFailed);
  controller.StopRetrying();
  EXPECT_EQ(controller.State(), KioskState::kEnded);
  EXPECT_TRUE(view_.ended);
  EXPECT_EQ(controller.ExitStatus(), 1);
}

TEST_F(KioskControllerTest, QuitWhileACallIsPending) {
  auto &held = Start({{"Ping", {{{"no_reply", true}}}}});
  KioskController controller("Work", view_, {.limits = kLimits});
  controller.Begin();
  ASSERT_TRUE(Pump([&] { return held.Methods().size() == 1; }));
  controller.Quit();
  EXPECT_TRUE(view_.ended);
  EXPECT_EQ(controller.ExitStatus(), 0);
  EXPECT_TRUE(Pump([&] { return held.Gone().size() == 1; }));
  EXPECT_TRUE(Failures().empty());
}

TEST_F(KioskControllerTest, LookingGlassHandOff) {
  vm_.graphics = "passthrough";
  vm_.status = "GPUDriversInstalled";
  Start({});
  UnixListener socket(testing::UserSocketPath(vm_));
  std::optional<std::string> handedOver;
  KioskController controller(
      "Work", view_,
      {.limits = kLimits,
       .handOff = [&](const domain::VirtualMachine &vm, const std::string &path) -> Status {
         handedOver = vm.Name + " " + path;
         return Fail("exec: \"looking-glass-client\": executable file not found in $PATH");
       }});
  controller.Begin();
  ASSERT_TRUE(Told(
      "failure The machine could not be shown: exec: \"looking-glass-client\": executable file "
      "not found in $PATH"));
  EXPECT_EQ(handedOver, "Work " + testing::UserSocketPath(vm_));
  EXPECT_EQ(Failures(), (std::vector<std::string>{
                            "exec: \"looking-glass-client\": executable file not found in $PATH"}));
  for (const auto &told : view_.told) EXPECT_EQ(told.rfind("guest", 0), std::string::npos);
}

}  // namespace
}  // namespace qd::kiosk
