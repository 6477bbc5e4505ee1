// Real servers that tests run against: X servers with a window manager,
// QEMU as the SPICE server, private D-Bus buses and an accessibility bus.
// Every test starts its servers through these (scripts/lib/servers.sh is the
// shell's counterpart), so that each kind is started in one way only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/image.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace qd::testing {

// Xvfb on a free display number with openbox managing it (full screen needs a
// window manager). Xvfb picks the number itself (-displayfd): the first whose
// abstract socket it can bind, which no two servers can both do, and it
// neither reads nor writes the /tmp/.X*-lock files, so stale ones left by
// another account cannot stop it. A compositor that starts an X server of its
// own (cage's Xwayland) runs in namespaces of its own (wayland.h).
class XServer {
 public:
  XServer(int width = 1600, int height = 1000);
  const std::string &Display() const { return display_; }

 private:
  TempDir dir_;
  Process xvfb_;
  Process wm_;
  std::string display_;
};

// Xorg with the dummy video driver and openbox: an X server with RandR
// outputs that make monitors, which Xvfb cannot give (it ignores
// --setmonitor). Its screen holds two 1280x720 monitors side by side, the
// outputs DUMMY0 (primary, at 0,0) and DUMMY1 (at 1280,0); `monitors` of them
// are on from the start. Like Xvfb it picks a free display number itself
// (-displayfd) and, so started, takes no lock file; it needs no terminal and
// reads no configuration but its own.
class XorgServer {
 public:
  explicit XorgServer(int monitors = 2);
  const std::string &Display() const { return display_; }
  // Turns the second monitor on or off, as plugging it in or out would; the
  // screen grows or shrinks with it.
  void SetSecondMonitor(bool on);
  // The monitors as RandR lists them, "1280/339x720/190+0+0" for each.
  std::vector<std::string> Monitors() const;

 private:
  void xrandr(const std::vector<std::string> &args) const;
  TempDir dir_;
  Process xorg_;
  Process wm_;
  std::string display_;
};

// The whole screen of the X server at `display` (its root window) as it is
// now; nothing when it cannot be taken. With QD_SCREENSHOT_DIR set, also kept
// there as `name`.png.
std::optional<Image> XScreenshot(const std::string &display, const std::string &name = "");

struct QemuOptions {
  // Number of guest displays (one qxl device each).
  int displays = 1;
  // A kernel image to boot with -kernel (for a live screen), or empty for the BIOS screen.
  std::string kernel;
  // Records every key the guest's keyboard receives (KeysReceived).
  bool trace_keys = false;
};

// The command that starts QEMU serving SPICE on a unix socket at `socket`,
// with no ticketing, for stand-ins that start machines as the system daemon
// would (the Qemu class runs it for a test itself).
std::vector<std::string> QemuCommand(const std::string &socket, const QemuOptions &options = {});

// QEMU serving SPICE on a unix socket, with no ticketing.
class Qemu {
 public:
  // The socket may sit at a path of any length: one too long for a socket
  // address is bound relative to QEMU's working directory, its parent.
  explicit Qemu(const std::string &socket_path, const QemuOptions &options = {});
  // Starts QEMU with its socket in a directory of its own.
  explicit Qemu(const QemuOptions &options = {});

  const std::string &SocketPath() const { return socket_; }
  std::string Uri() const { return "spice+unix://" + socket_; }
  // Kills the server, as a crash would.
  void Kill();
  // With trace_keys: the keys the guest received so far, in order, each as
  // QEMU names it with "+" for a press or "-" for a release ("+meta_l").
  std::vector<std::string> KeysReceived() const;
  // Presses and releases a key on the guest's keyboard through QEMU's
  // monitor; `key` as QEMU names it ("ret").
  void SendKey(const std::string &key);
  // Ends QEMU as a guest that shuts down does, through its monitor, and
  // waits for it to exit.
  void Quit();

 private:
  void start(const QemuOptions &options);
  // Sends one command to QEMU's monitor.
  void monitor(const std::string &command);
  TempDir dir_;
  std::string socket_;
  Process qemu_;
};

// A private dbus-daemon with a permissive policy. The system role is what the
// program reaches through DBUS_SYSTEM_BUS_ADDRESS, the session role through
// DBUS_SESSION_BUS_ADDRESS. With TempDir::Reach::kEveryone its socket lies
// where every account reaches it, for tests that run a program as another
// account.
class DbusDaemon {
 public:
  enum class Role { kSystem, kSession };
  explicit DbusDaemon(Role role, TempDir::Reach reach = TempDir::Reach::kOwner);
  const std::string &Address() const { return address_; }

 private:
  TempDir dir_;
  Process daemon_;
  std::string address_;
};

// at-spi-bus-launcher on the session bus at `session_bus`: applications on
// that bus (and on `display`) register with the accessibility bus it starts,
// whose sockets live in a directory of the test's own. atspi.h reads it.
class AccessibilityBus {
 public:
  AccessibilityBus(const std::string &session_bus, const std::string &display);
  // The environment an application needs to be seen on this bus.
  void Expose(ProcessOptions &options) const;
  // The accessibility bus's address, once the launcher has started it.
  std::string Address() const;

 private:
  std::string session_bus_;
  std::string display_;
  TempDir dir_;
  Process launcher_;
};

// True when a unix stream connection to `path`, of any length, succeeds.
bool SocketAccepts(const std::string &path);

}  // namespace qd::testing
