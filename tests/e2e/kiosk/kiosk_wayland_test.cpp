// The kiosk session on Wayland, as a display manager starts it: the built
// program alone in cage (nested in a headless weston), as an unprivileged
// user, against the quorvel-system stand-in and real QEMU. grim's
// screenshots show what fills the output: the page, then the guest, full
// screen without a header bar, the guest still updating. The user runs a
// copy of the program, since the build tree may be closed to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "tests/fixtures/system-daemon/standin.h"
#include "tests/kiosk/kiosk_fixture.h"
#include "tests/support/process.h"
#include "tests/support/program_copy.h"
#include "tests/support/servers.h"
#include "tests/support/wayland.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Image;

constexpr const char kMemtest[] = "/boot/memtest86+x64.bin";

// The page fills the output: one background from edge to edge at the top and
// the bottom, where a header bar or another window would show, and text in
// the middle.
bool showsPage(const Image &image) {
  const uint32_t background = image.At(0, image.height / 2);
  return testing::IsLight(background) && image.Share(0, 0, image.width, 64, background) == 1.0 &&
         image.Share(0, image.height - 64, image.width, 64, background) == 1.0 &&
         image.Share(0, image.height / 3, image.width, image.height / 3, background) < 0.999;
}

// The guest fills the output.
bool showsGuest(const Image &image) {
  return testing::FilledWithMemtest(image, 0, 0, image.width, image.height);
}

bool sameMiddle(const Image &a, const Image &b) {
  if (a.width != b.width || a.height != b.height) return false;
  for (int y = a.height / 8; y < a.height * 7 / 8; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (a.At(x, y) != b.At(x, y)) return false;
    }
  }
  return true;
}

TEST(KioskWaylandTest, PageThenGuestFillTheOutputUnderCage) {
  if (access(kMemtest, R_OK) != 0) GTEST_SKIP() << kMemtest << " is not installed";
  const auto user = testing::SessionUser::ForTests();
  testing::TempDir runtime(testing::TempDir::Reach::kEveryone);
  chmod(runtime.Path().c_str(), 0700);
  user.Own(runtime.Path());
  testing::ProgramCopy program(QD_PROGRAM, QD_VIEWER_MODULE);

  // The system bus, which the session user reaches.
  testing::DbusDaemon bus(testing::DbusDaemon::Role::kSystem, testing::TempDir::Reach::kEveryone);
  const std::string address = bus.Address();

  // The machine runs already: its socket in the user's runtime directory.
  testing::TestVm vm;
  const std::string socket = runtime.Sub("quorvel/vm/" + vm.id + "/" + vm.addr);
  testing::MakeParentDirs(socket);
  testing::Qemu qemu(socket, {.kernel = kMemtest});
  user.Own(runtime.Sub("quorvel"));

  const std::string config = testing::ConfigToml(vm);
  testing::SystemDaemon daemon(
      address, {{"ListVMs", {{{"reply", json::array({testing::ListEntry(vm)}).dump()}}}},
                {"GetVM", {{{"hold", true}, {"reply", testing::GetReply(vm).dump()}}}}});

  testing::ProcessOptions o;
  o.env["DBUS_SYSTEM_BUS_ADDRESS"] = address;
  o.env["GSETTINGS_BACKEND"] = "memory";
  o.env["NO_AT_BRIDGE"] = "1";
#ifdef QD_LSAN_SUPPRESSIONS
  testing::WriteSanitizerReportsTo(o, runtime.Path(), program.Share(QD_LSAN_SUPPRESSIONS));
#endif
  testing::CageSession session(user, runtime.Path(), {program.Program(), "--kiosk", vm.name}, o);

  // The page, while the daemon has yet to answer.
  ASSERT_TRUE(daemon.WaitHeld("GetVM")) << session.Log() << session.ProgramStderr();
  std::optional<Image> shot;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        shot = session.Screenshot("7-wayland-page");
        return (shot && showsPage(*shot)) || !session.Running();
      },
      30s))
      << session.Log() << session.ProgramStderr();
  ASSERT_TRUE(shot);

  // The guest, in its place.
  ASSERT_TRUE(daemon.Release("GetVM"));
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        shot = session.Screenshot("8-wayland-guest");
        return (shot && showsGuest(*shot)) || !session.Running();
      },
      60s))
      << session.ProgramStderr();

  // memtest86+ starts testing on Enter and then redraws its counters: the
  // output keeps following the guest.
  qemu.SendKey("ret");
  int changes = 0;
  std::optional<Image> previous = session.Screenshot();
  testing::WaitUntil(
      [&] {
        auto next = session.Screenshot("9-wayland-guest-later");
        if (next && previous && !sameMiddle(*next, *previous)) ++changes;
        previous = next;
        return changes >= 3 || !session.Running();
      },
      30s);
  EXPECT_GE(changes, 3);
  ASSERT_TRUE(previous);
  EXPECT_TRUE(showsGuest(*previous));
  EXPECT_TRUE(session.Running());
  EXPECT_EQ(session.ProgramStderr(), "");
  EXPECT_EQ(testing::SanitizerErrors(runtime.Path()), "");
}

}  // namespace
}  // namespace qd
