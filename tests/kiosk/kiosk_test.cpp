// Kiosk mode without a display against the quorvel-system stand-in, with a
// stand-in viewer that records what reaches it.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "cmd/quorvel-display/kiosk/kiosk.h"
#include "cmd/quorvel-display/launcher.h"
#include "internal/vmconfig/from_toml.h"
#include "tests/fixtures/system-daemon/standin.h"
#include "tests/fixtures/viewer/fake_viewer.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/servers.h"

namespace qd::kiosk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DbusDaemon;
using testing::fakeViewer;
using testing::GetReply;
using testing::ListEntry;
using testing::SystemDaemon;
using testing::TestVm;
using testing::UnixListener;
using testing::ViewerCall;

// Run passes these to runKiosk, so a wait that goes wrong costs a test seconds at most.
// SilentBusEndsTheRunWithoutADisplay goes through the launcher instead, where they do not apply.
constexpr WaitLimits kQuick{300ms, 3s, 1s, 100ms};

// Only the name and id are set. Everything else keeps TestVm's defaults, so two machines made here
// differ in nothing but what a lookup compares.
TestVm vmNamed(std::string name, std::string id) {
  TestVm vm;
  vm.name = std::move(name);
  vm.id = std::move(id);
  return vm;
}

// The id contains lower-case hex letters, which the upper-case lookup in ResolvesByNameOrIdExactly
// needs: an id of digits alone would be the same in either case.
const TestVm kWork = vmNamed("Work", "0b7c6f39-8d58-4a43-9f0e-5a1b8b1f2c3d");
const TestVm kGames = vmNamed("Games", "5d3c1a2e-0f4b-4c6d-8e9f-a0b1c2d3e4f5");

// Each test gets its own bus. The usual order is Start with a scenario, then a listener at the
// path where the machine's socket should be live, then Run, then checks on the viewer's record and
// on Calls(). Without a listener, a run that gets as far as the socket has to ask the daemon to
// start the machine.
class KioskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The viewer's record is shared by the whole process, so calls and a planted error from an
    // earlier test would otherwise show up in this one.
    fakeViewer() = {};
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
    testing::RemoveSocketDirs();
  }
  // The bus ends with the fixture, so its address must not stay in the environment for later
  // tests.
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  SystemDaemon &Start(const json &scenario) {
    daemon_.emplace(bus_.Address(), scenario);
    return *daemon_;
  }
  // A scenario in which the first pass lists `first`, the second `second`,
  // and GetVM answers for every machine in either.
  json Listing(const std::vector<TestVm> &first, const std::vector<TestVm> &second = {}) {
    // Two ListVMs rules told apart by their argument: the empty string for the first pass, the
    // session user for the second. Failures replaces them by index, 0 and 1, so their order
    // matters.
    json a = json::array(), b = json::array(), get = json::array();
    for (const auto &vm : first) a.push_back(ListEntry(vm));
    for (const auto &vm : second) b.push_back(ListEntry(vm));
    // The GetVM rules repeat the user under which the machine was listed: empty here, user_ in the
    // next loop. A machine found in the second pass must therefore be fetched with the session
    // user.
    for (const auto &vm : first)
      get.push_back({{"args", {vm.id, ""}}, {"reply", GetReply(vm).dump()}});
    for (const auto &vm : second)
      get.push_back({{"args", {vm.id, user_}}, {"reply", GetReply(vm).dump()}});
    return {{"ListVMs",
             {{{"args", {""}}, {"reply", a.dump()}}, {{"args", {user_}}, {"reply", b.dump()}}}},
            {"GetVM", get}};
  }
  // The session's calls, each as the method and its arguments.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto &call : daemon_->Calls()) {
      std::string text = call.method;
      // An empty argument is written as '' so that it stays visible: a first-pass listing reads
      // "ListVMs ''" and not "ListVMs ".
      for (const auto &arg : call.args) text += " " + (arg.empty() ? "''" : arg);
      out.push_back(text);
    }
    return out;
  }
  // runKiosk as the program runs it without a display, its outcome read as
  // an error: the one line that it wrote, with status 1.
  Status Run(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
             bool resizeGuest) {
    std::ostringstream err;
    const int status =
        runKiosk(nameOrId, {width, height, scale, resizeGuest}, err, {.limits = kQuick});
    // A run that succeeds must write nothing at all.
    if (status == 0) {
      EXPECT_EQ(err.str(), "");
      return {};
    }
    // A failed run must give status 1 and exactly one line. The line is returned without its
    // newline, so that tests can compare it with the plain error text.
    EXPECT_EQ(status, 1);
    std::string line = err.str();
    EXPECT_TRUE(line.ends_with('\n')) << line;
    if (line.ends_with('\n')) line.pop_back();
    // The closing newline is already gone, so one found here means that a second line was written.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    return Fail(line);
  }
  // The run left the bus once it returned.
  bool ClientClosed() {
    // The bus reports a departed client some time after the client closes, so this polls for up to
    // 5 s instead of looking once.
    return testing::WaitUntil([&] { return !daemon_->Gone().empty(); }, 5s);
  }

  const std::string user_ = testing::SessionUserName();
  DbusDaemon bus_{DbusDaemon::Role::kSystem};
  // Empty until Start. Calls() and ClientClosed() dereference it, so they may be used only after
  // Start.
  std::optional<SystemDaemon> daemon_;
};

