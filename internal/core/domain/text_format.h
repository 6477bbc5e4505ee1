// printf-style formatting for formats that come from outside the program.
// Internal to the configuration model.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qd::domain {

// Forms `format` with `args`, every one of which is a text, following the
// rules of the product's other programs (Go's fmt) so that a message reads the
// same here as anywhere else:
//
//   %s %v      the text; width pads (with '0' on the left under the 0 flag),
//              '-' pads on the right, precision truncates; all in characters
//   %q         the text quoted with escapes (%+q escapes all non-ASCII,
//              %#q uses backquotes when it can); %#v is %q
//   %x %X      the bytes in hexadecimal (' ' separates, '#' adds 0x)
//   %T         "string"
//   %%         one percent sign, taking no argument
//   %[n]s      the n-th argument
//
// Nothing here is ever handed to C printf. Every mismatch is written into
// the text instead of failing: %!d(string=x) for a verb that does not take a
// text, %!s(MISSING) for a verb without argument, %!(EXTRA string=x, ...)
// for arguments left over, %!s(BADINDEX), %!(BADWIDTH), %!(BADPREC) and
// %!(NOVERB).
//
// The result holds at most `max_size` bytes. A longer one keeps its first
// whole characters that leave room for `marker`, which ends it; forming
// stops there, so no width, precision or repetition costs more than the
// bound. `max_size` must be at least the size of `marker`.
std::string FormatTexts(std::string_view format, std::span<const std::string> args,
                        std::size_t max_size, std::string_view marker);

// `text` unchanged under the same bound as FormatTexts.
std::string CutToSize(std::string_view text, std::size_t max_size, std::string_view marker);

}  // namespace qd::domain
