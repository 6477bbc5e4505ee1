// Socket discovery and the start-up wait, against the quorvel-system stand-in.
#include "cmd/quorvel-display/kiosk/socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/location/location.h"
#include "internal/vmconfig/from_toml.h"
#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/servers.h"

namespace qd::kiosk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DbusDaemon;
using testing::SystemDaemon;
using testing::TestVm;
using testing::UnixListener;

// Throws on a configuration that does not parse, so a mistake in a test's machine shows the
// parser's text instead of a confusing later failure.
domain::VirtualMachine record(const TestVm &vm) {
  auto decoded = vmconfig::FromTOML(testing::ConfigToml(vm));
  if (!decoded) throw std::runtime_error(decoded.error().Text());
  return *decoded;
}

// Short limits, so that the waits of these tests take a moment, not minutes.
constexpr WaitLimits kQuick{300ms, 3s, 1500ms, 100ms};

// Each operation runs to its end through Await, as the program runs it
// without a display.
bool isLive(const std::string &path, std::chrono::milliseconds timeout = 2s) {
  return Await<bool>([&](Callback<bool> done) { socketIsLive(path, timeout, std::move(done)); });
}
// Returns the first live candidate's path, or an empty string if none is live.
std::string socketFor(const domain::VirtualMachine &vm, const std::string &user) {
  return Await<std::string>(
      [&](Callback<std::string> done) { spiceSocketFor(vm, user, {}, std::move(done)); });
}
// Finds a live socket or has the machine started and waits for one. It gives the path or the error
// that ended the attempt. The events are optional, and only the test that acts at the moment of
// starting passes its own.
Result<std::string> ensure(const daemon::Client &client, const domain::VirtualMachine &vm,
                           const std::string &user, const WaitLimits &limits,
                           SocketEvents events = {}) {
  return Await<Result<std::string>>([&](Callback<Result<std::string>> done) {
    ensureSpiceSocket(Context(), client, vm, user, limits, events, std::move(done));
  });
}

