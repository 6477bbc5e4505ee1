// Error values shared by the launcher, the daemon client and the models.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qd {

// An error is a value: the text the user finally reads, plus the cause it
// wraps (if any), so that callers can add context without losing the original.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // Wraps `cause` under a lower-case context: the text reads
  // "<context>: <cause text>" and the cause stays reachable.
  static Error Wrap(std::string_view context, Error cause);

  const std::string &Text() const { return text_; }
  // The wrapped error, or nullptr for an error that wraps nothing.
  const Error *Cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

}  // namespace qd
