// The kiosk flow as the kiosk controller follows it: its stages while the
// quorvel-system stand-in holds each call, the progress of the wait, and
// canceling it wherever it is, on the thread's main context without GTK.
#include "cmd/quorvel-display/kiosk/flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/main_loop.h"
#include "tests/support/servers.h"

namespace qd::kiosk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DbusDaemon;
using testing::GetReply;
using testing::ListEntry;
using testing::Pump;
using testing::SystemDaemon;
using testing::TestVm;
using testing::UnixListener;

// Turns the main context for `d`: for checks that something does not happen.
void PumpFor(std::chrono::milliseconds d) {
  Pump([] { return false; }, d);
}

// Everything a run reported, in order.
struct Seen {
  std::vector<std::string> events;
  std::vector<std::chrono::milliseconds> waited;
  std::optional<Result<KioskMachine>> done;

  KioskEvents Events() {
    return {[this](KioskStage s) { events.push_back(name(s)); },
            [this](const std::string &n) { events.push_back("named " + n); },
            [this](std::chrono::milliseconds w, std::chrono::milliseconds limit) {
              waited.push_back(w);
              EXPECT_EQ(limit, 2s);
            }};
  }
  Callback<Result<KioskMachine>> Done() {
    return [this](Result<KioskMachine> r) { done.emplace(std::move(r)); };
  }
  static std::string name(KioskStage s) {
    switch (s) {
      case KioskStage::kConnecting:
        return "connecting";
      case KioskStage::kFinding:
        return "finding";
      case KioskStage::kStarting:
        return "starting";
      case KioskStage::kWaiting:
        return "waiting";
    }
    return "?";
  }
};

constexpr WaitLimits kLimits{300ms, 5s, 2s, 100ms};

class KioskFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
    testing::RemoveSocketDirs();
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  // The daemon lists `vm_` in its first pass and answers GetVM for it; every
  // call of the methods in `held` waits for the test.
  SystemDaemon &Start(const std::set<std::string> &held, json extra = json::object()) {
    json s = {{"ListVMs", {{{"args", {""}}, {"reply", json::array({ListEntry(vm_)}).dump()}}}},
              {"GetVM", {{{"args", {vm_.id, ""}}, {"reply", GetReply(vm_).dump()}}}},
              {"Ping", {{{"reply", "pong"}}}}};
    s.update(extra);
    for (auto &[method, rules] : s.items()) {
      if (held.count(method) == 0) continue;
      for (auto &rule : rules) rule["hold"] = true;
    }
    daemon_.emplace(bus_.Address(), s);
    return *daemon_;
  }
  // The run's connection has left the bus; the main context turns meanwhile,
  // as the program's main loop would.
  bool ClientGone() {
    return Pump([&] { return !daemon_->Gone().empty(); }, 5s);
  }

  const std::string user_ = testing::SessionUserName();
  TestVm vm_;
  DbusDaemon bus_{DbusDaemon::Role::kSystem};
  std::optional<SystemDaemon> daemon_;
};

TEST_F(KioskFlowTest, EachStageWhileTheDaemonHoldsIt) {
  auto &daemon = Start({"Ping", "ListVMs", "GetVM", "StartVM"},
                       {{"StartVM", {{{"args", {vm_.id, user_}}, {"reply", "started"}}}}});
  Seen seen;
  auto flow = KioskFlow::Start(vm_.name, kLimits, seen.Events(), seen.Done());
  // Nothing is reported from inside Start.
  EXPECT_TRUE(seen.events.empty());

  struct Step {
    const char *held;
    std::vector<std::string> seen;
  } steps[] = {
      {"Ping", {"connecting"}},
      {"ListVMs", {"connecting", "finding"}},
      {"GetVM", {"connecting", "finding"}},
      {"StartVM", {"connecting", "finding", "named Work", "starting"}},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.held);
    ASSERT_TRUE(Pump([&] { return daemon.Held() == std::vector<std::string>{step.held}; }));
    // The flow waits on the main context without blocking it: it keeps
    // turning, and nothing more happens until the daemon answers.
    PumpFor(200ms);
    EXPECT_EQ(seen.events, step.seen);
    EXPECT_FALSE(seen.done);
    ASSERT_TRUE(daemon.Release(step.held));
  }

  // The wait reports before each search, its time growing; the socket comes
  // up part-way through.
  ASSERT_TRUE(Pump([&] { return seen.waited.size() >= 3; }));
  EXPECT_EQ(seen.events.back(), "waiting");
  UnixListener socket(testing::UserSocketPath(vm_));
  ASSERT_TRUE(Pump([&] { return seen.done.has_value(); }));
  ASSERT_TRUE(*seen.done) << seen.done->error().Text();
  KioskMachine &machine = **seen.done;
  EXPECT_EQ(machine.socket, testing::UserSocketPath(vm_));
  EXPECT_EQ(machine.vm.Name, "Work");
  for (size_t i = 1; i < seen.waited.size(); ++i) {
    EXPECT_GE(seen.waited[i] - seen.waited[i - 1], kLimits.pause) << i;
  }
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "waiting"), 1);
  // The connection is the caller's, still open.
  EXPECT_TRUE(daemon.Gone().empty());
  EXPECT_TRUE(machine.client.Close());
  EXPECT_TRUE(ClientGone());
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM", "StartVM"}));
}

