// The kiosk window in-process under Xvfb, driven through its C interface as
// the launcher drives it: every guest that it is asked to show ends in a
// report, also one that it cannot show.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvel-display/viewer/kiosk_window.h"
#include "tests/support/servers.h"
#include "tests/viewer/harness.h"

namespace qd::viewer_test {
namespace {

// What the window told, and the test's steps, run from the main loop once the
// window is first mapped (not inside the map event, which the window is still
// handling then).
struct Driver {
  std::function<void(QuorvelKiosk *, Driver &)> steps;
  std::vector<std::optional<std::string>> ended;
  QuorvelKiosk *kiosk = nullptr;
};

gboolean run_steps(gpointer data) {
  auto *driver = static_cast<Driver *>(data);
  driver->steps(driver->kiosk, *driver);
  return G_SOURCE_REMOVE;
}

const QuorvelKioskCallbacks kCallbacks = {
    [](QuorvelKiosk *kiosk, void *data) {
      auto *driver = static_cast<Driver *>(data);
      if (driver->kiosk != nullptr) return;
      driver->kiosk = kiosk;
      g_idle_add(run_steps, driver);
    },
    [](QuorvelKiosk *, void *) {},
    [](QuorvelKiosk *kiosk, void *) { quorvel_kiosk_end(kiosk); },
    [](QuorvelKiosk *kiosk, void *) { quorvel_kiosk_end(kiosk); },
    [](QuorvelKiosk *, const char *result, void *data) {
      static_cast<Driver *>(data)->ended.emplace_back(
          result != nullptr ? std::optional<std::string>(result) : std::nullopt);
    },
};

GtkWidget *KioskWindow() {
  std::vector<GtkWidget *> windows = Toplevels(GTK_TYPE_APPLICATION_WINDOW);
  return windows.empty() ? nullptr : windows.front();
}

// The guest's display widget in the window, once it shows the guest.
bool GuestShown() {
  GtkWidget *window = KioskWindow();
  GtkWidget *stack = window != nullptr ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
  GtkWidget *shown = GTK_IS_STACK(stack) ? gtk_stack_get_visible_child(GTK_STACK(stack)) : nullptr;
  return SPICE_IS_DISPLAY(shown);
}

TEST(KioskWindowTest, EveryGuestItIsAskedToShowEndsInAReport) {
  qd::testing::Qemu qemu;
  Driver driver;
  driver.steps = [&](QuorvelKiosk *kiosk, Driver &d) {
    {
      SCOPED_TRACE("a guest whose viewer cannot start");
      quorvel_kiosk_show_guest(kiosk, "spice://localhost", "Work");
      ASSERT_TRUE(Pump([&] { return d.ended.size() == 1; }));
      EXPECT_EQ(d.ended[0], "missing port in SPICE URI \"spice://localhost\"");
    }
    {
      SCOPED_TRACE("a second guest while one is shown");
      quorvel_kiosk_show_guest(kiosk, qemu.Uri().c_str(), "Work");
      ASSERT_TRUE(Pump(GuestShown));
      quorvel_kiosk_show_guest(kiosk, qemu.Uri().c_str(), "Work");
      ASSERT_TRUE(Pump([&] { return d.ended.size() == 2; }));
      EXPECT_EQ(d.ended[1], "cannot show the machine: a machine is shown already");
      EXPECT_TRUE(GuestShown());
    }
    SCOPED_TRACE("a guest after the window has gone");
    gtk_widget_destroy(KioskWindow());
    quorvel_kiosk_show_guest(kiosk, qemu.Uri().c_str(), "Work");
  };
  EXPECT_EQ(quorvel_kiosk_run("Work", 800, 600, 1, 1, &kCallbacks, &driver), QUORVEL_KIOSK_ENDED);
  // The shown guest ended with its window, and the next could not be shown;
  // both are told before the window's run returns.
  ASSERT_EQ(driver.ended.size(), 4u);
  EXPECT_EQ(driver.ended[2], std::nullopt);
  EXPECT_EQ(driver.ended[3], "cannot show the machine: its window is closed");
}

}  // namespace
}  // namespace qd::viewer_test
