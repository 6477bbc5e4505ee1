// Unix-domain socket paths of any length. A socket address holds at most 107
// bytes of path, so connect() cannot take a longer one as it is; such a socket
// is reached through /proc/self/fd and a descriptor of it that is held open.
#pragma once

#include <cstddef>
#include <string>

#include "internal/common/error.h"

namespace qd {

// The longest path that a socket address holds (sun_path less its NUL).
inline constexpr size_t kSocketAddressPathMax = 107;

// Whether `path` can be reached at all: it fits a socket address, or it is a
// path that the system can open and the process has /proc/self/fd. Else the
// error reads "socket path too long: <path>".
Status CheckSocketPath(const std::string &path);

// A name for a socket that connect() takes: the path itself when it fits a
// socket address, else "/proc/self/fd/N" for a descriptor of the socket
// (O_PATH, close-on-exec) that lives as long as this object.
class SocketPath {
 public:
  // Errors: CheckSocketPath's, or the open's ("open <path>: <reason>").
  static Result<SocketPath> Reach(const std::string &path);

  SocketPath(SocketPath &&other) noexcept;
  SocketPath &operator=(SocketPath &&other) noexcept;
  SocketPath(const SocketPath &) = delete;
  SocketPath &operator=(const SocketPath &) = delete;
  ~SocketPath();

  // What to connect to.
  const std::string &Name() const { return name_; }
  // Lets the descriptor pass on to a program that replaces this process, so
  // that the name stays good in it.
  Status KeepAcrossExec() const;

 private:
  SocketPath(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_ = -1;  // owned; -1 when the name is the path itself
};

}  // namespace qd
