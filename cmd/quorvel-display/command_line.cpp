#include "cmd/quorvel-display/command_line.h"

#include <array>
#include <vector>

#include "cmd/quorvel-display/flag_set.h"

namespace qd::launcher {
namespace {

// The UTF-8 forms of the white-space characters above ASCII. Matching whole
// encodings at either end decides exactly as decoding the first or last rune
// would: a valid encoding starts with its only non-continuation byte.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool isAsciiSpace(char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

// The length of the white-space character that starts (or ends) `text`, or 0.
size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (std::string_view space : kUnicodeSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  for (std::string_view space : kUnicodeSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

void printUsage(std::ostream &err, std::string_view program, const FlagSet &flags) {
  err << "Usage: " << program << " [options] <spice-uri>\n"
      << "       " << program << " --kiosk [options] <vm-name-or-id>\n";
  flags.PrintDefaults();
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

std::variant<Invocation, Exit> ParseCommandLine(std::span<const char *const> argv,
                                                std::ostream &err) {
  // An empty argument vector has no program name; the usage text then uses
  // the installed name, and there is nothing to parse.
  const std::string_view program = argv.empty() ? "quorvel-display" : argv[0];
  const std::vector<std::string> arguments(argv.empty() ? argv.end() : argv.begin() + 1,
                                           argv.end());

  Invocation invocation;
  Options &o = invocation.options;
  FlagSet flags(err);
  flags.StringVar(&o.title, "t", "", "window title");
  flags.StringVar(&o.title, "title", "", "window title");
  flags.IntVar(&o.window.width, "width", 1280, "initial window width");
  flags.IntVar(&o.window.height, "height", 720, "initial window height");
  flags.BoolVar(&o.window.scale, "scale", true, "enable scaling to window size");
  flags.BoolVar(&o.window.resizeGuest, "resize-guest", true,
                "request guest resolution changes when window size changes");
  flags.BoolVar(&o.kiosk, "kiosk", false,
                "VM login session mode: start the named VM and view it fullscreen");
  flags.SetUsage([&] { printUsage(err, program, flags); });

  switch (flags.Parse(arguments)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      return Exit{0};
    case FlagSet::Outcome::kError:
      return Exit{2};
  }
  if (flags.Args().empty()) {
    printUsage(err, program, flags);
    return Exit{2};
  }
  invocation.target = TrimSpace(flags.Args().front());
  if (invocation.target.empty()) {
    printUsage(err, program, flags);
    return Exit{2};
  }
  return invocation;
}

}  // namespace qd::launcher
