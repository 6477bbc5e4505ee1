// The program's command line: its options, usage text and positional argument.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cmd/quorvel-display/bridge/run.h"

namespace qd::launcher {

using bridge::WindowOptions;

struct Options {
  // Set by -t and -title alike; the last of them on the command line wins.
  std::string title;
  WindowOptions window;
  bool kiosk = false;
};

// A command line that names something to show: the options and the trimmed
// positional argument (a SPICE URI, or a VM name or id in kiosk mode).
struct Invocation {
  Options options;
  std::string target;
};

// A command line that ends the process at once with this status, after its
// messages have been written.
struct Exit {
  int status;
};

// Reads `argv` (program name first) with the program's options. Error lines
// and the usage text go to `err`: a help request gives Exit{0}; a parse
// error, or a positional argument that is missing or blank, Exit{2}.
std::variant<Invocation, Exit> ParseCommandLine(std::span<const char *const> argv,
                                                std::ostream &err);

}  // namespace qd::launcher
