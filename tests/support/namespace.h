// Private namespaces for tests. A private mount namespace for tests that
// create the machines' runtime files: a fresh tmpfs over /run and /dev/shm
// that only this process and its children see, so the machine's own /run and
// /dev/shm stay untouched. Private network and mount namespaces for a process
// that starts an X server: its sockets are its own.
#pragma once

#include <string>

#include "tests/support/tempdir.h"

namespace qd::testing {

// Moves the calling process (call it before any thread starts) into a new
// mount namespace and mounts an empty tmpfs on /run and on /dev/shm, with
// /run/user and /run/quorvel created in it. As root this needs no more; other
// users get a user namespace that maps them to themselves. Returns an empty
// text on success, else why it could not be done.
std::string EnterPrivateRuntime();

// The maps of a user namespace in which this process's user and group are
// themselves, as a process that is not root enters one. Made before a fork,
// since the child may not allocate.
struct IdentityMaps {
  bool root;  // as root no user namespace is needed
  std::string uid_map;
  std::string gid_map;
  static IdentityMaps ForThisProcess();
};

// Moves the calling process into network and mount namespaces of its own
// (and a user namespace with `maps`, unless it is root) and mounts a fresh
// tmpfs on /tmp/.X11-unix, making that directory first, as X servers do, when
// no X server has made it yet: the sockets of an X server that the process
// starts are seen by it and its children alone, which is what keeps cage's
// Xwayland from the other tests' X servers. The lock files in /tmp stay
// shared; wlroots passes over those of live servers and stale ones it may not
// remove, trying displays 0 to 32. Makes async-signal-safe calls only, for a
// child between fork and exec. Returns whether it succeeded.
bool EnterPrivateX11(const IdentityMaps &maps);

// An overlay on /etc in this process's mount namespace (EnterPrivateRuntime
// made it its own), for files that a test puts where a program reads the
// system's configuration: written into a directory of the test's own, never
// into the machine's /etc, and gone with the overlay. Needs root.
class EtcOverlay {
 public:
  EtcOverlay();
  ~EtcOverlay();
  EtcOverlay(const EtcOverlay &) = delete;
  EtcOverlay &operator=(const EtcOverlay &) = delete;

 private:
  TempDir dir_;
};

}  // namespace qd::testing
