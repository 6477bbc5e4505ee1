/*
 * Calls run with a fake viewer in place of the real one and checks what reaches it and what comes
 * back. The tests share the one record behind fakeViewer(), so each run starts by resetting it;
 * otherwise earlier calls would still be counted. After the call the test reads the recorded
 * arguments, or presets result to see it come out as run's error.
 */
#include "cmd/quorvel-display/bridge/run.h"

#include <gtest/gtest.h>

#include "tests/fixtures/viewer/fake_viewer.h"

namespace qd::bridge {
namespace {

using qd::testing::fakeViewer;

TEST(RunTest, HandsNulTerminatedCopiesToTheViewer) {
  fakeViewer() = {};
  // Views into larger texts: the viewer must get copies that end where the
  // views end.
  const std::string uriText = "spice://host:5930 and more";
  const std::string titleText = "My VM (extra)";
  const std::string_view uri(uriText.data(), 17);
  const std::string_view title(titleText.data(), 5);
  ASSERT_TRUE(run(uri, title, {800, 600, true, false}, true));
  ASSERT_EQ(fakeViewer().calls.size(), 1u);
  const auto &call = fakeViewer().calls[0];
  EXPECT_EQ(call, (qd::testing::ViewerCall{"spice://host:5930", "My VM", 800, 600, 1, 0, 1}));
  EXPECT_NE(call.uriPointer, uriText.data());
  EXPECT_NE(call.titlePointer, titleText.data());
}

TEST(RunTest, EmptyTitleIsPassedAsNone) {
  fakeViewer() = {};
  ASSERT_TRUE(run("u", "", {0, 0, false, true}, false));
  ASSERT_EQ(fakeViewer().calls.size(), 1u);
  // An empty title arrives as a null pointer, not as a pointer to an empty string.
  EXPECT_EQ(fakeViewer().calls[0].titlePointer, nullptr);
  EXPECT_EQ(fakeViewer().calls[0], (qd::testing::ViewerCall{"u", std::nullopt, 0, 0, 0, 1, 0}));
}

TEST(RunTest, SizesArePassedAsTheirLow32Bits) {
  struct Case {
    int64_t in;
    int32_t want;
  } cases[] = {
      {1280, 1280},   {-1, -1},        {4294967297, 1}, {4294967296, 0}, {2147483648, INT32_MIN},
      {INT64_MIN, 0}, {INT64_MAX, -1},
  };
  // 4294967297 is 2^32 + 1, so 1 is left; 2147483648 is 2^31, whose low half has just the sign bit
  // set and reads as INT32_MIN.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    fakeViewer() = {};
    ASSERT_TRUE(run("u", "t", {c.in, c.in, true, true}, false));
    ASSERT_EQ(fakeViewer().calls.size(), 1u);
    EXPECT_EQ(fakeViewer().calls[0].width, c.want);
    EXPECT_EQ(fakeViewer().calls[0].height, c.want);
  }
}

TEST(RunTest, ViewerResultBecomesTheError) {
  struct Case {
    std::string result;
    std::string want;
  } cases[] = {
      {"failed to initiate SPICE session", "failed to initiate SPICE session"},
      {"", ""},
      // The text ends at its first zero byte.
      {std::string("main channel: gone\0rest", 23), "main channel: gone"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    fakeViewer() = {};
    fakeViewer().result = c.result;
    const Status status = run("u", "", {1, 1, true, true}, false);
    // Even an empty result text means failure.
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.want);
    EXPECT_EQ(status.error().Cause(), nullptr);
  }
}

}  // namespace
}  // namespace qd::bridge
