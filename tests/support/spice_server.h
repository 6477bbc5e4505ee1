// A SPICE server whose guest display heads a test turns on and off, with an
// optional agent that records the client's monitor configurations and a
// keyboard that records the keys the client sends: the
// server of tests/fixtures/spice-server, built on libspice-server as QEMU's
// is, run as a child process and driven through a control socket.
//
// Head i is display channel i (one QXL device each, as QEMU's `-vga qxl
// -device qxl`). An enabled head shows a solid fill of HeadColour(i); a
// disabled one has no primary surface, as a guest without a driver for that
// head or one that turned the display off, and a client's SpiceDisplay for
// it is not "ready".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace qd::testing {

struct SpiceHead {
  int width = 1024;
  int height = 768;
  // Whether the guest has the head on from the start.
  bool enabled = true;
};

struct SpiceServerOptions {
  // One entry per head, at most eight.
  std::vector<SpiceHead> heads = {SpiceHead{}};
  // The guest has an agent, which records the client's monitor configurations.
  bool agent = false;
  // The agent announces sparse configurations: the client then sends an
  // entry for each display it knows, zero-sized for those it has disabled,
  // instead of the enabled ones only.
  bool sparse = false;
  // The agent applies each configuration as a guest would: head i takes the
  // size of entry i (a zero-sized entry changes nothing). No configuration
  // enables or disables a head; the test does.
  bool resize = true;
  // Where the server listens; empty: a socket in a directory of its own.
  std::string socket_path;
  // The socket (mode 0666), and the directory of its own, open to every account.
  bool shared = false;
};

struct SpiceSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const SpiceSize &, const SpiceSize &) = default;
};

struct SpiceMonitor {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int depth = 0;
  friend bool operator==(const SpiceMonitor &, const SpiceMonitor &) = default;
};

// A key as the guest's keyboard received it: its scancode as spice-gtk
// numbers it (the set 1 make code, plus 0x100 for a key with the E0 prefix),
// pressed or released.
struct SpiceKey {
  uint32_t scancode = 0;
  bool down = false;
  friend bool operator==(const SpiceKey &, const SpiceKey &) = default;
};

// A VD_AGENT_MONITORS_CONFIG as the agent received it.
struct SpiceMonitorConfig {
  uint32_t flags = 0;
  std::vector<SpiceMonitor> monitors;
  friend bool operator==(const SpiceMonitorConfig &, const SpiceMonitorConfig &) = default;
};

// "1280x720+0+0@32", for test messages.
std::ostream &operator<<(std::ostream &out, const SpiceMonitor &monitor);
std::ostream &operator<<(std::ostream &out, const SpiceSize &size);
// "0x1e down".
std::ostream &operator<<(std::ostream &out, const SpiceKey &key);

class SpiceTestServer {
 public:
  // Returns once the server listens and the enabled heads have their picture.
  explicit SpiceTestServer(const SpiceServerOptions &options = {});
  ~SpiceTestServer();
  SpiceTestServer(const SpiceTestServer &) = delete;
  SpiceTestServer &operator=(const SpiceTestServer &) = delete;

  const std::string &SocketPath() const { return socket_; }
  std::string Uri() const { return "spice+unix://" + socket_; }
  // The server program, for tests that run it themselves.
  static std::string Program();
  // Head i's picture: a solid fill of this colour, 0xRRGGBB.
  static uint32_t HeadColour(int head);

  // Each returns once the server has done it, turning the thread's main loop
  // meanwhile, so that a client in this process goes on being served (the
  // server waits for its clients while it replaces a surface). They throw
  // std::runtime_error when the server refuses or is gone.
  void Enable(int head);
  void Disable(int head);
  // The guest changes the head's resolution itself (when disabled: the size
  // it will have when enabled).
  void Resize(int head, int width, int height);
  // Sends one control line; returns the server's answer, "ok" or "error <why>".
  std::string Command(const std::string &line);

  // The head's size while enabled, nullopt while disabled, as of the latest
  // news from the server. These read what the server has reported so far
  // without waiting; to wait, turn the main loop (Pump) until they change.
  std::optional<SpiceSize> Head(int head);
  // Every configuration the agent received, oldest first.
  std::vector<SpiceMonitorConfig> MonitorConfigs();
  // Every key the guest's keyboard received so far, oldest first.
  std::vector<SpiceKey> Keys();
  // Whether the client's channel of this type ("main", "display", "inputs",
  // "cursor", ...) and id is linked to the server.
  bool ChannelConnected(const std::string &type, int id);

  // Turns the main loop until the agent has received a configuration that
  // `match` accepts, and returns the latest such one; nullopt on time-out.
  std::optional<SpiceMonitorConfig> WaitForMonitorConfig(
      const std::function<bool(const SpiceMonitorConfig &)> &match,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Ends the server as a test that is done with it: closes the control
  // channel, which the server takes as its cue to leave, and waits for it.
  // Returns its exit status, 0 for a clean exit (in a sanitizer build, also
  // without a finding), or -1 when it had to be killed.
  int Stop();
  // Kills the server, as a crashing machine would.
  void Kill();
  // What the server wrote to its standard error (libspice-server's warnings),
  // for a failing test's message.
  std::string Log() const;

 private:
  void readAvailable();
  void handleLine(const std::string &line);

  TempDir dir_;
  std::string socket_;
  Process process_;
  // Our end of the control socket; closed first, which ends the server.
  int control_ = -1;
  std::string input_;
  bool ended_ = false;
  bool ready_ = false;
  std::deque<std::string> replies_;
  std::map<int, std::optional<SpiceSize>> heads_;
  std::vector<SpiceMonitorConfig> configs_;
  std::vector<SpiceKey> keys_;
  std::set<std::pair<std::string, int>> channels_;
};

}  // namespace qd::testing
