/*
 * Moves the calling process into Linux namespaces of its own and mounts fresh file systems there.
 * Both Enter functions go the same way: unshare, write the id maps unless root, make the mounts
 * private, then mount. EtcOverlay builds on such a mount namespace and undoes its two mounts when
 * destroyed. The Enter functions report failure through their result, EtcOverlay by throwing.
 */
#include "tests/support/namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qd::testing {

namespace {

// Call it directly after the failed call, before anything else can change errno.
std::string failure(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

// Async-signal-safe, for EnterPrivateX11.
bool writeTo(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel wants an id map in a single write, so a short write counts as failure and is not
  // continued.
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The same ids inside as outside: the process stays a user other than root.
bool mapIdentity(const IdentityMaps &maps) {
  // The order matters: without privileges a process may write gid_map only after setgroups has
  // been denied.
  return writeTo("/proc/self/setgroups", "deny") && writeTo("/proc/self/uid_map", maps.uid_map) &&
         writeTo("/proc/self/gid_map", maps.gid_map);
}

}  // namespace

IdentityMaps IdentityMaps::ForThisProcess() {
  const std::string uid = std::to_string(geteuid());
  const std::string gid = std::to_string(getegid());
  // User 1000 gets the map "1000 1000 1": inside id, outside id, and a range of one.
  return {geteuid() == 0, uid + " " + uid + " 1", gid + " " + gid + " 1"};
}

std::string EnterPrivateRuntime() {
  const IdentityMaps maps = IdentityMaps::ForThisProcess();
  if (maps.root) {
    if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  } else {
    // Asking for both at once makes the new user namespace own the mount namespace, which gives
    // this process the right to mount in it.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWUSER)");
    if (!mapIdentity(maps)) return failure("user namespace id maps");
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

bool EnterPrivateX11(const IdentityMaps &maps) {
  if (maps.root) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  } else if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0 || !mapIdentity(maps)) {
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The directory is only a mount point here, so one that already exists serves as well.
  if (mkdir("/tmp/.X11-unix", 01777) == 0) {
    // Past the umask.
    chmod("/tmp/.X11-unix", 01777);
  } else if (errno != EEXIST) {
    return false;
  }
  return mount("tmpfs", "/tmp/.X11-unix", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

EtcOverlay::EtcOverlay() {
  // The upper and work directories must share a file system that is not an
  // overlay itself: a tmpfs of their own.
  if (mount("tmpfs", dir_.Path().c_str(), "tmpfs", 0, "mode=0755") != 0) {
    throw std::runtime_error(failure("mounting a tmpfs on " + dir_.Path()));
  }
  mkdir(dir_.Sub("upper").c_str(), 0755);
  mkdir(dir_.Sub("work").c_str(), 0755);
  const std::string options =
      "lowerdir=/etc,upperdir=" + dir_.Sub("upper") + ",workdir=" + dir_.Sub("work");
  if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    // The text is made before umount2, which may overwrite errno.
    const std::string why = failure("mounting an overlay on /etc");
    umount2(dir_.Path().c_str(), MNT_DETACH);
    throw std::runtime_error(why);
  }
}

EtcOverlay::~EtcOverlay() {
  // The overlay goes first, since its upper and work directories lie on the tmpfs. MNT_DETACH
  // takes a mount out of the tree even while files on it are open.
  umount2("/etc", MNT_DETACH);
  umount2(dir_.Path().c_str(), MNT_DETACH);
}

}  // namespace qd::testing
