#include "internal/vmconfig/nesting.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/common/utf8.h"

namespace qd::vmconfig {
namespace {

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The offset just past the string that opens at text[at], a '"' or a '\''.
// A run of three to five closing quotes ends a multi-line string, the quotes
// beyond the third being its last characters, as TOML has it. An unfinished
// string ends at its line break or at the end of the text.
std::size_t skipString(std::string_view text, std::size_t at) {
  const char quote = text[at];
  const bool escapes = quote == '"';
  const std::size_t n = text.size();
  if (at + 2 < n && text[at + 1] == quote && text[at + 2] == quote) {
    std::size_t i = at + 3;
    while (i < n) {
      if (escapes && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (text[i] != quote) {
        ++i;
        continue;
      }
      std::size_t run = 0;
      while (run < 5 && i + run < n && text[i + run] == quote) ++run;
      i += run;
      if (run >= 3) return i;
    }
    return n;
  }
  std::size_t i = at + 1;
  while (i < n && text[i] != '\n') {
    if (escapes && text[i] == '\\') {
      i += 2;
      continue;
    }
    if (text[i] == quote) return i + 1;
    ++i;
  }
  return i < n ? i : n;
}

// The value of a one-line quoted key segment, written with its quotes, so
// that differently written keys compare equal. Escapes that
// TOML does not know are kept as written: such a text fails to parse anyway.
std::string keyValue(std::string_view quoted) {
  if (quoted.size() < 2) return std::string(quoted);
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (quoted.front() == '\'') return std::string(inner);
  std::string value;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 == inner.size()) {
      value += inner[i];
      continue;
    }
    const char escape = inner[++i];
    switch (escape) {
      case 'b':
        value += '\b';
        break;
      case 't':
        value += '\t';
        break;
      case 'n':
        value += '\n';
        break;
      case 'f':
        value += '\f';
        break;
      case 'r':
        value += '\r';
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = escape == 'u' ? 4 : 8;
        char32_t code = 0;
        bool ok = i + digits < inner.size();
        for (std::size_t k = 1; ok && k <= digits; ++k) {
          const int d = hexValue(inner[i + k]);
          ok = d >= 0;
          code = code * 16 + static_cast<char32_t>(d);
        }
        if (ok && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
          utf8::AppendRune(value, code);
          i += digits;
        } else {
          value += '\\';
          value += escape;
        }
        break;
      }
      default:
        // '"' and '\\' stand for themselves; anything else is no escape.
        if (escape != '"' && escape != '\\') value += '\\';
        value += escape;
    }
  }
  return value;
}

// The key paths that headers have declared as arrays of tables. A header
// that passes through one reaches into its last entry, a table one level
// below the array.
struct ArrayPaths {
  std::map<std::string, ArrayPaths, std::less<>> children;
  bool array = false;
};

// Follows the document's structure through the text: where keys may start,
// where values start, and which arrays and inline tables are open.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<std::size_t> Run();

 private:
  enum class Expect { kKey, kValue, kNothing };
  struct Container {
    bool inline_table;
    std::size_t depth;
  };

  // Keys that follow start at `depth`: their first segment is one below.
  void expectKey(std::size_t depth) {
    expect_ = Expect::kKey;
    depth_ = depth;
    segments_ = 0;
  }
  void expectValue(std::size_t depth) {
    expect_ = Expect::kValue;
    depth_ = depth;
  }
  // Counts one more segment of the key being read, text[begin, end); whether
  // it is too deep.
  bool segmentTooDeep(std::size_t begin, std::size_t end);
  void startHeader(bool array);
  void endHeader();

  std::string_view text_;
  std::size_t limit_;
  std::vector<Container> open_;
  Expect expect_ = Expect::kKey;
  // Where the key being read has got to, or where the value being read sits.
  std::size_t depth_ = 0;
  std::size_t segments_ = 0;
  // The depth of the table the last header opened.
  std::size_t table_depth_ = 0;

  ArrayPaths arrays_;
  bool in_header_ = false;
  bool header_array_ = false;
  // The header's path so far, and where it is among the arrays of tables
  // (none once it has left their paths).
  std::vector<std::string> header_path_;
  const ArrayPaths *header_at_ = nullptr;
};

