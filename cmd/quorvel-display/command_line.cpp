/*
 * Turns the argument vector into either an Invocation or an exit status. The options are bound to
 * fields of the Invocation that is returned later, so parsing fills it in place, and only a
 * finished parse goes on to the positional argument. The usage text comes from a callback while
 * the parser handles help or an error, and from a direct call when the target is missing or blank.
 */
#include "cmd/quorvel-display/command_line.h"

#include <vector>

#include "cmd/quorvel-display/flag_set.h"
#include "internal/common/trim.h"

namespace qd::launcher {
namespace {

void printUsage(std::ostream &err, std::string_view program, const FlagSet &flags) {
  err << "Usage: " << program << " [options] <spice-uri>\n"
      << "       " << program << " --kiosk [options] <vm-name-or-id>\n";
  flags.PrintDefaults();
}

}  // namespace

std::variant<Invocation, Exit> ParseCommandLine(std::span<const char *const> argv,
                                                std::ostream &err) {
  // An empty argument vector has no program name; the usage text then uses
  // the installed name, and there is nothing to parse.
  const std::string_view program = argv.empty() ? "quorvel-display" : argv[0];
  // With no program name, begin() + 1 would lie past the end of an empty span, so the range is
  // then end() to end().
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
  // Only the first positional argument counts; further ones are ignored without a message.
  invocation.target = TrimSpace(flags.Args().front());
  if (invocation.target.empty()) {
    printUsage(err, program, flags);
    return Exit{2};
  }
  return invocation;
}

}  // namespace qd::launcher
