// Reaching unix sockets at paths longer than a socket address holds.
#include "internal/common/socket_path.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/tempdir.h"

namespace qd {
namespace {

using testing::TempDir;

// A socket address for `name`, which must fit one.
sockaddr_un addressOf(const std::string &name) {
  sockaddr_un addr{};
  // The comparison is >= because the terminating zero needs a byte too, and the copy below takes
  // size() + 1 bytes.
  if (name.size() >= sizeof addr.sun_path) throw std::logic_error("name too long: " + name);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  return addr;
}

bool connects(const std::string &name) {
  const sockaddr_un addr = addressOf(name);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Listens at `path` in an existing directory, bound through that directory.
class Listener {
 public:
  // Binding through /proc/self/fd keeps the address short however deep the directory lies, so a
  // listener can be set up at a path that would not fit an address itself.
  explicit Listener(const std::string &path) {
    const std::filesystem::path p(path);
    const int dir = open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const sockaddr_un addr =
        addressOf("/proc/self/fd/" + std::to_string(dir) + "/" + p.filename().string());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 &&
                    listen(fd_, 4) == 0;
    // The directory descriptor is needed just for the bind; the socket file stays in place after
    // it is closed.
    close(dir);
    if (!ok) throw std::runtime_error("cannot listen at " + path);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener &) = delete;
  Listener &operator=(const Listener &) = delete;

 private:
  int fd_ = -1;
};

int descriptorOf(const SocketPath &socket) {
  // atoi stops at the first character that is no digit, so whatever follows the number in the name
  // does not matter. The name must start with the /proc/self/fd/ prefix.
  return std::atoi(socket.Name().c_str() + std::strlen("/proc/self/fd/"));
}

TEST(SocketPathTest, ShortPathIsItsOwnName) {
  const std::string path = "/run/quorvel/vm/" + std::string(80, 's');
  // The fixed part has 16 characters and the filler 80, which makes 96; the second path adds 11
  // and so has exactly the greatest length allowed.
  ASSERT_EQ(path.size(), kSocketAddressPathMax - 11);
  for (const std::string &p : {path, path + std::string(11, 's')}) {
    SCOPED_TRACE(p.size());
    auto socket = SocketPath::Reach(p);
    ASSERT_TRUE(socket) << socket.error().Text();
    EXPECT_EQ(socket->Name(), p);
    EXPECT_TRUE(socket->KeepAcrossExec());
    EXPECT_TRUE(CheckSocketPath(p));
  }
}

TEST(SocketPathTest, LongPathIsReachedThroughADescriptor) {
  TempDir dir;
  // 150 characters are fine for one directory name but already too many for a socket address.
  const std::string deep = dir.Sub(std::string(150, 'd'));
  std::filesystem::create_directory(deep);
  Listener listener(deep + "/live.sock");

  // Declared outside the block so that the number can still be tested once the holder is gone.
  int fd = -1;
  {
    auto socket = SocketPath::Reach(deep + "/live.sock");
    ASSERT_TRUE(socket) << socket.error().Text();
    EXPECT_TRUE(socket->Name().starts_with("/proc/self/fd/")) << socket->Name();
    EXPECT_LE(socket->Name().size(), kSocketAddressPathMax);
    EXPECT_TRUE(connects(socket->Name()));

    // The descriptor stays with this process unless it is kept across exec.
    fd = descriptorOf(*socket);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The move must carry the descriptor along: if the source still owned it, it could be closed
    // while the new holder's name refers to it.
    const SocketPath moved = std::move(*socket);
    EXPECT_TRUE(moved.KeepAcrossExec());
    // With the flag cleared, a program started by exec inherits the descriptor under the same
    // number, so the name keeps its meaning there.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(connects(moved.Name()));
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor outlived its holder";
}

TEST(SocketPathTest, WhatCannotBeReached) {
  TempDir dir;
  const std::string deep = dir.Sub(std::string(150, 'd'));
  // Each added element has 200 characters, within the limit for a file name, so it is the total
  // beyond 4096 bytes that makes this path fail.
  std::string over_path_max = dir.Path();
  while (over_path_max.size() < 4100) over_path_max += "/" + std::string(200, 'p');
  const struct {
    const char *what;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing", deep + "/none.sock", "open " + deep + "/none.sock: No such file or directory"},
      {"an element longer than a file name", dir.Sub(std::string(256, 'n')),
       "socket path too long: " + dir.Sub(std::string(256, 'n'))},
      {"longer than a path", over_path_max, "socket path too long: " + over_path_max},
  };
  // The first case is short enough to open and reports the system's error; the other two break a
  // length limit and get the text for paths that are too long.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto socket = SocketPath::Reach(c.path);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().Text(), c.error);
  }
}

// Where /proc is not mounted, as in some sandboxes, no long path can be
// reached; a short one still can.
TEST(SocketPathTest, WithoutProcOnlyShortPathsCanBeReached) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount over /proc";
  // This style runs the statement in a newly executed copy of the test program instead of a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string long_path = "/run/quorvel/vm/" + std::string(120, 'l') + "/spice.sock";
  // The child takes its own mount namespace and makes the mounts private first, so that the tmpfs
  // laid over /proc stays invisible to the rest of the machine. Exit code 0 needs both a refused
  // long path and an accepted short one; 2 means that the setup failed.
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
          std::fprintf(stderr, "cannot hide /proc: %s", std::strerror(errno));
          std::exit(2);
        }
        const auto long_one = CheckSocketPath(long_path);
        std::fprintf(stderr, "%s", long_one ? "reachable" : long_one.error().Text().c_str());
        std::exit(!long_one && CheckSocketPath("/run/quorvel/vm/short.sock") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^socket path too long: " + long_path + "$");
}

}  // namespace
}  // namespace qd
