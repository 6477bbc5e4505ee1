// Runs the tests in a private mount namespace with empty /run and /dev/shm, so
// that they can create runtime sockets and shared-memory files freely.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/namespace.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before anything starts a thread: unshare refuses a multi-threaded caller.
  const std::string why = qd::testing::EnterPrivateRuntime();
  if (!why.empty()) {
    std::fprintf(stderr, "cannot set up a private /run and /dev/shm: %s\n", why.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
