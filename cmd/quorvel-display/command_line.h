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

// Removes leading and trailing white space as Go's strings.TrimSpace does:
// the ASCII blanks \t \n \v \f \r and space, and the Unicode White_Space
// characters U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Bytes that are not valid UTF-8 stop the trimming.
std::string_view TrimSpace(std::string_view text);

}  // namespace qd::launcher
