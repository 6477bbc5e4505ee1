// quorvel-display: shows a virtual machine's displays over SPICE.
//
// The whole run stays on the process's main thread: GTK must run on the
// thread that initialised it, and the viewer runs its main loop on the thread
// that calls it. Launch() and everything beneath it run on the calling thread
// and start no thread of their own, so calling it from main() is the binding.
#include <iostream>
#include <span>

#include "cmd/quorvel-display/launcher.h"
#include "cmd/quorvel-display/log_writer.h"
#include "internal/api/schema.h"

int main(int argc, char **argv) {
  qd::api::RegisterSchema();
  qd::launcher::InstallLogWriter();
  return qd::launcher::Launch(
      std::span<const char *const>(argv, argc > 0 ? static_cast<size_t>(argc) : 0), std::cerr);
}
