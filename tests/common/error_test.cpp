/*
 * Checks that Error::Wrap puts its text and a colon before the cause's text, and that Cause leads
 * inwards to the innermost error, whose own Cause is null.
 */
#include "internal/common/error.h"

#include <gtest/gtest.h>

namespace qd {
namespace {

TEST(ErrorTest, WrapPrefixesTheCauseAndKeepsItReachable) {
  Error inner("connection refused");
  Error outer = Error::Wrap("listing VMs", Error::Wrap("connecting", inner));
  EXPECT_EQ(outer.Text(), "listing VMs: connecting: connection refused");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), "connecting: connection refused");
  ASSERT_NE(outer.Cause()->Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Cause()->Text(), "connection refused");
  EXPECT_EQ(outer.Cause()->Cause()->Cause(), nullptr);
}

}  // namespace
}  // namespace qd
