#include "internal/common/quote.h"

#include <glib.h>

#include <cstdio>

namespace qd {
namespace {

bool isPrintable(gunichar c) {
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
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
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
    // g_utf8_get_char_validated rejects overlong forms and surrogates, as Go does.
    const gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      appendHex(out, "\\x%02x", byte);
      ++p;
      continue;
    }
    const char *next = g_utf8_next_char(p);
    if (!ascii_only && isPrintable(c)) {
      out.append(p, next);
    } else if (c < 0x10000) {
      appendHex(out, "\\u%04x", c);
    } else {
      appendHex(out, "\\U%08x", c);
    }
    p = next;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Quote(std::string_view text) { return quote(text, false); }

std::string QuoteASCII(std::string_view text) { return quote(text, true); }

}  // namespace qd
