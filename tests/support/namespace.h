// A private mount namespace for tests that create the machines' runtime
// files: a fresh tmpfs over /run and /dev/shm that only this process and its
// children see, so the machine's own /run and /dev/shm stay untouched.
#pragma once

#include <string>

namespace qd::testing {

// Moves the calling process (call it before any thread starts) into a new
// mount namespace and mounts an empty tmpfs on /run and on /dev/shm, with
// /run/user and /run/quorvel created in it. As root this needs no more; other
// users get a user namespace that maps them to themselves. Returns an empty
// text on success, else why it could not be done.
std::string EnterPrivateRuntime();

}  // namespace qd::testing
