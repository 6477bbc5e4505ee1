// Failures that the system daemon means for the user's eyes: a message format
// with text arguments, carried as "quorvel-usererr:" and JSON in the text of
// a D-Bus error reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.h"

namespace qd::domain {

// The most bytes a formed message holds, its cut marker included. It is read
// by a person as one line, which needs far less; the bound is what keeps a
// daemon's format, whose widths and precisions can each ask for millions of
// characters, from costing more than that.
inline constexpr std::size_t kMaxMessageSize = 4096;

// Ends a formed message that was cut to kMaxMessageSize.
inline constexpr std::string_view kCutMarker = "...[truncated]";

// A formatted text waiting to be formed.
struct Message {
  std::string Format;
  std::vector<std::string> Args;

  // The formed text. Without arguments it is Format unchanged, "%" and "%%"
  // included; otherwise Format is formed printf-style with the texts in Args
  // (see text_format.h), a mismatch between the two marked in the text.
  // Either way a text longer than kMaxMessageSize keeps the first whole
  // characters that leave room for kCutMarker, which ends it.
  std::string String() const;
};

// The error kind that carries a Message.
struct UserError {
  std::string Format;
  std::vector<std::string> Args;

  // The String of a Message with the same Format and Args.
  std::string Error() const;
  // An error value whose text is Error().
  qd::Error ToError() const;
};

// Decodes an error text of the form "quorvel-usererr:" followed by one JSON
// object (or null) with an optional "format" string and "args" array of
// strings, white space around it and nothing else behind. The prefix must
// open the text byte for byte. Returns nothing when the text is no user
// error: another form, JSON that does not decode with those types, or an
// empty format.
std::optional<UserError> DecodeUserError(std::string_view text);

}  // namespace qd::domain
