/*
 * Starts the servers that tests talk to: Xvfb, Xorg with a dummy driver, QEMU with SPICE, D-Bus
 * daemons and the accessibility bus. Each constructor launches its process and returns only when
 * the server is ready, which it learns from a line on the child's fd 3 or by polling, and throws
 * otherwise. Both X servers also get an openbox before they count as ready. Logs go to files in
 * the object's temporary directory, and some error messages quote them. Screenshots and key events
 * are read back through external tools and QEMU's log.
 */
#include "tests/support/servers.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace qd::testing {

using namespace std::chrono_literals;

namespace {

// Reads what a child writes to its fd 3 up to the first line break.
class LinePipe {
 public:
  LinePipe() {
    // Both ends close on exec, so no other child inherits them. Process duplicates the write end
    // to fd 3 of the one child meant to have it, and that copy stays open.
    if (pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~LinePipe() {
    closeWriteEnd();
    close(fds_[0]);
  }
  int WriteEnd() const { return fds_[1]; }
  void closeWriteEnd() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  std::string ReadLine(std::chrono::milliseconds timeout) {
    // This process must give up its own write end first. Otherwise a child that dies without
    // writing would never cause an end of file, and the read would wait for the whole timeout.
    closeWriteEnd();
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The time left is worked out anew for each byte, so the timeout covers the whole line and a
      // slow writer cannot stretch it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      // Reading single bytes stops exactly at the line break. An end of file or an error leaves
      // the loop and is reported with the part read so far.
      if (read(fds_[0], &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    throw std::runtime_error("no line from child (got \"" + line + "\")");
  }

 private:
  int fds_[2] = {-1, -1};
};

// The stdout path stays empty, so the child's standard output goes to /dev/null and only its
// standard error is kept.
ProcessOptions logTo(const std::string &stderr_path, int fd3 = -1) {
  ProcessOptions options;
  options.stderr_path = stderr_path;
  options.pass_fd3 = fd3;
  return options;
}

// A window manager that follows the EWMH standard sets this property on the root window to the id
// of a window of its own, so a window id in the output shows that one has taken over the screen.
bool windowManagerRunning(const std::string &display) {
  ProcessOptions options;
  options.env["DISPLAY"] = display;
  auto result = RunCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, options, 5s);
  return result.ExitCode() == 0 && result.out.find("window id") != std::string::npos;
}

// openbox on `display`, once it manages the screen (full screen needs a
// window manager).
Process startWindowManager(const std::string &display, const TempDir &dir) {
  ProcessOptions options = logTo(dir.Sub("openbox.log"));
  // G_SLICE=always-malloc, which the sanitizer build's tests run under, makes
  // openbox stop answering full-screen requests.
  options.env = {{"DISPLAY", display}, {"HOME", dir.Path()}, {"G_SLICE", std::nullopt}};
  Process wm({"openbox", "--sm-disable"}, options);
  // If this times out, the throw destroys wm, which stops openbox. On success the caller takes
  // over the process.
  if (!WaitUntil([&] { return windowManagerRunning(display); }, 15s)) {
    throw std::runtime_error("openbox did not start on " + display);
  }
  return wm;
}

// The dummy driver's screen, large enough for two 1280x720 monitors side by
// side, with the one mode that both outputs take.
constexpr char kXorgConfig[] = R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
  Option "AllowMouseOpenFail" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "mon"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
  Modeline "1280x720" 74.25 1280 1390 1430 1650 720 725 730 750
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "mon"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 720
  EndSubSection
EndSection
)";

}  // namespace

XServer::XServer(int width, int height) {
  LinePipe pipe;
  // With -displayfd the server picks a free display number itself and writes it to fd 3 once it is
  // ready, so tests running side by side need not agree on numbers. A line of "5" becomes the
  // display ":5".
  xvfb_ = Process({"Xvfb", "-displayfd", "3", "-screen", "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                   "-noreset"},
                  logTo(dir_.Sub("xvfb.log"), pipe.WriteEnd()));
  display_ = ":" + pipe.ReadLine(15s);
  wm_ = startWindowManager(display_, dir_);
}

XorgServer::XorgServer(int monitors) {
  // The steps build on each other: the configuration must exist before Xorg starts, the display
  // name must be known before xrandr can run, and the monitors are set and counted before openbox
  // comes up.
  WriteFile(dir_.Sub("xorg.conf"), kXorgConfig);
  // An empty directory in place of the system's configuration snippets.
  std::filesystem::create_directory(dir_.Sub("xorg.conf.d"));
  LinePipe pipe;
  xorg_ = Process({"Xorg", "-config", dir_.Sub("xorg.conf"), "-configdir", dir_.Sub("xorg.conf.d"),
                   "-logfile", dir_.Sub("Xorg.log"), "-displayfd", "3", "-nolisten", "tcp",
                   "-noreset", "-novtswitch", "-sharevts"},
                  logTo(dir_.Sub("xorg.stderr"), pipe.WriteEnd()));
  try {
    // This catch adds Xorg's own log to the message, because the pipe can only tell that no line
    // came.
    display_ = ":" + pipe.ReadLine(30s);
  } catch (const std::runtime_error &e) {
    throw std::runtime_error(std::string("Xorg did not start: ") + e.what() + ": " +
                             ReadFile(dir_.Sub("Xorg.log")));
  }
  // The driver starts with the first output at a mode of its choosing and
  // the second off.
  xrandr({"--output", "DUMMY0", "--mode", "1280x720", "--pos", "0x0", "--primary"});
  // The second output must know the mode before SetSecondMonitor can select it.
  xrandr({"--addmode", "DUMMY1", "1280x720"});
  SetSecondMonitor(monitors > 1);
  // A successful xrandr run is not taken as proof: the server's own list must show two monitors,
  // or one when a single monitor was asked for.
  if (Monitors().size() != static_cast<size_t>(monitors > 1 ? 2 : 1)) {
    throw std::runtime_error("Xorg on " + display_ + " does not have its monitors");
  }
  wm_ = startWindowManager(display_, dir_);
}

void XorgServer::SetSecondMonitor(bool on) {
  if (on) {
    // Placed to the right, the second monitor starts at x = 1280, and the two together fill the
    // 2560x720 virtual screen of the configuration.
    xrandr({"--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"});
  } else {
    xrandr({"--output", "DUMMY1", "--off"});
  }
}

std::vector<std::string> XorgServer::Monitors() const {
  ProcessOptions options;
  options.env["DISPLAY"] = display_;
  const auto result = RunCommand({"xrandr", "--listmonitors"}, options, 30s);
  // " 0: +*DUMMY0 1280/339x720/190+0+0  DUMMY0" after a "Monitors: N" line.
  std::vector<std::string> monitors;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, name, geometry;
    // The heading "Monitors: 2" has only two fields, so the third read fails and the line is
    // passed over. From a monitor's line the geometry is kept, such as "1280/339x720/190+0+0".
    if (fields >> index >> name >> geometry && index.ends_with(':')) monitors.push_back(geometry);
  }
  return monitors;
}

void XorgServer::xrandr(const std::vector<std::string> &args) const {
  ProcessOptions options;
  options.env["DISPLAY"] = display_;
  std::vector<std::string> argv = {"xrandr"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = RunCommand(argv, options, 30s);
  // A command that timed out has the exit code -1, so it throws here as well.
  if (result.ExitCode() != 0) {
    std::string command;
    for (const std::string &arg : argv) command += " " + arg;
    throw std::runtime_error("on " + display_ + ":" + command + ": " + result.err);
  }
}

std::optional<Image> XScreenshot(const std::string &display, const std::string &name) {
  const TempDir dir;
  const std::string ppm = dir.Sub("screen.ppm");
  ProcessOptions options;
  options.env["DISPLAY"] = display;
  const auto result =
      RunCommand({"import", "-window", "root", "-depth", "8", "ppm:" + ppm}, options, 30s);
  if (result.ExitCode() != 0) return std::nullopt;
  auto image = ReadPpm(ppm);
  // The copy is made while dir still holds the PPM, and only for a file that could be read as an
  // image.
  if (image) KeepScreenshot(ppm, name);
  return image;
}

std::vector<std::string> QemuCommand(const std::string &socket, const QemuOptions &options) {
  std::vector<std::string> argv = {"qemu-system-x86_64",
                                   "-machine",
                                   "pc",
                                   "-m",
                                   "64",
                                   "-display",
                                   "none",
                                   "-nodefaults",
                                   "-vga",
                                   "qxl",
                                   "-spice",
                                   "unix=on,addr=" + socket + ",disable-ticketing=on"};
  // The count starts at 1 because "-vga qxl" already provides the first display. With displays = 3
  // the loop adds two more devices.
  for (int i = 1; i < options.displays; ++i) {
    argv.push_back("-device");
    argv.push_back("qxl");
  }
  if (!options.kernel.empty()) {
    argv.push_back("-kernel");
    argv.push_back(options.kernel);
  }
  // QEMU's trace of the keys its input layer hands to the guest's keyboard,
  // after the scancodes from the SPICE client have been decoded.
  if (options.trace_keys) {
    argv.push_back("-trace");
    argv.push_back("input_event_key_qcode");
  }
  return argv;
}

Qemu::Qemu(const std::string &socket_path, const QemuOptions &options) : socket_(socket_path) {
  start(options);
}

Qemu::Qemu(const QemuOptions &options) : socket_(dir_.Sub("spice.sock")) {
  start(options);
}

void Qemu::start(const QemuOptions &options) {
  ProcessOptions process_options = logTo(dir_.Sub("qemu.log"));
  std::string address = socket_;
  // A Unix socket path must fit in sun_path with its terminating null, on Linux 107 characters at
  // most. For a longer one QEMU runs in the socket's directory and gets the bare file name, while
  // socket_ keeps the full path.
  if (socket_.size() >= sizeof(sockaddr_un::sun_path)) {
    const std::filesystem::path path(socket_);
    process_options.working_dir = path.parent_path();
    address = path.filename();
  }
  std::vector<std::string> argv = QemuCommand(address, options);
  argv.push_back("-monitor");
  argv.push_back("unix:" + dir_.Sub("monitor") + ",server=on,wait=off");
  qemu_ = Process(argv, process_options);
  // The socket file may appear before QEMU listens on it, so readiness means that a connection
  // succeeds.
  if (!WaitUntil([&] { return SocketAccepts(socket_); }, 30s)) {
    throw std::runtime_error("QEMU did not open " + socket_ + ": " +
                             ReadFile(dir_.Sub("qemu.log")));
  }
}

// The log is read from its start on each call, so the result holds the keys since QEMU started, in
// order. It stays empty unless trace_keys was set. The line "key qcode meta_l, down 1" gives
// "+meta_l", and "down 0" gives "-meta_l".
std::vector<std::string> Qemu::KeysReceived() const {
  // Lines read "input_event_key_qcode con -1, key qcode meta_l, down 1".
  static const std::regex kLine(R"(input_event_key_qcode .*key qcode (\w+), down ([01]))");
  std::vector<std::string> keys;
  std::istringstream log(ReadFile(dir_.Sub("qemu.log")));
  std::smatch match;
  for (std::string line; std::getline(log, line);) {
    if (std::regex_search(line, match, kLine)) {
      keys.push_back((match[2] == "1" ? "+" : "-") + match[1].str());
    }
  }
  return keys;
}

void Qemu::SendKey(const std::string &key) {
  // The key goes out in the syntax of QEMU's sendkey command, where hyphens join keys pressed
  // together, as in "ctrl-alt-f1".
  monitor("sendkey " + key);
}

void Qemu::Quit() {
  monitor("quit");
  // The monitor call returns once the command has been taken, which may be before QEMU has ended,
  // so the exit is awaited separately.
  if (!qemu_.Wait(30s)) throw std::runtime_error("QEMU did not quit");
}

// Each command opens a connection of its own and closes it again, so no state is kept between
// calls.
void Qemu::monitor(const std::string &command) {
  sockaddr_un addr{};
  const std::string path = dir_.Sub("monitor");
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("monitor path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot reach QEMU's monitor");
  }
  // The monitor reads commands whether or not its banner has been read; the
  // answer is the command's effect, not the monitor's reply.
  const std::string line = command + "\n";
  const bool sent = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // Wait for the monitor's echo of the command (or, for one that ends QEMU,
  // its hanging up) before hanging up, so that it is read as a whole.
  const std::string verb = command.substr(0, command.find(' '));
  char buf[4096];
  std::string echo;
  // Up to 100 rounds of 100 ms bound the wait for an echo to about ten seconds. A round without
  // data only uses up its turn, and a hang-up ends the loop. Missing the echo is not an error in
  // itself.
  for (int i = 0; i < 100 && echo.find(verb) == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    echo.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The failed write is reported only now, after the descriptor has been closed.
  if (!sent) throw std::runtime_error("cannot write to QEMU's monitor");
}

void Qemu::Kill() {
  // With no grace the group gets SIGTERM, the exit is checked once, and SIGKILL follows at once if
  // QEMU still runs.
  qemu_.Stop(0ms);
}

// The role changes only the bus type in the configuration; the socket, the authentication and the
// policy are the same for both.
DbusDaemon::DbusDaemon(Role role, TempDir::Reach reach) : dir_(reach) {
  const std::string config = dir_.Sub("bus.conf");
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>" +
                std::string(role == Role::kSystem ? "system" : "session") +
                "</type>\n"
                "  <listen>unix:path=" +
                dir_.Sub("bus") +
                "</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow user=\"*\"/>\n"
                "    <allow own=\"*\"/>\n"
                "    <allow send_destination=\"*\"/>\n"
                "    <allow receive_sender=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  LinePipe pipe;
  // With --nofork the daemon stays the direct child, so daemon_ can stop it. It prints its address
  // to fd 3, and the constructor returns with that line in address_.
  daemon_ = Process({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"},
                    logTo(dir_.Sub("dbus.log"), pipe.WriteEnd()));
  address_ = pipe.ReadLine(15s);
}

AccessibilityBus::AccessibilityBus(const std::string &session_bus, const std::string &display)
    : session_bus_(session_bus), display_(display) {
  ProcessOptions options = logTo(dir_.Sub("launcher.log"));
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", session_bus},
                 {"DISPLAY", display},
                 {"XDG_RUNTIME_DIR", dir_.Path()},
                 {"HOME", dir_.Path()}};
  launcher_ = Process({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, options);
  // The launcher is ready when it answers on the session bus with an address, so that question is
  // repeated until it does.
  if (!WaitUntil([&] { return !Address().empty(); }, 15s)) {
    throw std::runtime_error("at-spi-bus-launcher did not start: " +
                             ReadFile(dir_.Sub("launcher.log")));
  }
}

void AccessibilityBus::Expose(ProcessOptions &options) const {
  options.env["DBUS_SESSION_BUS_ADDRESS"] = session_bus_;
  // Both variables can switch accessibility off in a GTK program. An empty optional removes them
  // from the child's environment, even when this process has them set.
  options.env["NO_AT_BRIDGE"] = std::nullopt;
  options.env["GTK_A11Y"] = std::nullopt;
}

// Asks the launcher through the session bus where the accessibility bus listens. A failure at any
// step gives an empty text, not an exception, which lets the constructor poll this method while
// the launcher is still starting.
std::string AccessibilityBus::Address() const {
  // This opens a private connection, not GLib's shared one, so it can be closed below without
  // disturbing other users of the bus in this process.
  g_autoptr(GDBusConnection) conn = g_dbus_connection_new_for_address_sync(
      session_bus_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (conn == nullptr) return "";
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      conn, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  if (reply == nullptr) return "";
  const char *address = nullptr;
  // The "&s" format lends a pointer into reply. The returned string copies the text before reply
  // is released at the end of the function.
  g_variant_get(reply, "(&s)", &address);
  return address;
}

bool SocketAccepts(const std::string &path) {
  // A path too long for a socket address is reached through a descriptor of
  // its directory.
  const std::filesystem::path p(path);
  // A bare file name has an empty parent path and is looked up in the current directory.
  const int dir = open(p.parent_path().empty() ? "." : p.parent_path().c_str(),
                       O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // With descriptor 7 the address reads "/proc/self/fd/7/spice.sock", however long the real
  // directory path is. The link works only while dir is open, so dir is closed after the
  // connection attempt.
  const std::string name = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
  sockaddr_un addr{};
  bool ok = false;
  if (name.size() < sizeof addr.sun_path) {
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      // This makes a real connection and drops it at once, so the server sees a short-lived client
      // for each successful check.
      ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
      close(fd);
    }
  }
  close(dir);
  return ok;
}

}  // namespace qd::testing
