// Real servers that tests run against: an X server with a window manager,
// QEMU as the SPICE server, private D-Bus buses and an accessibility bus.
// Every test starts its servers through these (scripts/lib/servers.sh is the
// shell's counterpart), so that each kind is started in one way only.
#pragma once

#include <string>
#include <vector>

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

 private:
  void start(const QemuOptions &options);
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
