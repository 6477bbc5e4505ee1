/*
 * Checks which texts Uuid::Parse accepts and that String gives back one canonical form. Accepted
 * are the hyphenated form, alone, in braces or after "urn:uuid:", and 32 bare digits, in either
 * letter case. Anything else must yield an empty optional.
 */
#include "internal/common/uuid.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

constexpr std::string_view kCanonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

TEST(UuidTest, ParsesEveryAcceptedForm) {
  const char *forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6Ba7b810-9dAd-11d1-80B4-00c04fD430c8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "Urn:Uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",
  };
  for (const char *form : forms) {
    SCOPED_TRACE(form);
    const auto uuid = Uuid::Parse(form);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_EQ(uuid->String(), kCanonical);
    // The first and last bytes show that the digits were stored in the order of the text.
    EXPECT_EQ(uuid->bytes()[0], 0x6b);
    EXPECT_EQ(uuid->bytes()[15], 0xc8);
  }
}

TEST(UuidTest, RejectsEverythingElse) {
  const char *texts[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // one digit short
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",   // one digit long
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not hexadecimal
      "6ba7b810x9dad-11d1-80b4-00c04fd430c8",    // separator other than '-'
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",    // hyphen out of place
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8}",   // one brace
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",  // wrong brackets
      "{6ba7b8109dad11d180b400c04fd430c8}",      // braces around the bare form
      "urn:uuid:6ba7b8109dad11d180b400c04fd430c8",
      "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "uri:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430c ",
      "+ba7b8109dad11d180b400c04fd430c8",
      "6ba7b810-9dad-11d1-80b4-00c04fd430\xc3\xa9",
  };
  // Several texts have an accepted length, such as the last one, where a two-byte character brings
  // the total to 36 bytes, so a check of the length alone would let them through.
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uuid::Parse(text).has_value());
  }
}

TEST(UuidTest, ZeroUuidIsAllZeroDigits) {
  const Uuid zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "00000000-0000-0000-0000-000000000000");
  // An empty optional is unequal to any value, so this also proves that the text was parsed.
  EXPECT_EQ(Uuid::Parse("00000000000000000000000000000000"), zero);
  EXPECT_FALSE(Uuid::Parse(kCanonical)->IsZero());
}

}  // namespace
}  // namespace qd
