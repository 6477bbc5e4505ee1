// Prints the runtime directories as a fresh process sees them, so that tests
// can start it with another environment or user id:
//   HomeRuntimeDir(), HomeRuntimeDir({argv[1]}), SystemRuntimeDir(),
// then HomeRuntimeDir() once more after the environment has changed.
#include <cstdio>
#include <cstdlib>

#include "internal/location/location.h"

int main(int argc, char **argv) {
  using namespace qd::location;
  std::printf("%s\n", HomeRuntimeDir().c_str());
  std::printf("%s\n", HomeRuntimeDir({argc > 1 ? argv[1] : "root"}).c_str());
  std::printf("%s\n", SystemRuntimeDir().c_str());
  setenv("XDG_RUNTIME_DIR", "/changed/later", 1);
  setenv("HOME", "/changed/later", 1);
  std::printf("%s\n", HomeRuntimeDir().c_str());
  return 0;
}
