// Runs the viewer in-process under Xvfb and drives it from inside its main
// loop: a test script runs right after activation and inspects the windows,
// sends keys and waits for the viewer's reactions.
#pragma once

#include <gtk/gtk.h>
#include <spice-client-gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/gtk_environment.h"
#include "tests/support/log_check.h"

namespace qd::viewer_test {

using namespace std::chrono_literals;
using qd::testing::ExpectedLog;
using qd::testing::LogMatch;
using qd::testing::Pump;

struct Launch {
  std::string uri;
  std::optional<std::string> title;
  int width = 800;
  int height = 600;
  int scale = 1;
  int resize_guest = 1;
  int kiosk = 0;
};

struct Outcome {
  // The entry's result text; nullopt when it returned none.
  std::optional<std::string> result;
  // Whether the script got to run (it does not when the viewer ends during
  // activation).
  bool script_ran = false;
  // How many viewer windows were mapped during the run.
  int windows_mapped = 0;
};

// Calls quorvel_spice_run and runs `script` inside its main loop, once the
// application has activated (a run that ends before never runs it). When the
// script returns and the viewer still runs, the main window is destroyed, so
// that a failed assertion ends the run too. Afterwards the main context is
// drained for a moment, so that late signals are delivered inside the test.
Outcome RunViewer(const Launch &launch, const std::function<void()> &script = {});

// Keeps RunViewer from destroying the main window when the script returns.
void LeaveViewerRunning();

// Waits until the session is up: every channel open, the hotkeys enabled, the
// window of the second display (when `displays` is 2) and the first display
// showing the guest. A run ended before then makes the SPICE library warn
// about channels cut off while linking.
bool WaitUntilUp(int displays = 2);

// Whether the channel has reported any event (opened, closed, failed).
bool ChannelReported(SpiceChannel *channel);

// The viewer's windows, found through the application.
GtkWidget *MainWindow();
GtkWidget *DisplayWindow(int channel_id);
int DisplayWindowCount();
GtkHeaderBar *HeaderBar(GtkWidget *window);
// The SPICE display widget that a viewer window shows.
SpiceDisplay *DisplayWidget(GtkWidget *window);
SpiceSession *Session();
// The session's channel of that type and id, or null.
SpiceChannel *Channel(GType type, int id);
// Toplevel windows of a type, newest last.
std::vector<GtkWidget *> Toplevels(GType type);

bool IsFullscreen(GtkWidget *window);
// The "quorvel-fullscreen" object data of a display window.
int FullscreenData(GtkWidget *window);
std::string IconName(GtkWidget *button);
std::string Tooltip(GtkWidget *widget);

// Delivers a key press to the window. Returns true when the viewer let the key
// go on towards the guest; a probe behind the viewer's handler stops it there.
bool SendKey(GtkWidget *window, guint keyval, guint modifiers);

// The items of a menu button's popup menu.
std::vector<GtkWidget *> MenuItems(GtkWidget *menu_button);
std::string Label(GtkWidget *menu_item);

// Inputs-channel calls seen through the link seam, in order: (pressed, scancode).
std::vector<std::pair<bool, guint>> &KeyCalls();
// Makes spice_session_connect refuse while set.
void RefuseConnect(bool refuse);
// Makes the next spice_usb_device_manager_get fail; returns the calls so far.
void FailNextUsbManager();
// While set, spice_usb_device_manager_get succeeds with a stand-in instead of
// the library's manager, which would connect the test's usbredir channels.
void StandInUsbManager(bool stand_in);
int UsbManagerCalls();

}  // namespace qd::viewer_test
