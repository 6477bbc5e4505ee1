/*
 * Renders a VirtualMachine as JSON or XML, answers questions about its install stage and finds or
 * changes its installer drive. Both writers are visitors: Schema<R>::Visit hands them the fields
 * in order, and they append to one string owned by ToJSON or ToXML, calling Visit again for nested
 * records. JSON leaves out fields without a key and may leave out empty ones, while XML goes by
 * the field name alone. The stage questions compare Software.Status with fixed lists.
 */
#include "internal/core/domain/virtual_machine.h"

#include <charconv>
#include <initializer_list>

#include "internal/common/utf8.h"
#include "internal/core/domain/schema.h"

namespace qd::domain {
namespace {

using schema::Field;
using schema::Omit;
using schema::Record;
using schema::Schema;

constexpr std::string_view kPassthrough = "passthrough";
constexpr std::string_view kWindowsInstaller = "windows-installer";

// The match is exact, so a status found in no list, the empty one included, makes every stage
// question false.
bool statusIsOneOf(const VirtualMachine &vm, std::initializer_list<std::string_view> stages) {
  for (std::string_view stage : stages) {
    if (vm.Software.Status == stage) return true;
  }
  return false;
}

void appendInt(std::string &out, std::int64_t value) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no check.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void appendBool(std::string &out, bool value) {
  out += value ? "true" : "false";
}

// JSON strings are escaped so that they can be embedded in HTML and in
// JavaScript source: <, > and & as \u escapes, and U+2028 and U+2029 too.
// Each byte that is not valid UTF-8 becomes \ufffd.
void appendJSONString(std::string &out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The two tables run in parallel and must keep the same order: a line feed is at index 4 of the
  // first, and index 4 of the second is 'n', which gives \n.
  static constexpr std::string_view kShortEscaped = "\"\\\b\f\n\r\t";
  static constexpr std::string_view kShortEscapes = "\"\\bfnrt";
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      const bool html = byte == '<' || byte == '>' || byte == '&';
      if (byte >= 0x20 && byte != '"' && byte != '\\' && !html) {
        out += static_cast<char>(byte);
      } else if (const auto k = kShortEscaped.find(static_cast<char>(byte));
                 k != std::string_view::npos) {
        out += '\\';
        out += kShortEscapes[k];
      } else {
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
      continue;
    }
    const utf8::Rune rune = utf8::DecodeRune(text.substr(pos));
    // ASCII was dealt with above, so a size of 1 can only mean an invalid byte. A genuine U+FFFD
    // in the text takes three bytes and is copied below.
    if (rune.size == 1) {
      out += "\\ufffd";
    } else if (rune.value == 0x2028) {
      out += "\\u2028";
    } else if (rune.value == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.substr(pos, rune.size));
    }
    pos += rune.size;
  }
  out += '"';
}

bool isXMLChar(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Character data as the product's other programs write it: markup characters
// and both quotes as references; tab, line feed and carriage return as
// numeric references, so that a reader's line-end normalisation keeps them;
// and whatever XML cannot carry (invalid UTF-8, other control characters,
// U+FFFE, U+FFFF) as U+FFFD.
void appendXMLText(std::string &out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const utf8::Rune rune = utf8::DecodeRune(text.substr(pos));
    switch (rune.value) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // The replacement character is itself allowed in XML, so isXMLChar alone would let an
        // invalid byte through to be copied raw; the size check catches it.
        if (!isXMLChar(rune.value) || (rune.size == 1 && rune.value == utf8::kReplacement)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(pos, rune.size));
        }
    }
    pos += rune.size;
  }
}

