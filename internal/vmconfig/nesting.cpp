#include "internal/vmconfig/nesting.h"

#include <vector>

namespace qd::vmconfig {
namespace {

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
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

  void expectKey(std::size_t base) {
    expect_ = Expect::kKey;
    key_base_ = base;
    segments_ = 0;
  }
  void expectValue(std::size_t depth) {
    expect_ = Expect::kValue;
    value_depth_ = depth;
  }
  // Counts one more segment of the key being read; whether it is too deep.
  bool segmentTooDeep() { return key_base_ + ++segments_ > limit_; }

  std::string_view text_;
  std::size_t limit_;
  std::vector<Container> open_;
  Expect expect_ = Expect::kKey;
  // The depth of the table that the last header opened: its key segments,
  // and one more for an array of tables, whose entry is the table.
  std::size_t table_depth_ = 0;
  std::size_t key_base_ = 0;
  std::size_t segments_ = 0;
  std::size_t value_depth_ = 0;
  bool in_header_ = false;
  bool header_array_ = false;
};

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
        if (segmentTooDeep()) return start;
      } else {
        expect_ = Expect::kNothing;
      }
      continue;
    }
    if (expect_ == Expect::kKey && isBareKeyChar(c)) {
      const std::size_t start = i;
      while (i < n && isBareKeyChar(text_[i])) ++i;
      if (segmentTooDeep()) return start;
      continue;
    }
    ++i;
    switch (c) {
      case '=':
        if (expect_ == Expect::kKey && !in_header_) expectValue(key_base_ + segments_);
        break;
      case '[':
        if (expect_ == Expect::kKey && open_.empty() && !in_header_ && segments_ == 0) {
          in_header_ = true;
          header_array_ = i < n && text_[i] == '[';
          if (header_array_) ++i;
          expectKey(header_array_ ? 1 : 0);
        } else if (expect_ == Expect::kValue) {
          if (value_depth_ + 1 > limit_) return i - 1;
          open_.push_back({false, value_depth_});
          expectValue(value_depth_ + 1);
        }
        break;
      case '{':
        if (expect_ == Expect::kValue) {
          open_.push_back({true, value_depth_});
          expectKey(value_depth_);
        }
        break;
      case ']':
        if (in_header_) {
          if (header_array_ && i < n && text_[i] == ']') ++i;
          table_depth_ = key_base_ + segments_;
          in_header_ = false;
          expect_ = Expect::kNothing;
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