TEST_F(KioskTest, ShowsTheMachineFullScreenTitledWithItsName) {
  // The wanted machine is second in the list, so taking the first entry without comparing names
  // would fail the test.
  Start(Listing({kGames, kWork}));
  UnixListener socket(testing::UserSocketPath(kWork));
  const Status status = Run("Work", 1024, 768, false, true);
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_EQ(fakeViewer().calls.size(), 1u);
  // The 0 is the scale=false given to Run, and the width and height arrive unchanged.
  EXPECT_EQ(fakeViewer().calls[0], (ViewerCall{"spice+unix://" + testing::UserSocketPath(kWork),
                                               "Work", 1024, 768, 0, 1, 1}));
  // The third slash begins the absolute socket path, which leaves the host part of the URI empty.
  EXPECT_EQ(fakeViewer().calls[0].uri.rfind("spice+unix:///", 0), 0u);
  // There is no StartVM, because a live socket was found before any start was needed.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"Ping", "ListVMs ''", "GetVM " + kWork.id + " ''"}));
  EXPECT_TRUE(ClientClosed());
}

TEST_F(KioskTest, ViewerErrorIsTheResult) {
  Start(Listing({kWork}));
  // Only the system-wide path is live, so the run must move on from the per-user path to this one,
  // as the URI checked below shows.
  UnixListener socket(testing::SystemSocketPath(kWork));
  fakeViewer().result = "failed to initiate SPICE session";
  const Status status = Run(kWork.id, 0, 0, true, true);
  ASSERT_FALSE(status);
  // The viewer's text arrives without a prefix, unlike the listing and start errors in Failures.
  EXPECT_EQ(status.error().Text(), "failed to initiate SPICE session");
  EXPECT_EQ(fakeViewer().calls[0].uri, "spice+unix://" + testing::SystemSocketPath(kWork));
  EXPECT_TRUE(ClientClosed());
}

// With no name to search for, the machine is looked up by its id. The title must be absent, which
// is not the same as an empty title.
TEST_F(KioskTest, MachineWithoutANameHasNoTitle) {
  const TestVm unnamed = vmNamed("", kWork.id);
  Start(Listing({unnamed}));
  UnixListener socket(testing::UserSocketPath(unnamed));
  ASSERT_TRUE(Run(unnamed.id, 800, 600, true, true));
  ASSERT_EQ(fakeViewer().calls.size(), 1u);
  EXPECT_EQ(fakeViewer().calls[0].title, std::nullopt);
}