// The first search comes as soon as the start request returns, before any
// pause: with an hour's pause between searches it is still reported. How
// soon it comes is bench/kiosk_flow_bench's figure.
TEST_F(KioskFlowTest, TheFirstSearchComesWithoutAPause) {
  Start({}, {{"StartVM", {{{"reply", "started"}}}}});
  Seen seen;
  WaitLimits limits = kLimits;
  limits.pause = std::chrono::hours(1);
  auto flow = KioskFlow::Start("Work", limits, seen.Events(), seen.Done());
  ASSERT_TRUE(Pump([&] { return !seen.waited.empty(); }));
  EXPECT_EQ(seen.events.back(), "waiting");
  EXPECT_EQ(seen.waited.size(), 1u);
  EXPECT_FALSE(seen.done);
  flow->Cancel();
}

TEST_F(KioskFlowTest, ALiveSocketSkipsTheStartAndTheWait) {
  auto &daemon = Start({});
  UnixListener socket(testing::UserSocketPath(vm_));
  Seen seen;
  auto flow = KioskFlow::Start(vm_.id, kLimits, seen.Events(), seen.Done());
  ASSERT_TRUE(Pump([&] { return seen.done.has_value(); }));
  ASSERT_TRUE(*seen.done);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"connecting", "finding", "named Work"}));
  EXPECT_TRUE(seen.waited.empty());
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM"}));
}

TEST_F(KioskFlowTest, AFailureClosesTheConnection) {
  auto &daemon = Start({}, {{"StartVM", {{{"error", "org.x.E"}, {"message", "no memory"}}}}});
  Seen seen;
  auto flow = KioskFlow::Start("Work", kLimits, seen.Events(), seen.Done());
  ASSERT_TRUE(Pump([&] { return seen.done.has_value(); }));
  ASSERT_FALSE(*seen.done);
  EXPECT_EQ(seen.done->error().Text(), "starting Work: no memory");
  EXPECT_TRUE(ClientGone());
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM", "StartVM"}));
}

// Canceled wherever it is, a run ends at once: the call it waits for is
// dropped, its connection closed, and it reports nothing more. ListVMs and
// GetVM have no time limit, so a daemon that never answers must not hold it.
TEST_F(KioskFlowTest, CancelEndsARunWhereverItIs) {
  for (const char *held : {"Ping", "ListVMs", "GetVM", "StartVM"}) {
    SCOPED_TRACE(held);
    auto &daemon = Start({held}, {{"StartVM", {{{"reply", "started"}}}}});
    Seen seen;
    auto flow = KioskFlow::Start("Work", kLimits, seen.Events(), seen.Done());
    ASSERT_TRUE(Pump([&] { return daemon.Held() == std::vector<std::string>{held}; }));
    const auto events = seen.events;
    flow->Cancel();
    EXPECT_TRUE(ClientGone());
    daemon.Release(held);
    PumpFor(300ms);
    EXPECT_EQ(seen.events, events);
    EXPECT_FALSE(seen.done);
  }
}

TEST_F(KioskFlowTest, CancelDuringTheWait) {
  Start({}, {{"StartVM", {{{"reply", "started"}}}}});
  Seen seen;
  auto flow = KioskFlow::Start("Work", kLimits, seen.Events(), seen.Done());
  ASSERT_TRUE(Pump([&] { return !seen.waited.empty(); }));
  flow->Cancel();
  EXPECT_TRUE(ClientGone());
  const size_t waits = seen.waited.size();
  UnixListener socket(testing::UserSocketPath(vm_));
  PumpFor(500ms);
  EXPECT_EQ(seen.waited.size(), waits);
  EXPECT_FALSE(seen.done);
}

}  // namespace
}  // namespace qd::kiosk