// A path counts as live only if something accepts a connection there; the existence of a file is
// not enough. The deep paths exceed the 108 bytes that a Linux socket address holds, yet a live
// one must be found and a stale one refused just like the short ones.
TEST(SocketIsLiveTest, OnlyAListeningSocketIsLive) {
  testing::TempDir dir;
  // Paths in here are longer than a socket address holds.
  const std::string deep = dir.Sub(std::string(120, 'd'));
  UnixListener listener(dir.Sub("live"));
  UnixListener deep_listener(deep + "/live");
  // A stale socket is a socket file that nobody listens on any more.
  testing::MakeStaleSocket(dir.Sub("stale"));
  testing::MakeStaleSocket(deep + "/stale");
  testing::WriteFile(dir.Sub("file"), "");
  std::filesystem::create_directory(dir.Sub("dir"));
  for (const std::string &path : {dir.Sub("live"), deep + "/live"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(isLive(path));
  }
  // Each must give a plain false, including the empty path and the 300-character element, which is
  // over Linux's limit of 255 for a file name.
  for (const std::string &path :
       {dir.Sub("stale"), dir.Sub("missing"), dir.Sub("file"), dir.Sub("dir"), std::string(),
        dir.Sub(std::string(120, 'x')), deep + "/stale", deep + "/missing",
        dir.Sub(std::string(300, 'x') + "/live")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(isLive(path));
  }
}

TEST(SocketIsLiveTest, GivesUpOnAConnectThatHangs) {
  testing::TempDir dir;
  // With the backlog at 0 and then filled, a further connect is neither accepted nor refused. Only
  // the 200 ms limit can end the attempt.
  UnixListener listener(dir.Sub("busy"), 0);
  listener.FillBacklog();
  EXPECT_FALSE(isLive(dir.Sub("busy"), 200ms));
}

// Units start at the largest one needed and the smaller ones follow even when zero, so 3600 s is
// "1h0m0s". For 90250 ms, one minute leaves 30.25 s, which gives "1m30.25s" without trailing
// zeros. Values under a second are printed in ms, except zero, which is "0s".
TEST(FormatDurationTest, PrintsLikeGo) {
  struct Case {
    std::chrono::milliseconds d;
    const char *want;
  } cases[] = {{60s, "1m0s"},    {0ms, "0s"},           {2s, "2s"},        {1500ms, "1.5s"},
               {500ms, "500ms"}, {90250ms, "1m30.25s"}, {3600s, "1h0m0s"}, {3723s, "1h2m3s"}};
  for (const auto &c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

class SpiceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.Address().c_str(), 1);
    testing::RemoveSocketDirs();
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  daemon::Client Connect(const json &scenario) {
    daemon_.emplace(bus_.Address(), scenario);
    auto client = Await<Result<daemon::Client>>([](Callback<Result<daemon::Client>> done) {
      daemon::NewClient(Context(), std::move(done));
    });
    // A gtest ASSERT cannot be used in a function that returns a value, so a failed connection
    // ends the test by throwing.
    if (!client) throw std::runtime_error(client.error().Text());
    return std::move(*client);
  }

  const std::string user_ = testing::SessionUserName();
  TestVm vm_;
  DbusDaemon bus_{DbusDaemon::Role::kSystem};
  // Declared last, so it is destroyed before the bus that it is connected to.
  std::optional<SystemDaemon> daemon_;
};

// First only the system-wide socket is live and is chosen. Once the per-user one is live too, it
// takes over.
TEST_F(SpiceSocketTest, PerUserDirectoryComesFirst) {
  UnixListener system(testing::SystemSocketPath(vm_));
  EXPECT_EQ(socketFor(record(vm_), user_), testing::SystemSocketPath(vm_));
  UnixListener user(testing::UserSocketPath(vm_));
  EXPECT_EQ(socketFor(record(vm_), user_), testing::UserSocketPath(vm_));
}

// The leading slash does not make the address absolute: it is still placed under the machine's
// directory. "sub/.." is removed as text, although no directory sub exists, and the double slash
// becomes one, which leaves run/spice.sock.
TEST_F(SpiceSocketTest, AddressIsJoinedLexically) {
  TestVm vm = vm_;
  vm.addr = "/sub/../run//spice.sock";
  UnixListener listener(location::SystemRuntimeDir() + "/vm/" + vm.id + "/run/spice.sock");
  EXPECT_EQ(socketFor(record(vm), user_),
            location::SystemRuntimeDir() + "/vm/" + vm.id + "/run/spice.sock");
}

TEST_F(SpiceSocketTest, EmptyAddressIsNeverLive) {
  TestVm vm = vm_;
  vm.addr = "";
  // The machine's directory itself is the candidate; a directory is no socket.
  std::filesystem::create_directories(location::SystemRuntimeDir() + "/vm/" + vm.id);
  EXPECT_EQ(socketFor(record(vm), user_), "");
}

// The 100-character directory makes the path too long for a socket address, but it is within the
// file system's limits. It must be used as it is, and the lone Ping shows that no start was
// requested.
TEST_F(SpiceSocketTest, LongSocketPathIsTriedLikeAnyOther) {
  daemon::Client client = Connect({});
  TestVm vm = vm_;
  vm.addr = std::string(100, 'a') + "/spice.sock";
  UnixListener listener(testing::UserSocketPath(vm));
  auto path = ensure(client, record(vm), user_, kQuick);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, testing::UserSocketPath(vm));
  EXPECT_EQ(daemon_->Methods(), std::vector<std::string>{"Ping"});
}

// No start could make such a path usable, so the error must come before StartVM is sent. The lone
// Ping shows that it does.
TEST_F(SpiceSocketTest, UnreachableSocketPathFailsAtOnce) {
  // Each element has 200 characters, which is allowed for a file name, so only the total length is
  // at fault. The loop stops after 21 rounds of 201 characters, at 4221, above Linux's path limit
  // of 4096.
  std::string longer_than_a_path;
  while (longer_than_a_path.size() < 4200) longer_than_a_path += std::string(200, 'p') + "/";
  const struct {
    const char *what;
    std::string addr;
  } cases[] = {
      {"an element longer than a file name", std::string(300, 'n') + "/spice.sock"},
      {"longer than a path", longer_than_a_path + "spice.sock"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    daemon::Client client = Connect({});
    TestVm vm = vm_;
    vm.addr = c.addr;
    auto path = ensure(client, record(vm), user_, kQuick);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(),
              "Work: SPICE socket path too long: " + testing::UserSocketPath(vm));
    EXPECT_EQ(daemon_->Methods(), std::vector<std::string>{"Ping"});
  }
}

TEST_F(SpiceSocketTest, UnknownUserSkipsTheRelativeCandidate) {
  if (geteuid() != 0) GTEST_SKIP() << "only root looks other users up";
  // A live socket at the relative path "vm/<id>/<addr>" in the working
  // directory must not be taken for the machine's.
  testing::TempDir cwd;
  // Without a runtime directory for the unknown user, joining the rest of the path would give a
  // relative one, and this socket would then answer.
  UnixListener decoy(cwd.Sub("vm/" + vm_.id + "/" + vm_.addr));
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(cwd.Path());
  // Looked up before the system-wide socket exists, so the result must be empty. The second lookup
  // shows that the remaining candidate is still tried.
  const std::string none = socketFor(record(vm_), "no-such-user-here");
  UnixListener system(testing::SystemSocketPath(vm_));
  const std::string found = socketFor(record(vm_), "no-such-user-here");
  // Restored before the checks and before the temporary directory goes away.
  std::filesystem::current_path(previous);
  EXPECT_EQ(none, "");
  EXPECT_EQ(found, testing::SystemSocketPath(vm_));
}

// The scenario has no rules at all, so a live socket has to be enough without any request after
// the Ping.
TEST_F(SpiceSocketTest, LiveSocketNeedsNoStart) {
  daemon::Client client = Connect({});
  UnixListener listener(testing::UserSocketPath(vm_));
  auto path = ensure(client, record(vm_), user_, kQuick);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, testing::UserSocketPath(vm_));
  EXPECT_EQ(daemon_->Methods(), std::vector<std::string>{"Ping"});
}

