/*
 * Runs the default main context until a condition holds or time is up, or until nothing is due.
 */
#include "tests/support/main_loop.h"

#include <glib.h>

#include "internal/common/async.h"

namespace qd::testing {

bool Pump(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
  return IterateUntil(ready, std::chrono::steady_clock::now() + timeout);
}

void DrainMainLoop() {
  // The limit ends the loop even when sources keep making themselves ready again.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace qd::testing
