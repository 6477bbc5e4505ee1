#include "internal/core/domain/text_format.h"

#include "internal/common/quote.h"
#include "internal/common/utf8.h"

namespace qd::domain {
namespace {

// Widths and precisions above this are taken for garbage, as the product's
// other programs do. It still lets one verb ask for millions of characters of
// padding, which is why the output has a bound of its own (Sink).
constexpr int kMaxNumber = 1'000'000;

struct Flags {
  bool wid_present = false;
  bool prec_present = false;
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // %#v is a format of its own (a quoted text); under %v the plain '#' and '+'
  // are cleared, and %+v reads as plain %v for a text.
  bool sharp_v = false;
  int wid = 0;
  int prec = 0;
};

struct Number {
  int value = 0;
  bool present = false;
  std::size_t next = 0;
};

// Reads decimal digits from format[start, end).
Number parseNumber(std::string_view format, std::size_t start, std::size_t end) {
  Number n{0, false, start};
  if (start >= end) {
    n.next = end;
    return n;
  }
  for (; n.next < end && format[n.next] >= '0' && format[n.next] <= '9'; ++n.next) {
    if (n.value > kMaxNumber) return {0, false, end};
    n.value = n.value * 10 + (format[n.next] - '0');
    n.present = true;
  }
  return n;
}

// Whether `s` can be written unchanged between backquotes on one line.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    const utf8::Rune r = utf8::DecodeRune(s);
    s.remove_prefix(r.size);
    if (r.size > 1) {
      if (r.value == 0xFEFF) return false;
      continue;
    }
    if (r.value == utf8::kReplacement) return false;
    if ((r.value < ' ' && r.value != '\t') || r.value == '`' || r.value == 0x7F) return false;
  }
  return true;
}

// Shortens `text` to its first whole characters that leave room for `marker`
// within `limit` bytes, and appends the marker. Invalid bytes count as
// characters of one byte.
void cutForMarker(std::string &text, std::size_t limit, std::string_view marker) {
  const std::size_t room = limit > marker.size() ? limit - marker.size() : 0;
  std::size_t keep = 0;
  while (keep < text.size()) {
    const std::size_t next = keep + utf8::DecodeRune(std::string_view(text).substr(keep)).size;
    if (next > room) break;
    keep = next;
  }
  text.resize(keep);
  text += marker;
}

// The formed text, which stops growing at its limit: what would go beyond it
// is dropped, and only the fact that something was dropped is kept. Padding
// is written into the limit directly, never built first.
class Sink {
 public:
  explicit Sink(std::size_t limit) : limit_(limit) {}

  void Put(std::string_view s) {
    if (s.size() > room()) {
      s = s.substr(0, room());
      full_ = true;
    }
    text_ += s;
  }
  void Put(char c) { Put(std::string_view(&c, 1)); }
  void PutRune(char32_t r) {
    std::string encoded;
    utf8::AppendRune(encoded, r);
    Put(encoded);
  }
  void Fill(std::size_t n, char c) {
    if (n > room()) {
      n = room();
      full_ = true;
    }
    text_.append(n, c);
  }
  // Whether anything was dropped; nothing written afterwards can show.
  bool Full() const { return full_; }

  std::string Take(std::string_view marker) {
    if (full_) cutForMarker(text_, limit_, marker);
    return std::move(text_);
  }

 private:
  std::size_t room() const { return limit_ - text_.size(); }

  std::size_t limit_;
  std::string text_;
  bool full_ = false;
};

class Printer {
 public:
  Printer(std::span<const std::string> args, std::size_t max_size) : args_(args), out_(max_size) {}

  std::string Run(std::string_view format, std::string_view marker);

 private:
  struct Index {
    std::size_t arg;
    std::size_t next;
    bool found;
  };

  Index argNumber(std::size_t arg, std::string_view format, std::size_t i);
  void printArg(const std::string &arg, char32_t verb);
  void badVerb(const std::string &arg, char32_t verb);
  void writePadding(int n);
  void padString(std::string_view s);
  std::string_view truncate(std::string_view s) const;
  void fmtS(std::string_view s);
  void fmtQ(std::string_view s);
  void fmtSx(std::string_view s, bool upper);

