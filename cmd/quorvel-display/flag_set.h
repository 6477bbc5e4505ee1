// A command-line option parser that reads arguments exactly as Go's flag
// package does; its messages and usage listing are part of the program's
// interface, byte for byte.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::launcher {

enum class NumError { kSyntax, kRange };

// Go's strconv.ParseInt(s, 0, 64): an optional sign, then decimal, or a base
// prefix 0x, 0o, 0b or a bare leading 0 (octal); underscores only between
// digits or after a base prefix.
std::expected<int64_t, NumError> ParseInt(std::string_view s);

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

class FlagSet {
 public:
  enum class Outcome {
    kOk,
    // -h, -help or --help: the usage function has run.
    kHelp,
    // The error line and the usage text have been written.
    kError,
  };

  // Messages and the default usage listing go to `output`.
  explicit FlagSet(std::ostream &output) : output_(output) {}

  // Each option writes to its variable, which the caller owns and which
  // starts out with `value`. Several names may share one variable.
  void StringVar(std::string *target, std::string name, std::string value, std::string usage);
  void IntVar(int64_t *target, std::string name, int64_t value, std::string usage);
  void BoolVar(bool *target, std::string name, bool value, std::string usage);

  // Runs for a help request and after every parse error; by default it
  // prints the option listing.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Parses the arguments that follow the program name, stopping at the
  // first argument that is not an option, at a lone "-", or after "--".
  Outcome Parse(std::span<const std::string> arguments);

  // The arguments left over after parsing.
  const std::vector<std::string> &Args() const { return args_; }

  // The options sorted by name, each as "  -name type" and then the help
  // text after four blanks and a tab, with its default where that is not
  // the type's zero value.
  void PrintDefaults() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    Kind kind;
    void *target;
    std::string usage;
    std::string defaultText;
  };

  void define(std::string name, Kind kind, void *target, std::string defaultText,
              std::string usage);
  // Writes `message` as one line and runs the usage function.
  Outcome fail(const std::string &message);
  void usage() const;

  std::ostream &output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::function<void()> usage_;
  std::vector<std::string> args_;
};

}  // namespace qd::launcher
