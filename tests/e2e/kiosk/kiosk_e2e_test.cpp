// quorvel-display --kiosk, the built program, in a private mount namespace
// against the quorvel-system stand-in: the viewer under Xvfb on real QEMU,
// the Looking Glass hand-off to a stand-in client, and every error path
// without a display, with its exact standard error and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/process.h"
#include "tests/support/program_copy.h"
#include "tests/support/servers.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DbusDaemon;
using testing::GetReply;
using testing::ListEntry;
using testing::Process;
using testing::ProcessOptions;
using testing::SystemDaemon;
using testing::TempDir;
using testing::TestVm;
using testing::UnixListener;

const std::string kProgram = QD_PROGRAM;
const std::string kLookingGlass = QD_LOOKING_GLASS_STANDIN;
const std::string kViewerModule = QD_VIEWER_MODULE;
#ifdef QD_SLOW_VIEWER_MODULE
const std::string kSlowViewerModule = QD_SLOW_VIEWER_MODULE;
#else
const std::string kSlowViewerModule;
#endif

std::string shmPath(const TestVm &vm) {
  return "/dev/shm/lg-" + vm.id;
}

// A way to the bus at `address` on which each connection reaches the bus only
// `delay` after it was made: the program's connect is still under way once
// what it does beside the connect has begun.
class LateBus {
 public:
  LateBus(const std::string &address, std::chrono::milliseconds delay) : delay_(delay) {
    const auto start = address.find("path=") + 5;
    bus_ = address.substr(start, address.find(',', start) - start);
    if (pipe2(stop_.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("late bus: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~LateBus() {
    close(stop_[1]);
    thread_.join();
    close(stop_[0]);
  }
  LateBus(const LateBus &) = delete;
  LateBus &operator=(const LateBus &) = delete;

  std::string Address() const { return "unix:path=" + path_; }

 private:
  // Whether the test is over.
  bool wait(int fd) {
    std::array<pollfd, 2> fds = {pollfd{fd, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
    return poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents != 0;
  }
  void serve() {
    while (!wait(listener_.Fd())) {
      const int client = accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::this_thread::sleep_for(delay_);
      const int bus = testing::ConnectUnix(bus_);
      if (bus >= 0) {
        relay(client, bus);
        close(bus);
      }
      close(client);
    }
  }
  // Until either side closes or the test is over.
  void relay(int a, int b) {
    std::array<pollfd, 3> fds = {pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0},
                                 pollfd{stop_[0], POLLIN, 0}};
    std::array<char, 65536> buffer;
    while (poll(fds.data(), fds.size(), -1) > 0 && fds[2].revents == 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer.data(), buffer.size());
        if (n <= 0 || write(fds[1 - i].fd, buffer.data(), n) != n) return;
      }
    }
  }

  TempDir dir_;
  const std::string path_ = dir_.Sub("bus");
  UnixListener listener_{path_, 4};
  std::string bus_;
  std::chrono::milliseconds delay_;
  std::array<int, 2> stop_ = {-1, -1};
  std::thread thread_;
};

class KioskE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RemoveSocketDirs();
    std::filesystem::remove(shmPath(vm_));
  }

