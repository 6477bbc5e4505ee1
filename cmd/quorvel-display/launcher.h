// The launcher's whole flow behind main: read the command line, run the
// chosen mode, report its outcome.
#pragma once

#include <ostream>
#include <span>

namespace qd::launcher {

// Runs the program for `argv` (program name first) and returns the process's
// exit status: 0 for a run without error or a help request, 1 when the mode
// fails (its error text and a line break are written to `err`, nothing else),
// 2 for a command-line error (with the usage text on `err`).
//
// Everything happens on the calling thread, which must be the main thread:
// the viewer runs the GTK main loop on it, and nothing here starts a thread.
int Launch(std::span<const char *const> argv, std::ostream &err);

}  // namespace qd::launcher