bool Scanner::segmentTooDeep(std::size_t begin, std::size_t end) {
  ++segments_;
  ++depth_;
  if (in_header_) {
    if (header_at_ != nullptr && header_at_->array) ++depth_;
    const std::string_view written = text_.substr(begin, end - begin);
    std::string value = written.front() == '"' || written.front() == '\'' ? keyValue(written)
                                                                          : std::string(written);
    if (header_at_ != nullptr) {
      const auto child = header_at_->children.find(value);
      header_at_ = child != header_at_->children.end() ? &child->second : nullptr;
    }
    header_path_.push_back(std::move(value));
  }
  return depth_ > limit_;
}

void Scanner::startHeader(bool array) {
  in_header_ = true;
  header_array_ = array;
  header_path_.clear();
  header_at_ = &arrays_;
  // The entry of an array of tables is one level below the array.
  expectKey(array ? 1 : 0);
}

void Scanner::endHeader() {
  if (header_array_) {
    ArrayPaths *at = &arrays_;
    for (std::string &segment : header_path_) at = &at->children[std::move(segment)];
    at->array = true;
  }
  table_depth_ = depth_;
  in_header_ = false;
  expect_ = Expect::kNothing;
}

std::optional<std::size_t> Scanner::Run() {
  const std::size_t n = text_.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text_[i];
    if (c == '\n') {
      ++i;
      // Line breaks end an expression only outside arrays (and inline
      // tables, which cannot hold them).
      if (open_.empty()) {
        in_header_ = false;
        expectKey(table_depth_);
      }
      continue;
    }
    if (c == '#') {
      while (i < n && text_[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::size_t start = i;
      i = skipString(text_, i);
      if (expect_ == Expect::kKey) {
        if (segmentTooDeep(start, i)) return start;
      } else {
        expect_ = Expect::kNothing;
      }
      continue;
    }
    if (expect_ == Expect::kKey && isBareKeyChar(c)) {
      const std::size_t start = i;
      while (i < n && isBareKeyChar(text_[i])) ++i;
      if (segmentTooDeep(start, i)) return start;
      continue;
    }
    ++i;
    switch (c) {
      case '=':
        if (expect_ == Expect::kKey && !in_header_) expectValue(depth_);
        break;
      case '[':
        if (expect_ == Expect::kKey && open_.empty() && !in_header_ && segments_ == 0) {
          const bool array = i < n && text_[i] == '[';
          if (array) ++i;
          startHeader(array);
        } else if (expect_ == Expect::kValue) {
          if (depth_ + 1 > limit_) return i - 1;
          open_.push_back({false, depth_});
          expectValue(depth_ + 1);
        }
        break;
      case '{':
        if (expect_ == Expect::kValue) {
          open_.push_back({true, depth_});
          expectKey(depth_);
        }
        break;
      case ']':
        if (in_header_) {
          if (header_array_ && i < n && text_[i] == ']') ++i;
          endHeader();
        } else if (!open_.empty() && !open_.back().inline_table) {
          open_.pop_back();
          expect_ = Expect::kNothing;
        }
        break;
      case '}':
        if (!open_.empty() && open_.back().inline_table) {
          open_.pop_back();
          expect_ = Expect::kNothing;
        }
        break;
      case ',':
        if (!open_.empty()) {
          const Container &in = open_.back();
          if (in.inline_table) {
            expectKey(in.depth);
          } else {
            expectValue(in.depth + 1);
          }
        }
        break;
      default:
        // Blanks, the dots between key segments, and the characters of
        // numbers, booleans, dates and times: none of them nests.
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> FindTooDeep(std::string_view text, std::size_t limit) {
  return Scanner(text, limit).Run();
}

}  // namespace qd::vmconfig