// The isEmpty overloads define what Omit::WhenEmpty leaves out: empty text or lists, false, 0 and
// the zero UUID. A new field type used with JSONWriter needs an overload here unless it is a
// record.
bool isEmpty(const std::string &v) {
  return v.empty();
}
bool isEmpty(bool v) {
  return !v;
}
bool isEmpty(std::int64_t v) {
  return v == 0;
}
bool isEmpty(const Uuid &v) {
  return v.IsZero();
}
template <typename T>
bool isEmpty(const std::vector<T> &v) {
  return v.empty();
}
template <typename T>
bool isEmpty(const std::optional<T> &v) {
  // A present but empty value counts as empty too, so under WhenEmpty it disappears from the JSON
  // just as an absent one does.
  return !v || isEmpty(*v);
}

class JSONWriter {
 public:
  explicit JSONWriter(std::string &out) : out_(out) {}

  template <Record R>
  void object(const R &record) {
    out_ += '{';
    // Each object gets a writer of its own because first_ belongs to one pair of braces; sharing
    // it would put a comma before the first member of a nested object.
    JSONWriter members(out_);
    Schema<R>::Visit(record, members);
    out_ += '}';
  }

  template <typename T>
  void operator()(const Field &field, const T &value) {
    if (!field.Keyed()) return;
    // Records have no isEmpty, so the call must not even be compiled for them. A nested record is
    // therefore written whatever its omit setting, as {} if all its fields are left out.
    if constexpr (!Record<T>) {
      if (field.omit == Omit::WhenEmpty && isEmpty(value)) return;
    }
    // Both early returns come before this, so a skipped field neither writes a comma nor uses up
    // first_.
    if (!first_) out_ += ',';
    first_ = false;
    // Keys are plain ASCII names that need no escaping.
    out_ += '"';
    out_ += field.key;
    out_ += "\":";
    writeValue(value);
  }

 private:
  void writeValue(const std::string &v) { appendJSONString(out_, v); }
  void writeValue(bool v) { appendBool(out_, v); }
  void writeValue(std::int64_t v) { appendInt(out_, v); }
  void writeValue(const Uuid &v) { appendJSONString(out_, v.String()); }
  // Keeps an absent list (null) apart from an empty one ([]). Only fields marked Never can show
  // either, as WhenEmpty drops both earlier.
  void writeValue(const std::optional<std::vector<std::string>> &v) {
    if (v) {
      writeValue(*v);
    } else {
      out_ += "null";
    }
  }
  template <Record R>
  void writeValue(const R &v) {
    object(v);
  }
  template <typename T>
  void writeValue(const std::vector<T> &list) {
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ',';
      writeValue(list[i]);
    }
    out_ += ']';
  }

  std::string &out_;
  bool first_ = true;
};

class XMLWriter {
 public:
  explicit XMLWriter(std::string &out) : out_(out) {}

  template <Record R>
  void element(std::string_view name, const R &record) {
    open(name);
    // The same writer serves nested records, since XML has no separators and so no state to keep
    // for each record.
    Schema<R>::Visit(record, *this);
    close(name);
  }

  template <typename T>
  void operator()(const Field &field, const T &value) {
    // Neither key nor omit is looked at, so Paths and HostFSEndpoint, which JSON skips, appear
    // here, and an empty text still gives an opening and a closing tag.
    write(field.name, value);
  }

 private:
  void open(std::string_view name) {
    out_ += '<';
    out_ += name;
    out_ += '>';
  }
  void close(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }

  void write(std::string_view name, const std::string &v) {
    open(name);
    appendXMLText(out_, v);
    close(name);
  }
  void write(std::string_view name, bool v) {
    open(name);
    appendBool(out_, v);
    close(name);
  }
  void write(std::string_view name, std::int64_t v) {
    open(name);
    appendInt(out_, v);
    close(name);
  }
  void write(std::string_view name, const Uuid &v) {
    open(name);
    // Hexadecimal digits and hyphens need no escaping.
    out_ += v.String();
    close(name);
  }
  template <Record R>
  void write(std::string_view name, const R &v) {
    element(name, v);
  }
  // A list is one element per entry; an empty or absent list writes nothing.
  template <typename T>
  void write(std::string_view name, const std::vector<T> &list) {
    // Entries repeat the field's name without an element around the list: two drives give two
    // Drives elements in a row.
    for (const T &entry : list) write(name, entry);
  }
  void write(std::string_view name, const std::optional<std::vector<std::string>> &v) {
    if (v) write(name, *v);
  }

