// The kiosk session on Wayland, as a display manager starts it: the built
// program alone in cage (nested in a headless weston), as an unprivileged
// user, against the quorvel-system stand-in and real QEMU. grim's
// screenshots show what fills the output: the page, then the guest, full
// screen without a header bar, the guest still updating. The user runs a
// copy of the program, since the build tree may be closed to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

bool light(uint32_t pixel) {
  return ((pixel >> 16) & 0xff) > 0xa0 && ((pixel >> 8) & 0xff) > 0xa0 && (pixel & 0xff) > 0xa0;
}

bool guestBlue(uint32_t pixel) {
  return (pixel & 0xff) > 0x80 && ((pixel >> 16) & 0xff) < 0x40 && ((pixel >> 8) & 0xff) < 0x40;
}

double share(const Image &image, int y, int h, bool (*test)(uint32_t)) {
  long count = 0;
  for (int row = y; row < y + h; ++row) {
    for (int x = 0; x < image.width; ++x) count += test(image.At(x, row)) ? 1 : 0;
  }
  return static_cast<double>(count) / (static_cast<double>(image.width) * h);
}

// The page fills the output: one background from edge to edge at the top and
// the bottom, where a header bar or another window would show, and text in
// the middle.
bool showsPage(const Image &image) {
  const uint32_t background = image.At(0, image.height / 2);
  return light(background) && image.Share(0, 0, image.width, 64, background) == 1.0 &&
         image.Share(0, image.height - 64, image.width, 64, background) == 1.0 &&
         image.Share(0, image.height / 3, image.width, image.height / 3, background) < 0.999;
}

// The guest fills the output: memtest86+'s blue in the middle and out to
// both sides, and no header bar's light band across the top (memtest's own
// title bar covers a third of the width).
bool showsGuest(const Image &image) {
  const int middle = image.height / 2;
  return share(image, image.height / 3, image.height / 3, guestBlue) > 0.5 &&
         guestBlue(image.At(0, middle)) && guestBlue(image.At(image.width - 1, middle)) &&
         share(image, 0, 48, light) < 0.8;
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
  o.env["ASAN_OPTIONS"] = "log_path=" + runtime.Sub("sanitizer") + ":fast_unwind_on_malloc=0";
  o.env["UBSAN_OPTIONS"] = "log_path=" + runtime.Sub("sanitizer");
  o.env["LSAN_OPTIONS"] =
      "suppressions=" + program.Share(QD_LSAN_SUPPRESSIONS) + ":print_suppressions=0";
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

  for (const auto &entry : std::filesystem::directory_iterator(runtime.Path())) {
    if (entry.path().filename().string().rfind("sanitizer.", 0) != 0) continue;
    const std::string report = testing::ReadFile(entry.path());
    EXPECT_EQ(report.find("ERROR:"), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace qd
