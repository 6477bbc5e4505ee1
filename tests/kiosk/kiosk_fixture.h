// Shared pieces of the kiosk tests: machines as the daemon describes them,
// sockets at the places where the launcher looks for them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qd::testing {

// A machine as the stand-in daemon reports it.
struct TestVm {
  std::string id = "0b7c6f39-8d58-4a43-9f0e-5a1b8b1f2c3d";
  std::string name = "Work";
  std::string addr = "spice.sock";
  std::string graphics;  // the type of its one graphics device, or none
  std::string status;    // Software.Status
  std::string owner = "root";
};

// Its configuration as TOML.
std::string ConfigToml(const TestVm &vm);
// Its entry in a ListVMs reply.
nlohmann::json ListEntry(const TestVm &vm);
// The GetVM reply for it.
nlohmann::json GetReply(const TestVm &vm);

// The login name of this process's real user.
std::string SessionUserName();
// Where the launcher looks for the machine's socket: the per-user and the
// system runtime directory.
std::string UserSocketPath(const TestVm &vm);
std::string SystemSocketPath(const TestVm &vm);

// A unix stream socket listening at `path`, of any length (parent directories
// are created); closed and removed on destruction. Nothing is accepted but by
// a caller of Fd().
class UnixListener {
 public:
  explicit UnixListener(const std::string &path, int backlog = 16);
  ~UnixListener();
  UnixListener(const UnixListener &) = delete;
  UnixListener &operator=(const UnixListener &) = delete;
  // Fills the backlog, so that a further blocking connect hangs.
  void FillBacklog();
  int Fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> clients_;
};

// A socket file that nobody listens on any more, as a stopped machine leaves.
void MakeStaleSocket(const std::string &path);

// A new unix stream socket connected to `path`, of any length, or -1 with
// errno set.
int ConnectUnix(const std::string &path);

// Whether a unix stream connection to `path`, of any length, succeeds.
bool AcceptsConnections(const std::string &path);

void MakeParentDirs(const std::string &path);

// Removes the places where the launcher looks for machines' sockets (the
// session user's and the system's), so that a test starts with none.
void RemoveSocketDirs();

}  // namespace qd::testing
