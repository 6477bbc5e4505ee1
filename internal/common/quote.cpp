/*
 * Turns text into a double-quoted, escaped form by walking it once from left to right. ASCII bytes
 * are settled by a switch without decoding; anything higher is decoded as UTF-8, and the size of
 * the result decides how far the walk moves on. Both public functions share this walk and differ
 * only in whether printable characters above ASCII may stay as they are.
 */
#include "internal/common/quote.h"

#include <glib.h>

#include <cstdio>

#include "internal/common/utf8.h"

namespace qd {
namespace {

bool isPrintable(gunichar c) {
  // Tested first because the ASCII space is itself a space separator, a category the switch
  // rejects, as it does U+00A0.
  if (c == ' ') return true;
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void appendHex(std::string &out, const char *format, unsigned value) {
  // Room for the longest form, a backslash, "U" and eight digits plus the NUL: 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

std::string quote(std::string_view text, bool ascii_only) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const char *p = text.data();
  const char *end = p + text.size();
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      switch (byte) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            appendHex(out, "\\x%02x", byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      ++p;
      continue;
    }
    const utf8::Rune rune = utf8::DecodeRune(std::string_view(p, end - p));
    // Above ASCII, only an invalid byte decodes on its own.
    if (rune.size == 1) {
      // The lone byte 0xff comes out as \xff, which keeps it apart from a genuine U+FFFD, decoded
      // with size 3.
      appendHex(out, "\\x%02x", byte);
    } else if (!ascii_only && isPrintable(rune.value)) {
      out.append(p, rune.size);
    } else if (rune.value < 0x10000) {
      appendHex(out, "\\u%04x", rune.value);
    } else {
      appendHex(out, "\\U%08x", rune.value);
    }
    p += rune.size;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view text) {
  return quote(text, false);
}

std::string QuoteASCII(std::string_view text) {
  return quote(text, true);
}

}  // namespace qd
