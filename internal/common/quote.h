// Go-style quoting of texts for error messages ("%q").
#pragma once

#include <string>
#include <string_view>

namespace qd {

// Returns `text` in double quotes with Go's escapes: \a \b \f \n \r \t \v \\ \"
// for those characters, printable characters (letters, marks, numbers,
// punctuation, symbols and the ASCII space) as they are, other characters as
// \uXXXX or \UXXXXXXXX, and each byte that is not valid UTF-8 as \xNN.
std::string Quote(std::string_view text);

// Like Quote, but every character outside ASCII is escaped as \uXXXX or
// \UXXXXXXXX ("%+q").
std::string QuoteASCII(std::string_view text);

}  // namespace qd
