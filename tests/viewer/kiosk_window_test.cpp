// The kiosk window in-process under Xvfb, driven through its C interface as
// the launcher drives it: every guest that it is asked to show ends in a
// report, also one that it cannot show.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
  // Also when a step failed: the window's run ends with the steps.
  quorvel_kiosk_end(driver->kiosk);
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

// The guest's display widgets that are on screen in the window.
std::vector<GtkWidget *> ShownDisplays(GtkWidget *widget) {
  std::vector<GtkWidget *> shown;
  if (widget == nullptr || !gtk_widget_get_mapped(widget)) return shown;
  if (SPICE_IS_DISPLAY(widget)) shown.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList *l = children; l != nullptr; l = l->next) {
      for (GtkWidget *display : ShownDisplays(GTK_WIDGET(l->data))) shown.push_back(display);
    }
    g_list_free(children);
  }
  return shown;
}

bool GuestShown() {
  return !ShownDisplays(KioskWindow()).empty();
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

// The guest's windows go with it: the page that follows shows no dialog of a
// guest that is gone.
TEST(KioskWindowTest, TheGuestsToolWindowsGoWithIt) {
  auto qemu = std::make_unique<qd::testing::Qemu>();
  Driver driver;
  driver.steps = [&](QuorvelKiosk *kiosk, Driver &d) {
    quorvel_kiosk_show_guest(kiosk, qemu->Uri().c_str(), "Work");
    ASSERT_TRUE(Pump(GuestShown));
    std::vector<GtkWidget *> controls;
    GList *children = gtk_container_get_children(GTK_CONTAINER(HeaderBar(KioskWindow())));
    for (GList *l = children; l != nullptr; l = l->next) controls.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    ASSERT_FALSE(controls.empty());
    for (GtkWidget *item : MenuItems(controls.back())) {
      if (Label(item) == "About" || Label(item) == "Keyboard Shortcuts") {
        gtk_menu_item_activate(GTK_MENU_ITEM(item));
      }
    }
    ASSERT_EQ(Toplevels(GTK_TYPE_SHORTCUTS_WINDOW).size(), 1u);
    ASSERT_EQ(Toplevels(GTK_TYPE_ABOUT_DIALOG).size(), 1u);
    ASSERT_TRUE(gtk_widget_get_visible(Toplevels(GTK_TYPE_ABOUT_DIALOG)[0]));

    qemu->Kill();
    ASSERT_TRUE(Pump([&] { return d.ended.size() == 1; }));
    EXPECT_FALSE(GuestShown());
    EXPECT_TRUE(Toplevels(GTK_TYPE_SHORTCUTS_WINDOW).empty());
    for (GtkWidget *about : Toplevels(GTK_TYPE_ABOUT_DIALOG)) {
      EXPECT_FALSE(gtk_widget_get_visible(about));
    }
  };
  // The server going away leaves the library's own warnings.
  ExpectedLog cut_off("GSpice", "incomplete link header", LogMatch::kPart);
  ExpectedLog dropped("GSpice", "message queue is blocked, dropping message");
  EXPECT_EQ(quorvel_kiosk_run("Work", 800, 600, 1, 1, &kCallbacks, &driver), QUORVEL_KIOSK_ENDED);
  ASSERT_EQ(driver.ended.size(), 1u);
}

}  // namespace
}  // namespace qd::viewer_test