  std::string &out_;
};

}  // namespace

// Not the opposite of OSInstalled: with an empty or unknown status both are false.
bool VirtualMachine::NoOSInstalled() const {
  return statusIsOneOf(*this, {"NoOSInstalled"});
}

// Each list holds the statuses that imply the stage asked about, so "GPUDriversInstalled"
// satisfies every question but NoOSInstalled. A new status has to be added to each list whose
// stage it implies.
bool VirtualMachine::OSInstalled() const {
  return statusIsOneOf(*this, {"OSInstalled", "VirtIOInstalled", "DriversInstalled",
                               "QuorvelInstalled", "LookingGlassInstalled", "GPUDriversInstalled"});
}

// "DriversInstalled" is not in this list, nor "VirtIOInstalled" in that of DriversInstalled:
// neither of the two stages implies the other.
bool VirtualMachine::VirtioInstalled() const {
  return statusIsOneOf(*this, {"VirtIOInstalled", "QuorvelInstalled", "LookingGlassInstalled",
                               "GPUDriversInstalled"});
}

bool VirtualMachine::DriversInstalled() const {
  return statusIsOneOf(*this, {"DriversInstalled", "QuorvelInstalled", "LookingGlassInstalled",
                               "GPUDriversInstalled"});
}

bool VirtualMachine::QuorvelInstalled() const {
  return statusIsOneOf(*this, {"QuorvelInstalled", "LookingGlassInstalled", "GPUDriversInstalled"});
}

bool VirtualMachine::LookingGlassInstalled() const {
  return statusIsOneOf(*this, {"LookingGlassInstalled", "GPUDriversInstalled"});
}

bool VirtualMachine::GPUDriversInstalled() const {
  return statusIsOneOf(*this, {"GPUDriversInstalled"});
}

bool VirtualMachine::HasGPUPassthrough() const {
  for (const auto &device : Graphics) {
    if (device.Type == kPassthrough) return true;
  }
  return false;
}

// Holds for every status except "GPUDriversInstalled", an empty one included, as long as a
// passthrough device is configured.
bool VirtualMachine::InDriverInstallMode() const {
  return HasGPUPassthrough() && !GPUDriversInstalled();
}

std::string VirtualMachine::ToJSON() const {
  std::string out;
  out.reserve(2048);
  JSONWriter(out).object(*this);
  return out;
}

std::string VirtualMachine::ToXML() const {
  std::string out;
  out.reserve(2048);
  XMLWriter(out).element("VirtualMachine", *this);
  return out;
}

std::string VirtualMachine::String() const {
  std::string out = "(Name: ";
  out += Name;
  out += ", ID: ";
  out += ID.String();
  out += ", Path: ";
  out += Paths.DataDir;
  out += ')';
  return out;
}

// Takes the first drive with the installer's ID. An empty result can mean a null machine, no such
// drive or a drive with an empty File.
std::string WindowsInstallerFile(const VirtualMachine *vm) {
  if (vm == nullptr) return {};
  for (const auto &drive : vm->Drives) {
    if (drive.ID == kWindowsInstaller) return drive.File;
  }
  return {};
}

// Changes the same first match that WindowsInstallerFile reads. It never adds a drive, so without
// a match the path is dropped silently.
void SetWindowsInstallerFile(VirtualMachine *vm, std::string_view path) {
  if (vm == nullptr) return;
  for (auto &drive : vm->Drives) {
    if (drive.ID == kWindowsInstaller) {
      drive.File = path;
      return;
    }
  }
}

}  // namespace qd::domain
