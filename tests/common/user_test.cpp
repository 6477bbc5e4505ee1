/*
 * Checks user lookups against the machine's own accounts, and the buffer handling beneath them.
 * internal::LookupUser takes the getpw call as a function, so the tests can hand it a tiny first
 * buffer or a call that fails at will. A result has two layers: an error if the lookup itself
 * failed, otherwise an optional that is empty when there is no such user.
 */
#include "internal/common/user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/common/user_internal.h"

namespace qd {
namespace {

TEST(UserTest, LooksUpByIdAndByName) {
  auto root = LookupUserById(0);
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_TRUE(*root);
  EXPECT_EQ((*root)->Name, "root");
  EXPECT_EQ((*root)->Uid, 0u);

  auto byName = LookupUserByName("root");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((*byName)->Uid, 0u);

  // The last name is "root", a zero byte and "x". Passed on as a C string it would end at the zero
  // byte and wrongly find root.
  for (std::string_view missing : {std::string_view("qd-no-such-user"), std::string_view(""),
                                   std::string_view("root\0x", 6)}) {
    SCOPED_TRACE(std::string(missing));
    auto none = LookupUserByName(missing);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(*none);
  }
  // Ids near the top of the range belong to nobody on a test machine.
  auto none = LookupUserById(static_cast<uid_t>(-2));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
}

// An entry larger than the first buffer is found all the same: the buffer
// grows until it fits.
TEST(UserTest, BufferGrowsUntilTheEntryFits) {
  // Starting from 0 matters because a size that is merely doubled would stay 0 forever.
  for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(first);
    auto root =
        internal::LookupUser([](passwd *pw, char *buf, std::size_t size,
                                passwd **found) { return getpwuid_r(0, pw, buf, size, found); },
                             first);
    ASSERT_TRUE(root) << root.error().Text();
    ASSERT_TRUE(*root);
    EXPECT_EQ((*root)->Name, "root");
  }
}

TEST(UserTest, GivesUpWhenNoBufferIsLargeEnough) {
  std::size_t largest = 0;
  auto result = internal::LookupUser(
      [&](passwd *, char *, std::size_t size, passwd **found) {
        // Keeps the size of the latest try, which must have reached the limit by the time the
        // lookup gives up.
        largest = size;
        *found = nullptr;
        return ERANGE;
      },
      1024);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), std::strerror(ERANGE));
  EXPECT_EQ(largest, internal::kMaxGetpwBuffer);

  auto failed = internal::LookupUser(
      [](passwd *, char *, std::size_t, passwd **found) {
        *found = nullptr;
        return EIO;
      },
      1024);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), std::strerror(EIO));
}

}  // namespace
}  // namespace qd
