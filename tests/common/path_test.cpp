/*
 * Checks path cleaning and joining as pure text work, with tables of inputs and wanted results
 * that need no such files to exist.
 */
#include "internal/common/path.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(PathTest, CleanPathFollowsLexicalRules) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b/../c", "../c"},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"/a/b/../../c", "/c"},
      {"..a/.b/...", "..a/.b/..."},  // dots inside names are ordinary characters
  };
  // In "a/../../b/../c" the first ".." cancels "a", the second has nothing left to cancel and
  // stays, and the third cancels "b", which leaves "../c".
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PathTest, JoinPathSkipsEmptyElementsAndCleans) {
  // Joining nothing gives "", unlike CleanPath, which turns "" into ".".
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "a"}), "a");  // an empty first element does not make the path rooted
  EXPECT_EQ(JoinPath({"a", "", "b"}), "a/b");
  EXPECT_EQ(JoinPath({"/", "run", "quorvel"}), "/run/quorvel");
  EXPECT_EQ(JoinPath({"/run/user/", "/1000//", "quorvel/"}), "/run/user/1000/quorvel");
  EXPECT_EQ(JoinPath({"/run/host/root", "relative/sock"}), "/run/host/root/relative/sock");
  EXPECT_EQ(JoinPath({"/run/host/root", "/run/quorvel"}), "/run/host/root/run/quorvel");
  // The two ".." remove "vm" and "quorvel", so a later element can climb out of an earlier one.
  EXPECT_EQ(JoinPath({"/run/quorvel/vm", "../../etc", "."}), "/run/etc");
  EXPECT_EQ(JoinPath({"/a", "../../.."}), "/");
}

}  // namespace
}  // namespace qd