  std::span<const std::string> args_;
  Sink out_;
  Flags f_;
  bool good_arg_num_ = true;
  bool reordered_ = false;
};

// Reads an explicit argument index "[n]" at format[i], if there is one.
Printer::Index Printer::argNumber(std::size_t arg, std::string_view format, std::size_t i) {
  if (i >= format.size() || format[i] != '[') return {arg, i, false};
  reordered_ = true;
  const std::string_view rest = format.substr(i);
  std::size_t width = 1;
  bool ok = false;
  int index = 0;
  if (rest.size() >= 3) {
    for (std::size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] != ']') continue;
      const Number n = parseNumber(rest, 1, j);
      width = j + 1;
      ok = n.present && n.next == j;
      index = n.value - 1;
      break;
    }
  }
  if (ok && index >= 0 && static_cast<std::size_t>(index) < args_.size()) {
    return {static_cast<std::size_t>(index), i + width, true};
  }
  good_arg_num_ = false;
  return {arg, i + width, ok};
}

void Printer::writePadding(int n) {
  if (n <= 0) return;
  out_.Fill(static_cast<std::size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::padString(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    out_.Put(s);
    return;
  }
  const int width = f_.wid - static_cast<int>(utf8::RuneCount(s));
  if (!f_.minus) {
    writePadding(width);
    out_.Put(s);
  } else {
    out_.Put(s);
    writePadding(width);
  }
}

std::string_view Printer::truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  std::size_t pos = 0;
  for (int n = f_.prec; n > 0 && pos < s.size(); --n) {
    pos += utf8::DecodeRune(s.substr(pos)).size;
  }
  return s.substr(0, pos);
}

void Printer::fmtS(std::string_view s) {
  padString(truncate(s));
}

void Printer::fmtQ(std::string_view s) {
  s = truncate(s);
  if (f_.sharp && canBackquote(s)) {
    std::string quoted = "`";
    quoted += s;
    quoted += '`';
    padString(quoted);
  } else {
    padString(f_.plus ? QuoteASCII(s) : Quote(s));
  }
}

