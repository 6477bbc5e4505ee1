// Go-style trimming of white space, for the names and URIs that people type.
#pragma once

#include <string_view>

namespace qd {

// Removes leading and trailing white space as Go's strings.TrimSpace does:
// the ASCII blanks \t \n \v \f \r and space, and the Unicode White_Space
// characters U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Bytes that are not valid UTF-8 stop the trimming.
std::string_view TrimSpace(std::string_view text);

}  // namespace qd
