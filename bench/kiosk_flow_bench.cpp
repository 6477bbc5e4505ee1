// How soon the kiosk flow looks for the machine's socket once the system
// daemon has answered the start request, beside the floor: one call's round
// trip to the same daemon on the same bus. The flow's figure spans the start
// request's round trip and the step to the first search, so a ratio near 1
// says that the search follows the answer at once; a pause before the first
// search would show as hundreds of round trips.
//
// The daemon is the test stand-in on a private system bus, the runtime
// directories a private tmpfs (as in the kiosk tests), so that nothing of the
// machine's own is touched. Runs are repeated and interleaved at random; the
// medians and their ratio are printed at the end.
#include <benchmark/benchmark.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/medians.h"
#include "cmd/quorvel-display/kiosk/flow.h"
#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/main_loop.h"
#include "tests/support/namespace.h"
#include "tests/support/servers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The bus and the daemon, for every benchmark of the run.
struct Daemon {
  qd::testing::DbusDaemon bus{qd::testing::DbusDaemon::Role::kSystem};
  qd::testing::TestVm vm;
  std::optional<qd::testing::SystemDaemon> standin;

  Daemon() {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
    // The machine is found and started at once; its socket never comes, so
    // the flow stays in its wait until it is canceled.
    standin.emplace(bus.Address(),
                    json{{"ListVMs", {{{"reply", json::array({ListEntry(vm)}).dump()}}}},
                         {"GetVM", {{{"reply", GetReply(vm).dump()}}}},
                         {"StartVM", {{{"reply", "started"}}}}});
  }
};

Daemon &daemon() {
  static Daemon d;
  return d;
}

// From the flow's "starting" stage, as the start request goes out, to its
// first report of the wait, which comes before the first search.
void StartToFirstSearch(benchmark::State &state) {
  daemon();
  qd::kiosk::WaitLimits limits;
  // Only the first search counts; the next would come an hour later.
  limits.pause = std::chrono::hours(1);
  for (auto _ : state) {
    std::optional<Clock::time_point> starting;
    std::optional<Clock::time_point> searching;
    qd::kiosk::KioskEvents events;
    events.stage = [&](qd::kiosk::KioskStage stage) {
      if (stage == qd::kiosk::KioskStage::kStarting) starting = Clock::now();
    };
    events.waiting = [&](std::chrono::milliseconds, std::chrono::milliseconds) {
      if (!searching) searching = Clock::now();
    };
    std::optional<std::string> failed;
    auto flow = qd::kiosk::KioskFlow::Start(daemon().vm.name, limits, std::move(events),
                                            [&](qd::Result<qd::kiosk::KioskMachine> r) {
                                              failed = r ? "the socket came up" : r.error().Text();
                                            });
    if (!qd::testing::Pump([&] { return searching.has_value() || failed.has_value(); }, 30s) ||
        !starting || !searching) {
      flow->Cancel();
      state.SkipWithError(("no search: " + failed.value_or("no answer")).c_str());
      break;
    }
    flow->Cancel();
    state.SetIterationTime(std::chrono::duration<double>(*searching - *starting).count());
  }
}
BENCHMARK(StartToFirstSearch)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One Ping's round trip to the stand-in on a connection of its own.
void DaemonRoundTrip(benchmark::State &state) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) conn = g_dbus_connection_new_for_address_sync(
      daemon().bus.Address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (conn == nullptr) {
    state.SkipWithError(error->message);
    return;
  }
  for (auto _ : state) {
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(conn, "io.lumbrix.Quorvel.System", "/io/lumbrix/Quorvel/System",
                                    "io.lumbrix.Quorvel.System", "Ping", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      state.SkipWithError(error->message);
      break;
    }
  }
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
}
BENCHMARK(DaemonRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  // Before anything starts a thread: unshare refuses a multi-threaded caller.
  if (const std::string why = qd::testing::EnterPrivateRuntime(); !why.empty()) {
    std::fprintf(stderr, "cannot set up a private /run: %s\n", why.c_str());
    return 1;
  }
  return qd::bench::RunBenchmarks(argc, argv, [](const qd::bench::MedianReporter &medians) {
    const auto flow = medians.Of("StartToFirstSearch");
    const auto floor = medians.Of("DaemonRoundTrip");
    if (!flow || !floor) return;
    std::printf("start request to first search / one round trip, medians: %.2fx\n",
                flow->real / floor->real);
  });
}
