// Fuzz target for the command line: the input is an argument vector, its
// arguments separated by NUL bytes, the program name first. Parsing must
// never crash; it ends in exactly the outcomes the program knows, and what it
// reads comes back unchanged when written out as options again.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cmd/quorvel-display/command_line.h"
#include "cmd/quorvel-display/flag_set.h"
#include "internal/common/trim.h"

namespace qd::launcher {
namespace {

std::variant<Invocation, Exit> parse(const std::vector<std::string> &args, std::string &err) {
  std::vector<const char *> argv;
  for (const auto &arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  auto result = ParseCommandLine(argv, out);
  err = out.str();
  return result;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace
}  // namespace qd::launcher

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace qd::launcher;
  using qd::TrimSpace;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> args;
  if (!input.empty()) {
    for (std::size_t start = 0;;) {
      const std::size_t end = input.find('\0', start);
      args.emplace_back(input.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }

  for (const auto &arg : args) {
    check(TrimSpace(TrimSpace(arg)) == TrimSpace(arg));
    if (const auto n = ParseInt(arg)) check(ParseInt(std::to_string(*n)) == *n);
  }

  std::string err;
  const auto result = parse(args, err);
  if (const auto *exit = std::get_if<Exit>(&result)) {
    // Help (0) or a command-line error (2), with the usage text either way.
    check((exit->status == 0 || exit->status == 2) && err.find("Usage: ") != std::string::npos);
    return 0;
  }
  const Invocation &got = std::get<Invocation>(result);
  check(err.empty() && !got.target.empty() && TrimSpace(got.target) == got.target);

  const Options &o = got.options;
  const auto flag = [](bool on) { return on ? std::string("true") : std::string("false"); };
  const std::vector<std::string> again = {
      "quorvel-display",
      "-title=" + o.title,
      "-width=" + std::to_string(o.window.width),
      "-height=" + std::to_string(o.window.height),
      "-scale=" + flag(o.window.scale),
      "-resize-guest=" + flag(o.window.resizeGuest),
      "-kiosk=" + flag(o.kiosk),
      "--",
      got.target,
  };
  const auto reread = parse(again, err);
  const auto *same = std::get_if<Invocation>(&reread);
  check(same != nullptr && same->target == got.target && same->options.title == o.title &&
        same->options.window.width == o.window.width &&
        same->options.window.height == o.window.height &&
        same->options.window.scale == o.window.scale &&
        same->options.window.resizeGuest == o.window.resizeGuest && same->options.kiosk == o.kiosk);
  return 0;
}
