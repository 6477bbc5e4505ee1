/*
 * Builds the machine descriptions and unix sockets that the kiosk tests run against. One TestVm
 * feeds both halves: its fields become the TOML and JSON replies, and its id and addr also form
 * the socket path, so a reply and a listener made from the same machine agree. Listening, stale
 * and connecting sockets share one helper that copes with paths too long for a socket address.
 * RemoveSocketDirs deletes whole directories, so it has to run before a test creates its listener.
 */
#include "tests/kiosk/kiosk_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "internal/location/location.h"

namespace qd::testing {

namespace {

// Binds (`bind` true) or connects a new unix stream socket to `path`; a path
// too long for a socket address is reached through its directory. Returns the
// socket, or -1 with errno set.
int socketAt(const std::string &path, bool bind) {
  sockaddr_un addr{};
  std::string name = path;
  int dir = -1;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, 107 characters are used
  // directly and 108 take the detour.
  if (path.size() >= sizeof addr.sun_path) {
    const std::filesystem::path p(path);
    dir = open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    name = "/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string();
  }
  int fd = -1;
  // Stands when even the shortened name does not fit, as no system call then sets errno.
  int error = ENAMETOOLONG;
  if (name.size() < sizeof addr.sun_path) {
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
    const auto *address = reinterpret_cast<const sockaddr *>(&addr);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 &&
        (bind ? ::bind(fd, address, sizeof addr) : connect(fd, address, sizeof addr)) != 0) {
      // Saved before the close calls, which may overwrite errno; restored last.
      error = errno;
      close(fd);
      fd = -1;
    }
  }
  // The /proc/self/fd name resolves only while this descriptor is open, so it is closed after the
  // bind or connect.
  if (dir >= 0) close(dir);
  if (fd < 0) errno = error;
  return fd;
}

int boundSocket(const std::string &path) {
  MakeParentDirs(path);
  const int fd = socketAt(path, true);
  if (fd < 0) throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

std::string ConfigToml(const TestVm &vm) {
  // A JSON string literal is also a valid TOML basic string.
  std::string toml = "name = " + nlohmann::json(vm.name).dump() + "\n";
  toml += "id = \"" + vm.id + "\"\n";
  toml += "[spice]\naddr = " + nlohmann::json(vm.addr).dump() + "\n";
  toml += "[software]\nstatus = " + nlohmann::json(vm.status).dump() + "\n";
  if (!vm.graphics.empty()) {
    toml += "[[graphics]]\ntype = " + nlohmann::json(vm.graphics).dump() + "\n";
  }
  return toml;
}

nlohmann::json ListEntry(const TestVm &vm) {
  // The status here is fixed; vm.status goes only into the TOML.
  return {{"id", vm.id},
          {"name", vm.name},
          {"owner", vm.owner},
          {"config", ConfigToml(vm)},
          {"status", "stopped"}};
}

nlohmann::json GetReply(const TestVm &vm) {
  return {{"owner", vm.owner}, {"config", ConfigToml(vm)}};
}

std::string SessionUserName() {
  const passwd *pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

std::string UserSocketPath(const TestVm &vm) {
  return location::HomeRuntimeDir({SessionUserName()}) + "/vm/" + vm.id + "/" + vm.addr;
}

std::string SystemSocketPath(const TestVm &vm) {
  return location::SystemRuntimeDir() + "/vm/" + vm.id + "/" + vm.addr;
}

void RemoveSocketDirs() {
  std::filesystem::remove_all(location::HomeRuntimeDir({SessionUserName()}));
  std::filesystem::remove_all(location::SystemRuntimeDir() + "/vm");
}

void MakeParentDirs(const std::string &path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
}

UnixListener::UnixListener(const std::string &path, int backlog) : path_(path) {
  fd_ = boundSocket(path);
  if (listen(fd_, backlog) != 0) throw std::runtime_error("cannot listen on " + path);
}

UnixListener::~UnixListener() {
  for (int fd : clients_) close(fd);
  close(fd_);
  // Closing a bound socket leaves its file behind.
  unlink(path_.c_str());
}

void UnixListener::FillBacklog() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  for (int i = 0; i < 1000; ++i) {
    // Non-blocking, so that a full backlog gives EAGAIN instead of hanging the test.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      close(fd);
      if (errno == EAGAIN) return;
      throw std::runtime_error(std::string("filling the backlog: ") + std::strerror(errno));
    }
    clients_.push_back(fd);
  }
  throw std::runtime_error("the backlog did not fill");
}

void MakeStaleSocket(const std::string &path) {
  // Bound but never listening, so the file remains and connecting to it is refused.
  close(boundSocket(path));
}

int ConnectUnix(const std::string &path) {
  return socketAt(path, false);
}

bool AcceptsConnections(const std::string &path) {
  // Succeeds once the kernel queues the connection, without an accept; with a full backlog it
  // blocks.
  const int fd = ConnectUnix(path);
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace qd::testing
