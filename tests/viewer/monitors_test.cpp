// The order in which a kiosk run fills monitors, and the layout they make.
#include "cmd/quorvel-display/viewer/monitors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The expected order lists indices into the input. In the last case the primary, index 2, comes
// first, then index 1 at x 0, then index 0 at x 3840: {2, 1, 0}.
TEST(MonitorOrderTest, PrimaryFirstThenLeftToRightThenTopToBottom) {
  const struct {
    const char *name;
    std::vector<MonitorArea> monitors;
    std::vector<size_t> order;
  } cases[] = {
      {"none", {}, {}},
      {"one", {{{0, 0, 1280, 720}, false}}, {0}},
      {"side by side, listed right first",
       {{{1280, 0, 1280, 720}, false}, {{0, 0, 1280, 720}, false}},
       {1, 0}},
      {"the primary on the right",
       {{{0, 0, 1280, 720}, false}, {{1280, 0, 1280, 720}, true}},
       {1, 0}},
      {"stacked", {{{0, 1080, 1920, 1080}, false}, {{0, 0, 1920, 1080}, false}}, {1, 0}},
      {"left of the layout's origin",
       {{{0, 0, 1920, 1080}, false}, {{-1280, 200, 1280, 720}, false}},
       {1, 0}},
      {"three, the primary in the middle",
       {{{3840, 0, 1920, 1080}, false}, {{0, 0, 1920, 1080}, false}, {{1920, 0, 1920, 1080}, true}},
       {2, 1, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quorvel_monitor_order(c.monitors), c.order);
  }
}

TEST(MonitorOrderTest, BoundsHoldEveryMonitor) {
  // The bounds run from the smallest left and top edges to the largest right and bottom ones: x
  // from -640 to 1280 + 1280 = 2560 is 3200 wide, y from 0 to 720 + 480 = 1200 high.
  const GdkRectangle bounds =
      quorvel_bounds({{1280, 0, 1280, 720}, {0, 0, 1280, 720}, {-640, 720, 640, 480}});
  EXPECT_EQ(bounds.x, -640);
  EXPECT_EQ(bounds.y, 0);
  EXPECT_EQ(bounds.width, 3200);
  EXPECT_EQ(bounds.height, 1200);
  // Without monitors only the size is pinned to zero, not the position.
  const GdkRectangle none = quorvel_bounds({});
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
}

}  // namespace
