/*
 * Fills a configuration record from a TOML text, led by the record's schema rather than by the
 * document. The Decoder is the visitor that Schema::Visit hands the fields to: it looks up a
 * field's key in the current table and picks a decode overload by the field's type, and the
 * overloads for sections and lists recurse. The first error is kept in error_ and stops further
 * decoding, and FromTOML then returns it in place of the record.
 */
#include "internal/vmconfig/from_toml.h"

#include <glib.h>

#include "internal/common/quote.h"
#include "internal/common/utf8.h"
#include "internal/core/domain/schema.h"
#include "internal/vmconfig/document.h"

namespace qd::vmconfig {
namespace {

using domain::schema::Field;
using domain::schema::Record;
using domain::schema::Schema;

// Where a value sits in the document, as a chain of keys and list indexes
// that lives on the stack while its table is decoded; it is only turned
// into text for an error.
struct KeyPath {
  // Points into a caller's stack frame, so a path must not be kept after the decode call it was
  // made for.
  const KeyPath *parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;

  // Writes the parents first: key "drives", index 0, key "id" gives "drives[0].id".
  std::string String() const {
    std::string parent_text = parent != nullptr ? parent->String() : std::string();
    if (is_index) return parent_text + '[' + std::to_string(index) + ']';
    if (parent_text.empty()) return std::string(key);
    return parent_text + '.' + std::string(key);
  }
};

// Whether `key` equals `field_key` (which is lower-case ASCII) once every
// character of `key` is lower-cased.
bool equalsLowered(std::string_view key, std::string_view field_key) {
  std::size_t pos = 0;
  for (const char want : field_key) {
    if (pos >= key.size()) return false;
    // Steps by whole characters, since one of several bytes may lower to an ASCII letter: the
    // Kelvin sign U+212A matches "k".
    const utf8::Rune r = utf8::DecodeRune(key.substr(pos));
    pos += r.size;
    const char32_t lowered =
        r.value < 0x80 ? static_cast<char32_t>(g_ascii_tolower(static_cast<char>(r.value)))
                       : g_unichar_tolower(r.value);
    if (lowered != static_cast<unsigned char>(want)) return false;
  }
  // Left-over characters mean a longer key, so "ids" does not match "id".
  return pos == key.size();
}

class Decoder {
 public:
  template <Record R>
  void decodeTable(const toml::table &table, R &record, const KeyPath *path) {
    // One Decoder serves all levels, so the outer table and path are put back after the visit.
    // Otherwise the fields that follow a nested section would be looked up inside that section.
    const toml::table *outer_table = table_;
    const KeyPath *outer_path = path_;
    table_ = &table;
    path_ = path;
    Schema<R>::Visit(record, *this);
    table_ = outer_table;
    path_ = outer_path;
  }

  template <typename T>
  void operator()(const Field &field, T &value) {
    // The visit runs on after an error, so this test keeps later fields from replacing the first
    // one.
    if (error_ || !field.Keyed()) return;
    auto [key, node] = find(field.key);
    // A missing key leaves the field at its default.
    if (node == nullptr) return;
    // Uses the key as the document spells it, so that messages show what the user wrote.
    const KeyPath path{path_, key};
    decode(*node, value, path);
  }

  std::optional<qd::Error> &error() { return error_; }

 private:
  struct Match {
    std::string_view key;
    const toml::node *node = nullptr;
  };

  // The exact key, else the first key in the document that matches once
  // lower-cased.
  Match find(std::string_view field_key) const {
    if (const toml::node *node = table_->get(field_key)) return {field_key, node};
    Match best;
    toml::source_position best_at{};
    for (const auto &[key, node] : *table_) {
      if (!equalsLowered(key.str(), field_key)) continue;
      const toml::source_position at = key.source().begin;
      if (best.node == nullptr || at < best_at) {
        best = {key.str(), &node};
        best_at = at;
      }
    }
    return best;
  }

