// The VM identifier: a UUID held as 16 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qd {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The zero UUID (all 16 bytes 0).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes &bytes) : bytes_(bytes) {}

  // Reads the canonical 8-4-4-4-12 form, the same in braces, the same behind
  // "urn:uuid:" (any letter case), or 32 hexadecimal digits without hyphens.
  // Hexadecimal digits may be in either case. Anything else, the empty text
  // included, is no UUID.
  static std::optional<Uuid> Parse(std::string_view text);

  // The canonical 36-character lower-case form.
  std::string String() const;

  constexpr const Bytes &bytes() const { return bytes_; }
  constexpr bool IsZero() const { return bytes_ == Bytes{}; }

  friend constexpr bool operator==(const Uuid &, const Uuid &) = default;

 private:
  Bytes bytes_{};
};

}  // namespace qd
