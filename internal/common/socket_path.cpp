#include "internal/common/socket_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace qd {
namespace {

static_assert(kSocketAddressPathMax == sizeof(sockaddr_un::sun_path) - 1);

constexpr char kProcFd[] = "/proc/self/fd/";

Error tooLong(const std::string &path) {
  return Error("socket path too long: " + path);
}

// Whether every element fits a file name and the whole the system's limit on
// a path; the system refuses to open others.
bool openable(std::string_view path) {
  if (path.size() >= PATH_MAX) return false;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end - start > NAME_MAX) return false;
    start = end + 1;
  }
  return true;
}

// Whether /proc/self/fd names this process's descriptors (it need not be
// mounted in a sandbox or a container).
bool procFdWorks() {
  const int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat viaProc {};
  struct stat direct {};
  const bool works = stat((kProcFd + std::to_string(fd)).c_str(), &viaProc) == 0 &&
                     fstat(fd, &direct) == 0 && viaProc.st_dev == direct.st_dev &&
                     viaProc.st_ino == direct.st_ino;
  close(fd);
  return works;
}

}  // namespace

Status CheckSocketPath(const std::string &path) {
  if (path.size() <= kSocketAddressPathMax) return {};
  if (!openable(path) || !procFdWorks()) return std::unexpected(tooLong(path));
  return {};
}

Result<SocketPath> SocketPath::Reach(const std::string &path) {
  if (path.size() <= kSocketAddressPathMax) return SocketPath(path, -1);
  if (auto reachable = CheckSocketPath(path); !reachable) {
    return std::unexpected(reachable.error());
  }
  // O_PATH opens a socket without connecting to it, and follows a symbolic
  // link at the end as connect() would.
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENAMETOOLONG) return std::unexpected(tooLong(path));
    return Fail("open " + path + ": " + std::strerror(errno));
  }
  return SocketPath(kProcFd + std::to_string(fd), fd);
}

SocketPath::SocketPath(SocketPath &&other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)) {}

SocketPath &SocketPath::operator=(SocketPath &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    name_ = std::move(other.name_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SocketPath::~SocketPath() {
  if (fd_ >= 0) close(fd_);
}

Status SocketPath::KeepAcrossExec() const {
  if (fd_ < 0) return {};
  const int flags = fcntl(fd_, F_GETFD);
  if (flags < 0 || fcntl(fd_, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
    return Fail(std::string("fcntl: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace qd
