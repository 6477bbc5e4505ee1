// Turning the thread's default main context from a test, for tests with or
// without GTK.
#pragma once

#include <chrono>
#include <functional>

namespace qd::testing {

// Turns the main loop (nested, when called from inside it) until `ready`
// holds or `timeout` passes; returns whether it holds.
bool Pump(const std::function<bool()> &ready,
          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Lets the main-loop work that is due now run.
void DrainMainLoop();

}  // namespace qd::testing