void Printer::fmtSx(std::string_view s, bool upper) {
  const char *digits = upper ? "0123456789ABCDEFX" : "0123456789abcdefx";
  std::size_t length = s.size();
  if (f_.prec_present && static_cast<std::size_t>(f_.prec) < length) length = f_.prec;
  if (length == 0) {
    if (f_.wid_present) writePadding(f_.wid);
    return;
  }
  // The width of the encoding, for the padding around it.
  std::size_t width = 2 * length;
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += length - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  const bool pad = f_.wid_present && static_cast<std::size_t>(f_.wid) > width;
  if (pad && !f_.minus) writePadding(f_.wid - static_cast<int>(width));
  if (f_.sharp) {
    out_.Put('0');
    out_.Put(digits[16]);
  }
  for (std::size_t i = 0; i < length && !out_.Full(); ++i) {
    if (f_.space && i > 0) {
      out_.Put(' ');
      if (f_.sharp) {
        out_.Put('0');
        out_.Put(digits[16]);
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_.Put(digits[c >> 4]);
    out_.Put(digits[c & 0xF]);
  }
  if (pad && f_.minus) writePadding(f_.wid - static_cast<int>(width));
}

void Printer::badVerb(const std::string &arg, char32_t verb) {
  out_.Put("%!");
  out_.PutRune(verb);
  out_.Put("(string=");
  printArg(arg, 'v');
  out_.Put(')');
}

void Printer::printArg(const std::string &arg, char32_t verb) {
  switch (verb) {
    case 'T':
      fmtS("string");
      break;
    case 'v':
      if (f_.sharp_v) {
        fmtQ(arg);
      } else {
        fmtS(arg);
      }
      break;
    case 's':
      fmtS(arg);
      break;
    case 'q':
      fmtQ(arg);
      break;
    case 'x':
      fmtSx(arg, false);
      break;
    case 'X':
      fmtSx(arg, true);
      break;
    default:
      badVerb(arg, verb);
  }
}

std::string Printer::Run(std::string_view format, std::string_view marker) {
  const std::size_t end = format.size();
  std::size_t arg = 0;
  bool after_index = false;
  // %v and %w set their own flags; %w wraps only errors, which texts are not,
  // so it ends up marked as a bad verb.
  const auto verbFlags = [this](char32_t verb) {
    if (verb == 'v' || verb == 'w') {
      f_.sharp_v = f_.sharp;
      f_.sharp = false;
      f_.plus = false;
    }
  };
  for (std::size_t i = 0; i < end && !out_.Full();) {
    good_arg_num_ = true;
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    out_.Put(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    bool simple = false;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = true;
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        // A lower-case verb right after the flags takes the next argument.
        if (c >= 'a' && c <= 'z' && arg < args_.size()) {
          verbFlags(static_cast<char32_t>(c));
          printArg(args_[arg++], static_cast<char32_t>(c));
          ++i;
          simple = true;
        }
        break;
      }
    }
    if (simple) continue;

    Index idx = argNumber(arg, format, i);
    arg = idx.arg;
    i = idx.next;
    after_index = idx.found;

    if (i < end && format[i] == '*') {
      // A width from the arguments must be an integer; texts never are, but
      // the argument is used up all the same.
      ++i;
      if (arg < args_.size()) ++arg;
      out_.Put("%!(BADWIDTH)");
      after_index = false;
    } else {
      const Number n = parseNumber(format, i, end);
      f_.wid = n.value;
      f_.wid_present = n.present;
      i = n.next;
      if (after_index && f_.wid_present) good_arg_num_ = false;
    }

    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;
      idx = argNumber(arg, format, i);
      arg = idx.arg;
      i = idx.next;
      after_index = idx.found;
      if (i < end && format[i] == '*') {
        ++i;
        if (arg < args_.size()) ++arg;
        out_.Put("%!(BADPREC)");
        after_index = false;
      } else {
        const Number n = parseNumber(format, i, end);
        f_.prec = n.present ? n.value : 0;
        f_.prec_present = true;
        i = n.next;
      }
    }

    if (!after_index) {
      idx = argNumber(arg, format, i);
      arg = idx.arg;
      i = idx.next;
      after_index = idx.found;
    }

    if (i >= end) {
      out_.Put("%!(NOVERB)");
      break;
    }

    const utf8::Rune verb = utf8::DecodeRune(format.substr(i));
    i += verb.size;

    if (verb.value == '%') {
      out_.Put('%');
    } else if (!good_arg_num_) {
      out_.Put("%!");
      out_.PutRune(verb.value);
      out_.Put("(BADINDEX)");
    } else if (arg >= args_.size()) {
      out_.Put("%!");
      out_.PutRune(verb.value);
      out_.Put("(MISSING)");
    } else {
      verbFlags(verb.value);
      printArg(args_[arg++], verb.value);
    }
  }

  // With explicit indexes, arguments left unused are no mistake.
  if (!reordered_ && arg < args_.size()) {
    f_ = Flags{};
    out_.Put("%!(EXTRA ");
    for (std::size_t k = arg; k < args_.size() && !out_.Full(); ++k) {
      if (k > arg) out_.Put(", ");
      out_.Put("string=");
      printArg(args_[k], 'v');
    }
    out_.Put(')');
  }
  return out_.Take(marker);
}

}  // namespace

std::string FormatTexts(std::string_view format, std::span<const std::string> args,
                        std::size_t max_size, std::string_view marker) {
  return Printer(args, max_size).Run(format, marker);
}

std::string CutToSize(std::string_view text, std::size_t max_size, std::string_view marker) {
  Sink out(max_size);
  out.Put(text);
  return out.Take(marker);
}

}  // namespace qd::domain
