// Checks that the real servers the other tests rely on start and stop cleanly.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/servers.h"

namespace qd::testing {
namespace {

using namespace std::chrono_literals;

TEST(SupportTest, RunCommandCapturesOutputAndStatus) {
  auto r = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.ExitCode(), 3);
  auto slow = RunCommand({"sleep", "30"}, {}, 100ms);
  EXPECT_TRUE(slow.timed_out);
}

TEST(SupportTest, ServersStartAndStop) {
  XServer x;
  EXPECT_EQ(x.Display().substr(0, 1), ":");
  Qemu qemu;
  EXPECT_TRUE(SocketAccepts(qemu.SocketPath()));
  qemu.Kill();
  EXPECT_FALSE(SocketAccepts(qemu.SocketPath()));
  DbusDaemon bus(DbusDaemon::Role::kSystem);
  EXPECT_EQ(bus.Address().substr(0, 5), "unix:");
}

}  // namespace
}  // namespace qd::testing
