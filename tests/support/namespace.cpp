#include "tests/support/namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qd::testing {

namespace {

std::string failure(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

bool writeTo(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

std::string EnterPrivateRuntime() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  } else {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWUSER)");
    // The same ids inside as outside: the process stays a non-root user.
    if (!writeTo("/proc/self/setgroups", "deny") ||
        !writeTo("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeTo("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
      return failure("user namespace id maps");
    }
  }
  // Nothing mounted from here on may leak back to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("making / private");
  }
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return failure("tmpfs on /run");
  }
  if (mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return failure("tmpfs on /dev/shm");
  }
  for (const char *dir : {"/run/user", "/run/quorvel"}) {
    if (mkdir(dir, 0755) != 0) return failure(std::string("mkdir ") + dir);
  }
  return "";
}

}  // namespace qd::testing
