/*
 * Parses options against a table of names, each holding a kind, an untyped pointer to the caller's
 * variable and the default as text. The registration methods must run before Parse, since they
 * fill that table and set the defaults. Parse walks the arguments once, converts each value by its
 * kind and writes it through the pointer at once, so options read before a failure keep their new
 * values. PrintDefaults lists the same table.
 */
#include "cmd/quorvel-display/flag_set.h"

#include <limits>

#include "internal/common/quote.h"

namespace qd::launcher {
namespace {

char lower(char c) {
  // Sets bit 0x20, which turns 'X' into 'x' but also changes some non-letters, so the result is
  // only fit for comparison with letters.
  return static_cast<char>(c | ('x' - 'X'));
}

// Underscores may only separate digits, or follow a base prefix, and never
// end the number.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // A prefix counts as a digit, so 0x_1f passes, while _1 and 1__0 fail at the underscore that
    // has no digit before it.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's ParseUint(s, 0, 64). The order of the checks matters: an overflow is
// reported as soon as it happens, before later bad characters or misplaced
// underscores are seen.
std::expected<uint64_t, NumError> parseUint(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::kSyntax);
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it: a bare 0x falls through to octal, where x is
    // no digit, and ends as a syntax error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits. In base 10 it is
  // 1844674407370955162; one less still gives 18446744073709551610, to which a 5 may be added,
  // while a 6 wraps to 0 and is caught by next < n.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(NumError::kSyntax);
    }
    // Letters up to z decode to as much as 35, so this check is what ties digits to the base: 08
    // is octal and fails on its 8.
    if (d >= base) return std::unexpected(NumError::kSyntax);
    if (n >= cutoff) return std::unexpected(NumError::kRange);
    n *= base;
    const uint64_t next = n + d;
    if (next < n) return std::unexpected(NumError::kRange);
    n = next;
  }
  // Checked on the text with its prefix: 0_7 is valid, but the _7 left after stripping the 0 would
  // not be.
  if (underscores && !underscoresOk(whole)) return std::unexpected(NumError::kSyntax);
  return n;
}

}  // namespace

std::expected<int64_t, NumError> ParseInt(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::kSyntax);
  bool negative = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const auto magnitude = parseUint(s);
  if (!magnitude) return std::unexpected(magnitude.error());
  // The negative side reaches one further: -9223372036854775808 is accepted, while the same digits
  // without the sign are out of range.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!negative && *magnitude >= kCutoff) return std::unexpected(NumError::kRange);
  if (negative && *magnitude > kCutoff) return std::unexpected(NumError::kRange);
  // Two's complement: the negation of 2^63 as unsigned is INT64_MIN.
  return static_cast<int64_t>(negative ? ~*magnitude + 1 : *magnitude);
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == word) return false;
  }
  return std::nullopt;
}

void FlagSet::define(std::string name, Kind kind, void *target, std::string defaultText,
                     std::string usage) {
  // A name registered twice keeps only the later entry. Flag holds usage before the default text,
  // the reverse of the parameters here.
  flags_[std::move(name)] = Flag{kind, target, std::move(usage), std::move(defaultText)};
}

void FlagSet::StringVar(std::string *target, std::string name, std::string value,
                        std::string usage) {
  *target = value;
  define(std::move(name), Kind::kString, target, std::move(value), std::move(usage));
}

void FlagSet::IntVar(int64_t *target, std::string name, int64_t value, std::string usage) {
  *target = value;
  define(std::move(name), Kind::kInt, target, std::to_string(value), std::move(usage));
}

void FlagSet::BoolVar(bool *target, std::string name, bool value, std::string usage) {
  *target = value;
  define(std::move(name), Kind::kBool, target, value ? "true" : "false", std::move(usage));
}

void FlagSet::usage() const {
  if (usage_) {
    usage_();
  } else {
    PrintDefaults();
  }
}

FlagSet::Outcome FlagSet::fail(const std::string &message) {
  output_ << message << '\n';
  usage();
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> arguments) {
  size_t next = 0;
  while (next < arguments.size()) {
    const std::string &arg = arguments[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        // Skips the -- itself, whereas the break above leaves a lone - as the first positional
        // argument.
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++next;

    // Unset and empty differ: -title= sets an empty title, while -title alone takes the next
    // argument.
    std::optional<std::string_view> value;
    // The search starts at 1: a name cannot begin with "=".
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const auto found = flags_.find(name);
    if (found == flags_.end()) {
      // Reached only when that name was not registered, so a program can define its own h or help
      // option.
      if (name == "help" || name == "h") {
        usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    const Flag &flag = found->second;

    if (flag.kind == Kind::kBool) {
      // A boolean takes a value only after "=": "-scale false" leaves
      // "false" as the first positional argument.
      const std::optional<bool> parsed = value ? ParseBool(*value) : true;
      if (!parsed) {
        return fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) +
                    ": parse error");
      }
      *static_cast<bool *>(flag.target) = *parsed;
      continue;
    }

    // The next argument is taken even when it starts with a dash: -title -kiosk makes -kiosk the
    // title.
    if (!value && next < arguments.size()) value = arguments[next++];
    if (!value) return fail("flag needs an argument: -" + std::string(name));
    if (flag.kind == Kind::kString) {
      *static_cast<std::string *>(flag.target) = *value;
      continue;
    }
    const auto parsed = ParseInt(*value);
    if (!parsed) {
      return fail("invalid value " + Quote(*value) + " for flag -" + std::string(name) + ": " +
                  (parsed.error() == NumError::kRange ? "value out of range" : "parse error"));
    }
    *static_cast<int64_t *>(flag.target) = *parsed;
  }
  args_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return Outcome::kOk;
}

void FlagSet::PrintDefaults() const {
  for (const auto &[name, flag] : flags_) {
    std::string line = "  -" + name;
    // The type word goes in before the length test, so -t with its string type already exceeds
    // four characters and gets its help on a new line.
    if (flag.kind == Kind::kInt) line += " int";
    if (flag.kind == Kind::kString) line += " string";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A zero default is left out. The comparison is with the text stored at registration, so it
    // has to match how IntVar and BoolVar write 0 and false.
    switch (flag.kind) {
      case Kind::kString:
        if (!flag.defaultText.empty()) line += " (default " + Quote(flag.defaultText) + ")";
        break;
      case Kind::kInt:
        if (flag.defaultText != "0") line += " (default " + flag.defaultText + ")";
        break;
      case Kind::kBool:
        if (flag.defaultText != "false") line += " (default " + flag.defaultText + ")";
        break;
    }
    output_ << line << '\n';
  }
}

}  // namespace qd::launcher