// Calls resolveVM directly and checks which machine it picks and which requests it needs. The
// second listing is made only if the first has no match, and a machine found is fetched with the
// user of the pass that found it. In the two cases with tricky, both entries match the argument,
// one by name and one by id, and the earlier one wins: a name has no precedence over an id.
TEST_F(KioskTest, ResolvesByNameOrIdExactly) {
  // The name of one machine is the id of the other.
  const TestVm tricky = vmNamed(kWork.id, kGames.id);
  // Success and failure share one field, want, because the check below reduces the result to a
  // single string. In the last case the tab and the byte 0xff must come out as the escapes \t and
  // \xff.
  struct Case {
    const char *name;
    std::vector<TestVm> first, second;
    std::string arg;
    std::string want;  // the chosen machine's id, or the error
    std::vector<std::string> calls;
  } cases[] = {
      {"first pass wins over the second",
       {kWork},
       {vmNamed("Work", kGames.id)},
       "Work",
       kWork.id,
       {"ListVMs ''", "GetVM " + kWork.id + " ''"}},
      {"second pass with the session user",
       {},
       {kWork},
       "Work",
       kWork.id,
       {"ListVMs ''", "ListVMs " + user_, "GetVM " + kWork.id + " " + user_}},
      {"by id",
       {kGames, kWork},
       {},
       kWork.id,
       kWork.id,
       {"ListVMs ''", "GetVM " + kWork.id + " ''"}},
      {"first entry in list order, by name",
       {tricky, kWork},
       {},
       kWork.id,
       tricky.id,
       {"ListVMs ''", "GetVM " + tricky.id + " ''"}},
      {"first entry in list order, by id",
       {kWork, tricky},
       {},
       kWork.id,
       kWork.id,
       {"ListVMs ''", "GetVM " + kWork.id + " ''"}},
      {"letter case counts",
       {kWork},
       {kGames},
       "work",
       "no VM named \"work\"",
       {"ListVMs ''", "ListVMs " + user_}},
      {"an upper-case id does not match",
       {kWork},
       {},
       "0B7C6F39-8D58-4A43-9F0E-5A1B8B1F2C3D",
       "no VM named \"0B7C6F39-8D58-4A43-9F0E-5A1B8B1F2C3D\"",
       {"ListVMs ''", "ListVMs " + user_}},
      {"quoted like Go",
       {},
       {},
       "a \"b\"\t\xff",
       "no VM named \"a \\\"b\\\"\\t\\xff\"",
       {"ListVMs ''", "ListVMs " + user_}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Start(Listing(c.first, c.second));
    auto connected = Await<Result<daemon::Client>>([](Callback<Result<daemon::Client>> done) {
      daemon::NewClient(Context(), std::move(done));
    });
    ASSERT_TRUE(connected) << connected.error().Text();
    // Held in an optional so that it can be destroyed below, while the lookup may still be
    // running.
    std::optional<daemon::Client> client = std::move(*connected);
    using Out = Result<domain::VirtualMachine>;
    // Await returns only after done has been called, but the reset follows as soon as resolveVM
    // returns. A lookup that kept only a reference to the caller's client would then use a
    // destroyed object.
    auto vm = Await<Out>([&](Callback<Out> done) {
      resolveVM(Context(), *client, c.arg, user_, std::move(done));
      // The operation holds the connection; its caller need not.
      client.reset();
    });
    EXPECT_EQ(vm ? vm->ID.String() : vm.error().Text(), c.want);
    auto calls = Calls();
    calls.erase(calls.begin());  // the ping
    EXPECT_EQ(calls, c.calls);
  }
}

// Each case breaks one step of the run. The expected calls show that nothing further is asked of
// the daemon after the failing step, and the viewer must not be opened in any of them.
TEST_F(KioskTest, Failures) {
  // This rule names no arguments to match. Its format and args are filled in on the client's side
  // of the comparison: "%s is not yours" with "Work" must read "Work is not yours".
  const json get_error = {
      {"GetVM", {{{"user_error", {{"format", "%s is not yours"}, {"args", {"Work"}}}}}}}};
  json listing_user_error = Listing({});
  listing_user_error["ListVMs"][0] = {{"args", {""}}, {"user_error", {{"format", "daemon busy"}}}};
  json second_pass_error = Listing({});
  second_pass_error["ListVMs"][1] = {{"args", {user_}}, {"error", "org.x.E"}, {"message", "boom"}};
  // The fetch itself succeeds here, but the configuration it returns has a key without a value, so
  // the failure comes from parsing.
  json bad_toml = Listing({kWork});
  bad_toml["GetVM"][0]["reply"] = json{{"owner", "root"}, {"config", "name = "}}.dump();
  // update replaces the whole GetVM entry, so the listing still finds the machine and only the
  // fetch fails.
  json fetch_fails = Listing({kWork});
  fetch_fails.update(get_error);
  // This case has no live socket, which is what makes the run ask for a start. StartVM gets the
  // session user, although the machine was listed and fetched with an empty one.
  json start_refused = Listing({kWork});
  start_refused["StartVM"] = {{{"error", "org.x.E"}, {"message", "no memory"}}};
  // Passthrough graphics with this status lead to Looking Glass instead of the viewer. The case
  // has a live socket, so the run gets past the socket step and fails on the missing shared-memory
  // file.
  json gpu = Listing({[] {
    TestVm vm = kWork;
    vm.graphics = "passthrough";
    vm.status = "GPUDriversInstalled";
    return vm;
  }()});
  struct Case {
    const char *name;
    json scenario;
    bool live_socket;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"listing fails",
       listing_user_error,
       false,
       "listing VMs: daemon busy",
       {"Ping", "ListVMs ''"}},
      {"second listing fails",
       second_pass_error,
       false,
       "listing VMs: boom",
       {"Ping", "ListVMs ''", "ListVMs " + user_}},
      {"no such machine",
       Listing({kGames}),
       false,
       "no VM named \"Work\"",
       {"Ping", "ListVMs ''", "ListVMs " + user_}},
      {"fetch fails",
       fetch_fails,
       false,
       "Work is not yours",
       {"Ping", "ListVMs ''", "GetVM " + kWork.id + " ''"}},
      {"start refused",
       start_refused,
       false,
       "starting Work: no memory",
       {"Ping", "ListVMs ''", "GetVM " + kWork.id + " ''", "StartVM " + kWork.id + " " + user_}},
      {"GPU machine without shared memory",
       gpu,
       true,
       "looking-glass shared memory: stat /dev/shm/lg-" + kWork.id + ": No such file or directory",
       {"Ping", "ListVMs ''", "GetVM " + kWork.id + " ''"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fakeViewer() = {};
    Start(c.scenario);
    // Scoped to one iteration, so the live socket of one case is gone before the next begins.
    std::optional<UnixListener> socket;
    if (c.live_socket) socket.emplace(testing::UserSocketPath(kWork));
    const Status status = Run("Work", 800, 600, true, true);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.want);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_TRUE(fakeViewer().calls.empty());
    EXPECT_TRUE(ClientClosed());
  }
  // The configuration's own error is passed up unchanged.
  Start(bad_toml);
  const Status status = Run("Work", 800, 600, true, true);
  ASSERT_FALSE(status);
  // The expected text comes from the parser itself, so a change in its wording does not break this
  // test, while a prefix added on the way up does.
  EXPECT_EQ(status.error().Text(), vmconfig::FromTOML("name = ").error().Text());
  EXPECT_TRUE(ClientClosed());
}

// The counterpart of the GPU case in Failures: with passthrough graphics, an earlier, empty or
// unknown status must still open the viewer.
TEST_F(KioskTest, PassthroughBeforeItsDriversOpensTheViewer) {
  for (const char *status : {"LookingGlassInstalled", "", "Bogus"}) {
    SCOPED_TRACE(status);
    fakeViewer() = {};
    TestVm vm = kWork;
    vm.graphics = "passthrough";
    vm.status = status;
    Start(Listing({vm}));
    UnixListener socket(testing::UserSocketPath(vm));
    ASSERT_TRUE(Run("Work", 800, 600, true, true));
    ASSERT_EQ(fakeViewer().calls.size(), 1u);
    EXPECT_EQ(fakeViewer().calls[0].title, "Work");
  }
}

// Without a display the program goes through runKiosk. A system bus that
// takes the connection and never answers ends the run after the connect's
// 5-s limit, with its line and status 1.
TEST_F(KioskTest, SilentBusEndsTheRunWithoutADisplay) {
  // Declared before the listener, so the directory outlives the socket inside it.
  testing::TempDir dir;
  UnixListener silent(dir.Sub("bus"));
  // Replaces the address that SetUp stored. TearDown removes this one as well.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.Sub("bus")).c_str(), 1);
  const char *argv[] = {"quorvel-display", "--kiosk", "Work"};
  std::ostringstream err;
  EXPECT_EQ(launcher::Launch(argv, err), 1);
  EXPECT_EQ(err.str(), "connecting to quorvel-system: context deadline exceeded\n");
  EXPECT_TRUE(fakeViewer().calls.empty());
}

// Start is not called, so the bus runs but nobody owns the service's name. The text after the
// prefix is the bus's own answer.
TEST_F(KioskTest, DaemonNotRunning) {
  const Status status = Run("Work", 800, 600, true, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "connecting to quorvel-system: The name io.lumbrix.Quorvel.System was not provided by "
            "any .service files");
}

}  // namespace
}  // namespace qd::kiosk