  // Gives messages such as "drives[0].id: expected string, found integer", placed at the value
  // rather than at its key.
  void mismatch(const toml::node &node, const KeyPath &path, std::string_view expected) {
    std::string what = path.String();
    what += ": expected ";
    what += expected;
    what += ", found ";
    what += TypeName(node.type());
    error_ = ErrorAt(node.source().begin, what);
  }

  void decode(const toml::node &node, std::string &out, const KeyPath &path) {
    if (const auto *v = node.as_string()) {
      out = v->get();
    } else {
      mismatch(node, path, "string");
    }
  }

  void decode(const toml::node &node, bool &out, const KeyPath &path) {
    if (const auto *v = node.as_boolean()) {
      out = v->get();
    } else {
      mismatch(node, path, "boolean");
    }
  }

  // TOML integers are 64 bits wide; a wider one is already a parse error.
  void decode(const toml::node &node, std::int64_t &out, const KeyPath &path) {
    // Nothing is converted: 4.0 is a float and is refused.
    if (const auto *v = node.as_integer()) {
      out = v->get();
    } else {
      mismatch(node, path, "integer");
    }
  }

  void decode(const toml::node &node, Uuid &out, const KeyPath &path) {
    const auto *v = node.as_string();
    if (v == nullptr) {
      mismatch(node, path, "string");
      return;
    }
    if (const auto id = Uuid::Parse(v->get())) {
      out = *id;
    } else {
      error_ = ErrorAt(node.source().begin, path.String() + ": invalid UUID " + Quote(v->get()));
    }
  }

  void decode(const toml::node &node, std::vector<std::string> &out, const KeyPath &path) {
    const auto *array = node.as_array();
    if (array == nullptr) {
      mismatch(node, path, "array");
      return;
    }
    out.resize(array->size());
    // Stops at the first bad element. The list then stays partly filled, which does no harm
    // because FromTOML drops the record.
    for (std::size_t i = 0; i < array->size() && !error_; ++i) {
      // The temporary KeyPath lives until the whole call returns, so deeper levels may point to
      // it.
      decode((*array)[i], out[i], KeyPath{&path, {}, i, true});
    }
  }

  void decode(const toml::node &node, std::optional<std::vector<std::string>> &out,
              const KeyPath &path) {
    // The list is created before its elements are read, so an empty array gives a present, empty
    // list, unlike a missing key.
    decode(node, out.emplace(), path);
  }

  template <Record R>
  void decode(const toml::node &node, R &out, const KeyPath &path) {
    if (const auto *table = node.as_table()) {
      decodeTable(*table, out, &path);
    } else {
      mismatch(node, path, "table");
    }
  }

  template <Record R>
  void decode(const toml::node &node, std::vector<R> &out, const KeyPath &path) {
    // [[drives]] headers and an inline array of tables both arrive here as an array; a single
    // [drives] table is a mismatch.
    const auto *array = node.as_array();
    if (array == nullptr) {
      mismatch(node, path, "array of tables");
      return;
    }
    out.resize(array->size());
    for (std::size_t i = 0; i < array->size() && !error_; ++i) {
      decode((*array)[i], out[i], KeyPath{&path, {}, i, true});
    }
  }

  // Borrowed from the document, which must outlive the decoding.
  const toml::table *table_ = nullptr;
  const KeyPath *path_ = nullptr;
  std::optional<qd::Error> error_;
};

}  // namespace

qd::Result<domain::VirtualMachine> FromTOML(std::string_view text) {
  auto document = ParseDocument(text);
  if (!document) return std::unexpected(std::move(document.error()));
  domain::VirtualMachine vm;
  Decoder decoder;
  // The top level has no path, so its keys are written without a prefix.
  decoder.decodeTable(*document, vm, nullptr);
  if (decoder.error()) return std::unexpected(std::move(*decoder.error()));
  return vm;
}

}  // namespace qd::vmconfig