  SystemDaemon &Start(const json &scenario) {
    daemon_.emplace(bus_.Address(), scenario);
    return *daemon_;
  }
  // The daemon lists the machine in its first pass and answers GetVM for it.
  json Listing(const TestVm &vm) {
    return {{"ListVMs", {{{"args", {""}}, {"reply", json::array({ListEntry(vm)}).dump()}}}},
            {"GetVM", {{{"args", {vm.id, ""}}, {"reply", GetReply(vm).dump()}}}}};
  }
  // The program's environment: the private system bus, and no display
  // unless one is given.
  ProcessOptions Options(const std::string &display = "") {
    ProcessOptions o;
    o.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_.Address();
    o.env["DISPLAY"] = display.empty() ? std::nullopt : std::optional(display);
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    o.env["HOME"] = home_.Path();
    o.env["XDG_RUNTIME_DIR"] = home_.Path();
    o.env["GSETTINGS_BACKEND"] = "memory";
    o.env["NO_AT_BRIDGE"] = "1";
    return o;
  }
  testing::CommandResult Kiosk(const std::vector<std::string> &args, const ProcessOptions &o,
                               std::chrono::milliseconds timeout = 60s) {
    std::vector<std::string> argv = {kProgram, "--kiosk"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunCommand(argv, o, timeout);
  }

  const std::string user_ = testing::SessionUserName();
  TestVm vm_;
  TempDir home_;
  // Reached by another account too (UnknownSessionUser).
  DbusDaemon bus_{DbusDaemon::Role::kSystem, TempDir::Reach::kEveryone};
  std::optional<SystemDaemon> daemon_;
};

// X11 properties of a window, as xprop prints them.
std::string windowProperty(const std::string &display, const std::string &window,
                           const std::string &property) {
  ProcessOptions o;
  o.env["DISPLAY"] = display;
  return testing::RunCommand({"xprop", "-id", window, property}, o, 10s).out;
}

// The top-level window titled exactly `title`, or empty text.
std::string windowTitled(const std::string &display, const std::string &title) {
  ProcessOptions o;
  o.env["DISPLAY"] = display;
  auto r = testing::RunCommand({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                               o, 10s);
  std::istringstream lines(r.out);
  std::string window;
  std::getline(lines, window);
  return window;
}

// Whether process `pid` holds a connection to the unix socket at `path`: one
// of its sockets is the peer of a connection that the listener accepted.
bool connectedTo(pid_t pid, const std::string &path) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  // "u_str ESTAB 0 0 <path> <inode> * <peer inode>" for the listener's side.
  const auto ss = testing::RunCommand({"ss", "-x", "-n", "-a"}, {}, 10s);
  std::istringstream lines(ss.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    if (f.size() >= 8 && f[1] == "ESTAB" && f[4] == path && inodes.count(f[7]) > 0) return true;
  }
  return false;
}

struct ShownViewer {
  std::string window;
  std::string name;
  std::string state;
};

// Waits for the kiosk window titled `title` and reads its properties.
ShownViewer awaitWindow(const std::string &display, const std::string &title, Process &program) {
  ShownViewer shown;
  testing::WaitUntil(
      [&] {
        shown.window = windowTitled(display, title);
        return !shown.window.empty() || !program.Running();
      },
      60s);
  if (shown.window.empty()) return shown;
  // The window manager sets the full-screen state a moment after mapping.
  testing::WaitUntil(
      [&] {
        shown.state = windowProperty(display, shown.window, "_NET_WM_STATE");
        return shown.state.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
      },
      10s);
  shown.name = windowProperty(display, shown.window, "_NET_WM_NAME");
  return shown;
}

TEST_F(KioskE2eTest, ShowsALiveMachineFullScreen) {
  testing::XServer x;
  auto &daemon = Start(Listing(vm_));
  testing::MakeParentDirs(testing::UserSocketPath(vm_));
  testing::Qemu qemu(testing::UserSocketPath(vm_));
  // A live socket in the system directory too: the per-user one wins.
  UnixListener decoy(testing::SystemSocketPath(vm_));
  ProcessOptions o = Options(x.Display());
  o.stderr_path = home_.Sub("stderr");
  Process program({kProgram, "--kiosk", "-title", "Ignored", "-width", "800", vm_.name}, o);

  const ShownViewer shown = awaitWindow(x.Display(), vm_.name, program);
  ASSERT_FALSE(shown.window.empty()) << testing::ReadFile(home_.Sub("stderr"));
  EXPECT_EQ(shown.name, "_NET_WM_NAME(UTF8_STRING) = \"Work\"\n");
  EXPECT_NE(shown.state.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << shown.state;
  EXPECT_TRUE(
      testing::WaitUntil([&] { return connectedTo(program.Pid(), qemu.SocketPath()); }, 60s));
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM"}));
  // The connection stays open while the viewer runs.
  EXPECT_TRUE(daemon.Gone().empty());
  program.Stop();
}

TEST_F(KioskE2eTest, ShowsALiveMachineAtALongSocketPath) {
  testing::XServer x;
  TestVm vm = vm_;
  vm.addr = std::string(100, 'a') + "/spice.sock";
  auto &daemon = Start(Listing(vm));
  testing::MakeParentDirs(testing::UserSocketPath(vm));
  testing::Qemu qemu(testing::UserSocketPath(vm));
  ProcessOptions o = Options(x.Display());
  o.stderr_path = home_.Sub("stderr");
  Process program({kProgram, "--kiosk", vm.name}, o);

  const ShownViewer shown = awaitWindow(x.Display(), vm.name, program);
  ASSERT_FALSE(shown.window.empty()) << testing::ReadFile(home_.Sub("stderr"));
  // The socket's address is the name QEMU bound it under.
  EXPECT_TRUE(testing::WaitUntil([&] { return connectedTo(program.Pid(), "spice.sock"); }, 60s));
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM"}));
  program.Stop();
}

TEST_F(KioskE2eTest, StartsTheMachineAndWaitsForItsSocket) {
  testing::XServer x;
  const std::string path = testing::UserSocketPath(vm_);
  testing::MakeParentDirs(path);
  json scenario = Listing(vm_);
  // Like the daemon, the stand-in answers before the socket is there: QEMU
  // starts once the answer has gone out, when the test opens the gate.
  const std::string gate = home_.Sub("start-qemu");
  std::vector<std::string> start = {
      "sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.05; done; exec \"$@\"", gate};
  for (const std::string &arg : testing::QemuCommand(path)) start.push_back(arg);
  scenario["StartVM"] = {
      {{"args", {vm_.id, user_}}, {"hold", true}, {"run", start}, {"reply_body", "()"}}};
  auto &daemon = Start(scenario);
  ProcessOptions o = Options(x.Display());
  o.stderr_path = home_.Sub("stderr");
  Process program({kProgram, "--kiosk", vm_.id}, o);
  ASSERT_TRUE(daemon.WaitHeld("StartVM")) << testing::ReadFile(home_.Sub("stderr"));
  ASSERT_TRUE(daemon.Release("StartVM"));
  testing::WriteFile(gate, "");

  const ShownViewer shown = awaitWindow(x.Display(), vm_.name, program);
  ASSERT_FALSE(shown.window.empty()) << testing::ReadFile(home_.Sub("stderr"));
  EXPECT_NE(shown.state.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << shown.state;
  EXPECT_TRUE(testing::WaitUntil([&] { return connectedTo(program.Pid(), path); }, 60s));
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM", "StartVM"}));
  program.Stop();
  daemon.Stop();  // and the QEMU it started
}

TEST_F(KioskE2eTest, HandsAGpuMachineToLookingGlass) {
  TestVm vm = vm_;
  vm.name = "Gaming Rig";
  vm.graphics = "passthrough";
  vm.status = "GPUDriversInstalled";
  Start(Listing(vm));
  UnixListener socket(testing::UserSocketPath(vm));
  testing::WriteFile(shmPath(vm), "");
  TempDir bin;
  std::filesystem::copy_file(kLookingGlass, bin.Sub("looking-glass-client"));
  chmod(bin.Sub("looking-glass-client").c_str(), 0755);

  ProcessOptions o = Options();
  o.env["PATH"] = "/nonexistent:" + bin.Path() + ":/usr/bin:/bin";
  o.env["LG_STANDIN_RECORD"] = home_.Sub("lg.json");
  o.env["LG_STANDIN_EXIT"] = "7";
  o.env["QD_MARKER"] = "passed on";
  o.stdout_path = home_.Sub("stdout");
  o.stderr_path = home_.Sub("stderr");
  Process program({kProgram, "--kiosk", "Gaming Rig"}, o);
  const auto status = program.Wait(30s);
  ASSERT_TRUE(status);
  // The client's exit status is the process's.
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 7) << testing::ReadFile(home_.Sub("stderr"));
  EXPECT_EQ(testing::ReadFile(home_.Sub("stderr")), "");

  const json record = json::parse(testing::ReadFile(home_.Sub("lg.json")));
  EXPECT_EQ(record["pid"], program.Pid());  // replaced, not forked
  const std::vector<std::string> want = {bin.Sub("looking-glass-client"),
                                         "-T",
                                         "egl:doubleBuffer=no",
                                         "win:title=Gaming Rig",
                                         "win:fullScreen=yes",
                                         "spice:host=" + testing::UserSocketPath(vm),
                                         "spice:port=0",
                                         "app:shmFile=" + shmPath(vm)};
  EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(record["env"]["QD_MARKER"], "passed on");
  EXPECT_EQ(record["env"]["DBUS_SYSTEM_BUS_ADDRESS"], bus_.Address());
  EXPECT_EQ(record["env"]["PATH"], *o.env["PATH"]);
  // The client got the same descriptors as when started directly from here:
  // the daemon connection, a socket, is close-on-exec.
  o.env["LG_STANDIN_RECORD"] = home_.Sub("direct.json");
  Process direct({bin.Sub("looking-glass-client")}, o);
  ASSERT_TRUE(direct.Wait(30s));
  const json baseline = json::parse(testing::ReadFile(home_.Sub("direct.json")));
  EXPECT_EQ(record["fds"], baseline["fds"]);
  for (const auto &[fd, target] : record["fds"].items()) {
    EXPECT_EQ(target.get<std::string>().rfind("socket:", 0), std::string::npos) << fd;
  }
  EXPECT_EQ(record["fds"]["0"], "/dev/null");
}

TEST_F(KioskE2eTest, HandsALongSocketPathToLookingGlassThroughADescriptor) {
  TestVm vm = vm_;
  vm.graphics = "passthrough";
  vm.status = "GPUDriversInstalled";
  vm.addr = std::string(100, 'a') + "/spice.sock";
  Start(Listing(vm));
  UnixListener socket(testing::UserSocketPath(vm));
  testing::WriteFile(shmPath(vm), "");
  TempDir bin;
  std::filesystem::copy_file(kLookingGlass, bin.Sub("looking-glass-client"));
  chmod(bin.Sub("looking-glass-client").c_str(), 0755);
  ProcessOptions o = Options();
  o.env["PATH"] = bin.Path() + ":/usr/bin:/bin";
  o.env["LG_STANDIN_RECORD"] = home_.Sub("lg.json");
  o.stderr_path = home_.Sub("stderr");
  Process program({kProgram, "--kiosk", vm.name}, o);
  const auto status = program.Wait(30s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << testing::ReadFile(home_.Sub("stderr"));

  // The client is given a name that fits a socket address, for a descriptor
  // of the socket that it inherited.
  const json record = json::parse(testing::ReadFile(home_.Sub("lg.json")));
  const std::string host = record["argv"].at(5).get<std::string>();
  const std::string prefix = "spice:host=/proc/self/fd/";
  ASSERT_EQ(host.rfind(prefix, 0), 0u) << host;
  EXPECT_EQ(record["fds"][host.substr(prefix.size())], testing::UserSocketPath(vm));
}

TEST_F(KioskE2eTest, ErrorsWithoutADisplay) {
  const TestVm gpu = [&] {
    TestVm vm = vm_;
    vm.graphics = "passthrough";
    vm.status = "GPUDriversInstalled";
    return vm;
  }();
  const std::string lgInCwd = home_.Sub("cwd");
  std::filesystem::create_directories(lgInCwd);
  std::filesystem::copy_file(kLookingGlass, lgInCwd + "/looking-glass-client");
  const auto gpuReady = [&](json &s) {
    s = Listing(gpu);
    testing::MakeParentDirs(testing::UserSocketPath(gpu));
    testing::WriteFile(shmPath(gpu), "");
  };
  std::optional<UnixListener> gpuSocket;

  struct Case {
    const char *name;
    // Sets up the scenario (null: no daemon) and the program's environment.
    std::function<void(json &, ProcessOptions &)> arrange;
    std::vector<std::string> args;
    std::string want;  // the whole standard error
  } cases[] = {
      {"no daemon",
       [&](json &s, ProcessOptions &) { s = nullptr; },
       {"Work"},
       "connecting to quorvel-system: The name io.lumbrix.Quorvel.System was not provided by any "
       ".service files\n"},
      {"no bus",
       [&](json &, ProcessOptions &o) {
         o.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/bus";
       },
       {"Work"},
       "connecting to quorvel-system: Could not connect: No such file or directory\n"},
      {"ping answered with an error",
       [&](json &s, ProcessOptions &) {
         s["Ping"] = {{{"error", "io.lumbrix.Quorvel.Error"}, {"message", "shutting down"}}};
       },
       {"Work"},
       "connecting to quorvel-system: shutting down\n"},
      {"no such machine",
       [&](json &s, ProcessOptions &) {
         s = Listing(vm_);
         s["ListVMs"].push_back({{"args", {user_}}, {"reply", "[]"}});
       },
       {"Nobody's \"VM\""},
       "no VM named \"Nobody's \\\"VM\\\"\"\n"},
      {"listing refused",
       [&](json &s, ProcessOptions &) {
         s["ListVMs"] = {
             {{"user_error", {{"format", "access to %s denied"}, {"args", {"VM list"}}}}}};
       },
       {"Work"},
       "listing VMs: access to VM list denied\n"},
      {"bad listing",
       [&](json &s, ProcessOptions &) {
         s["ListVMs"] = {{{"reply", "{}"}}};
       },
       {"Work"},
       "listing VMs: json: cannot decode object into a VM list\n"},
      {"start refused",
       [&](json &s, ProcessOptions &) {
         s = Listing(vm_);
         s["StartVM"] = {{{"error", "io.lumbrix.Quorvel.Error"}, {"message", "not enough memory"}}};
       },
       {"Work"},
       "starting Work: not enough memory\n"},
      {"no shared memory",
       [&](json &s, ProcessOptions &) {
         gpuReady(s);
         std::filesystem::remove(shmPath(gpu));
         gpuSocket.emplace(testing::UserSocketPath(gpu));
       },
       {"Work"},
       "looking-glass shared memory: stat /dev/shm/lg-" + gpu.id + ": No such file or directory\n"},
      {"no client on PATH",
       [&](json &s, ProcessOptions &o) {
         gpuReady(s);
         gpuSocket.emplace(testing::UserSocketPath(gpu));
         o.env["PATH"] = "/nonexistent";
       },
       {"Work"},
       "exec: \"looking-glass-client\": executable file not found in $PATH\n"},
      {"client only in the working directory",
       [&](json &s, ProcessOptions &o) {
         gpuReady(s);
         gpuSocket.emplace(testing::UserSocketPath(gpu));
         o.env["PATH"] = "/nonexistent::/usr/bin";
         o.env["LG_STANDIN_RECORD"] = lgInCwd + "/ran";
         o.working_dir = lgInCwd;
       },
       {"Work"},
       "exec: \"looking-glass-client\": cannot run executable found relative to current "
       "directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    gpuSocket.reset();
    json scenario = json::object();
    ProcessOptions o = Options();
    c.arrange(scenario, o);
    daemon_.reset();
    if (!scenario.is_null()) Start(scenario);
    const auto r = Kiosk(c.args, o);
    EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_FALSE(std::filesystem::exists(lgInCwd + "/ran"));
  }
}

// Without a display the flow never loads the viewer's module, nor GTK with it:
// a run that fails in the daemon's calls pays for neither.
TEST_F(KioskE2eTest, WithoutADisplayTheViewerIsNeverLoaded) {
  json scenario = Listing(vm_);
  scenario["ListVMs"][0]["hold"] = true;
  scenario["StartVM"] = {{{"error", "io.lumbrix.Quorvel.Error"}, {"message", "not enough memory"}}};
  auto &daemon = Start(scenario);
  ProcessOptions o = Options();
  o.stderr_path = home_.Sub("stderr");
  Process program({kProgram, "--kiosk", vm_.name}, o);
  ASSERT_TRUE(daemon.WaitHeld("ListVMs")) << testing::ReadFile(home_.Sub("stderr"));
  const std::string maps = testing::ReadFile("/proc/" + std::to_string(program.Pid()) + "/maps");
  EXPECT_EQ(maps.find("quorvel-display-viewer"), std::string::npos);
  EXPECT_EQ(maps.find("libgtk-3"), std::string::npos);
  ASSERT_TRUE(daemon.Release("ListVMs"));
  const auto status = program.Wait(30s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(testing::ReadFile(home_.Sub("stderr")), "starting Work: not enough memory\n");
}

// With a display named but no viewer module beside the program, there is
// nothing the machine could be shown in: the run says so in one line, and the
// machine, which is not running, is never started.
TEST_F(KioskE2eTest, WithoutItsViewerModuleTheMachineIsNotStarted) {
  json scenario = Listing(vm_);
  scenario["StartVM"] = {{{"reply", "started"}}};
  auto &daemon = Start(scenario);
  TempDir elsewhere;
  const std::string program = elsewhere.Sub("quorvel-display");
  std::filesystem::copy_file(kProgram, program);
  std::vector<std::string> argv = {program, "--kiosk", vm_.name};
  const auto r = testing::RunCommand(argv, Options(":99"), 60s);
  EXPECT_TRUE(r.err.starts_with("loading the viewer: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.ExitCode(), 1);
  // The daemon may be asked about the machine while the module loads, but
  // nothing is started before the module is known to load.
  const auto methods = daemon.Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "StartVM"), 0);
}

TEST_F(KioskE2eTest, TheDaemonAnswersWhileTheViewerLoads) {
  if (kSlowViewerModule.empty()) GTEST_SKIP() << "the slow module is built on x86-64 only";
  // The module takes longer to load than the run gives the bus to answer:
  // the flow goes on beside the load all the same, to the daemon's refusal.
  // Having no window to offer, the module leaves the failure as a line.
  json scenario = Listing(vm_);
  scenario["ListVMs"] = {
      {{"user_error", {{"format", "access to %s denied"}, {"args", {"VM list"}}}}}};
  auto &daemon = Start(scenario);
  // The bus answers the connect once the load has begun.
  const LateBus late(bus_.Address(), 1s);
  ProcessOptions options = Options(":99");
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = late.Address();
  const testing::ProgramCopy copy(kProgram, kViewerModule, kSlowViewerModule);
  const auto r = testing::RunCommand({copy.Program(), "--kiosk", vm_.name}, options, 60s);
  EXPECT_EQ(r.err, "listing VMs: access to VM list denied\n");
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs"}));
}

TEST_F(KioskE2eTest, UnknownSessionUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // The program runs as www-data in a mount namespace of its own whose
  // /etc/passwd lacks that account. The bus, outside it, still knows the
  // user and lets it connect.
  Start(Listing(vm_));
  testing::WriteFile(home_.Sub("passwd"), "root:x:0:0:root:/root:/bin/sh\n");
  const auto r = testing::RunCommand(
      {"unshare", "--mount", "sh", "-c",
       "mount --bind \"$0\" /etc/passwd && exec setpriv --reuid=33 --regid=33 --clear-groups "
       "\"$1\" --kiosk Work",
       home_.Sub("passwd"), kProgram},
      Options(), 60s);
  EXPECT_EQ(r.err, "resolving session user: user: unknown userid 33\n");
  EXPECT_EQ(r.ExitCode(), 1);
}

TEST_F(KioskE2eTest, SocketNotReadyAfterAMinute) {
  if (std::getenv("QD_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set QD_SLOW_TESTS=1 to run";
  json scenario = Listing(vm_);
  scenario["StartVM"] = {{{"reply", "started"}}};
  auto &daemon = Start(scenario);
  const auto r = Kiosk({"Work"}, Options(), 120s);
  EXPECT_EQ(r.err, "Work: SPICE socket not ready after 1m0s\n");
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_EQ(daemon.Methods(), (std::vector<std::string>{"Ping", "ListVMs", "GetVM", "StartVM"}));
}

}  // namespace
}  // namespace qd
