// Real servers that tests run against: an X server with a window manager,
// QEMU as the SPICE server, and private D-Bus buses.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace qd::testing {

// Xvfb on a free display number with openbox managing it (full screen needs a
// window manager). Xvfb picks the number itself (-displayfd): it takes the
// first whose abstract socket it can bind, an atomic test that any other X
// server on the machine's network namespace has already passed or will fail,
// and it neither reads nor writes /tmp/.X*-lock files, so stale ones left by
// another account cannot stop it. Compositors that start an X server of their
// own (cage's Xwayland) run in namespaces of their own (wayland.h).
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

// QEMU serving SPICE on a unix socket, with no ticketing.
class Qemu {
 public:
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
// DBUS_SESSION_BUS_ADDRESS.
// With TempDir::Reach::kEveryone its socket lies where every account reaches
// it, for tests that run a program as another account.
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

// True when a unix stream connection to `path` succeeds.
bool SocketAccepts(const std::string &path);

}  // namespace qd::testing