TEST_F(SpiceSocketTest, StartedMachineIsAwaited) {
  // The stand-in starts a real QEMU whose socket appears a moment later, at a
  // stale socket's place.
  const std::string path = testing::UserSocketPath(vm_);
  // The wait must not take this leftover for the machine's socket, and must keep trying the path
  // until QEMU listens there.
  testing::MakeStaleSocket(path);
  const std::string qemu =
      "sleep 0.5; rm -f '" + path +
      "'; exec qemu-system-x86_64 -machine pc -m 64 -display none -nodefaults -vga qxl "
      "-spice unix=on,addr='" +
      path + "',disable-ticketing=on";
  daemon::Client client = Connect({{"StartVM", {{{"run", {"sh", "-c", qemu}}, {"reply", ""}}}}});
  WaitLimits limits = kQuick;
  // A real QEMU can take longer to open its socket than the 1.5 s in kQuick.
  limits.ready = 30s;
  auto found = ensure(client, record(vm_), user_, limits);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, path);
  const auto calls = daemon_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "StartVM");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{vm_.id, user_}));
  daemon_->Stop();
}

// Whatever way the start fails, the error begins with "starting" and the machine's name, and the
// calls end with StartVM.
TEST_F(SpiceSocketTest, StartFailures) {
  struct Case {
    const char *name;
    json rule;
    std::string want;
  } cases[] = {
      {"refused",
       {{"error", "io.lumbrix.Quorvel.Error"}, {"message", "VM is locked"}},
       "starting Work: VM is locked"},
      {"user error",
       {{"user_error", {{"format", "%s has no disk"}, {"args", {"Work"}}}}},
       "starting Work: Work has no disk"},
      {"no answer in time", {{"no_reply", true}}, "starting Work: context deadline exceeded"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    daemon::Client client = Connect({{"StartVM", {c.rule}}});
    WaitLimits limits = kQuick;
    // Limits the wait for the answer to StartVM, which is what ends the case without a reply.
    limits.start = 500ms;
    auto found = ensure(client, record(vm_), user_, limits);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Text(), c.want);
    EXPECT_EQ(daemon_->Methods(), (std::vector<std::string>{"Ping", "StartVM"}));
  }
}

TEST_F(SpiceSocketTest, TheWaitKeepsItsConnectionWhenTheCallerLetsGo) {
  std::optional<daemon::Client> client = Connect({{"StartVM", {{{"reply_body", "()"}}}}});
  std::optional<UnixListener> listener;
  SocketEvents events;
  // The socket appears only when the start is announced. The first look therefore finds nothing
  // and the start is really requested, while the wait after it succeeds.
  events.starting = [&] { listener.emplace(testing::UserSocketPath(vm_)); };
  // ensureSpiceSocket receives the client by reference, and the caller destroys it as soon as the
  // call returns. The StartVM in the list below shows that the operation kept the connection for
  // itself.
  auto found = Await<Result<std::string>>([&](Callback<Result<std::string>> done) {
    ensureSpiceSocket(Context(), *client, record(vm_), user_, kQuick, events, std::move(done));
    // Gone before the start request is sent.
    client.reset();
  });
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, testing::UserSocketPath(vm_));
  EXPECT_EQ(daemon_->Methods(), (std::vector<std::string>{"Ping", "StartVM"}));
}

// The start is answered but no socket follows, so the wait runs out. The 1.5s in the message is
// the third value of kQuick, 1500 ms, written in the form that FormatDurationTest checks.
TEST_F(SpiceSocketTest, SocketThatNeverComesUp) {
  daemon::Client client = Connect({{"StartVM", {{{"reply_body", "()"}}}}});
  auto found = ensure(client, record(vm_), user_, kQuick);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "Work: SPICE socket not ready after 1.5s");
}

}  // namespace
}  // namespace qd::kiosk
