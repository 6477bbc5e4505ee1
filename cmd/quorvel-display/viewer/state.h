// The records of one viewer run: the inputs it starts from, the outcome it
// leaves, and the running viewer, from its session's start to the moment it
// lets go of its host's window.
//
// The viewer's files call each other downwards only: the entry (app.cpp) and
// the kiosk window (kiosk_window.cpp) use the run (run.cpp), the session's
// ends (session.cpp) and long socket paths (unix_socket.cpp); the run uses
// the channels (channels.cpp), the displays (displays.cpp), the chrome
// (chrome.cpp) and the tools' windows; the channels use the displays and the
// chrome; the displays use the chrome, the exit shortcut (exit_shortcut.cpp)
// and the USB manager (usb.cpp); the chrome uses the hotkeys and the tools
// (tools.h). Every one of them reads and writes the run's records (this
// file). The one call upwards is quorvel_viewer_close, through which any of
// them ends the run.
#pragma once

#include <gtk/gtk.h>
#include <spice-client-gtk.h>
#include <spice-client.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvel-display/viewer/host.h"
#include "internal/common/async.h"
#include "internal/common/gref.h"

// What a run is started with; it does not change while the run lasts.
struct ViewerOptions {
  std::string uri;
  // Empty: no title.
  std::string title;
  int32_t width = 1024;
  int32_t height = 768;
  bool scale = true;
  bool resize_guest = true;
  // The main window starts full screen.
  bool kiosk = false;
};

// What a run leaves behind; it outlives the run.
struct ViewerOutcome {
  // The run's first failure: what its caller reads.
  std::optional<std::string> error;
  // The run's session while the SPICE library finishes disconnecting it,
  // after the run has let go of it (quorvel_finish_disconnect).
  qd::GRef<SpiceSession> disconnecting;
  gulong disconnected_handler = 0;
};

enum { QUORVEL_HOTKEY_COUNT = 7 };

// The session's channels as the viewer follows them; channels.cpp alone
// writes these.
struct ViewerChannels {
  // Every channel whose signals carry the run, until the session lets go of
  // it or the run ends: the handlers go before the reference.
  std::vector<qd::GRef<SpiceChannel>> watched;
  // The channels connected before the run had a window that have yet to say
  // whether they linked; a subset of `watched`.
  std::vector<SpiceChannel *> linking;
  qd::GRef<SpiceMainChannel> main;
  qd::GRef<SpiceInputsChannel> inputs;
  // Whether display channel 0 has opened.
  bool display_open = false;
};

// A guest display above 0.
struct ViewerDisplay {
  // Its widget, made when its channel is announced; it moves between the
  // places it shows in, so the run holds it.
  qd::GRef<GtkWidget> widget;
  // Where it shows now, or nowhere; a window is ours, and goes when the
  // display leaves it.
  std::optional<DisplayPlace::Kind> shown;
  GtkWidget *window = nullptr;
  // A pending hide: the guest turns a display off and on again for a moment
  // whenever it changes its size.
  qd::Timer hide;
};

// The guest's displays; displays.cpp alone writes these.
struct ViewerDisplays {
  // Display channel 0's widget in the host's window; ours.
  GtkWidget *main_display = nullptr;
  // The displays above 0, by channel id.
  std::map<int, ViewerDisplay> others;
  // The pending work that waits for the guest's first frame (a main-loop
  // source id), or 0.
  guint deferred_source = 0;
};

// The controls that the run adds to its host's window; chrome.cpp alone
// writes these. The widgets are ours until the run lets go.
struct ViewerChrome {
  GtkWidget *hotkey_items[QUORVEL_HOTKEY_COUNT] = {};
  GtkWidget *share_button = nullptr;
  GtkWidget *files_button = nullptr;
  // What the run added to the title bar, removed again when it lets go.
  std::vector<GtkWidget *> title_widgets;
  // Whether the main window is full screen, as last asked or told.
  bool fullscreen = false;
};

// The running viewer. It is the user data of the viewer's signal handlers;
// every handler that carries it goes before it does.
struct ViewerState {
  // Borrowed: the caller of quorvel_viewer_start keeps these beyond the run.
  GtkApplication *app = nullptr;
  const ViewerOptions *options = nullptr;
  ViewerOutcome *outcome = nullptr;
  // The host whose window the run holds, from quorvel_viewer_attach until the
  // run lets go; the window is also the parent of the tools' windows.
  ViewerHost *host = nullptr;
  GtkWidget *main_window = nullptr;
  // Owned.
  qd::GRef<SpiceSession> session;
  // Borrowed from the session, which owns it; usb.cpp sets it.
  SpiceUsbDeviceManager *usb_manager = nullptr;
  ViewerChannels channels;
  ViewerDisplays displays;
  ViewerChrome chrome;
  // The pending end of the run (a main-loop source id), or 0.
  guint close_source = 0;
  // Whether the run was asked to end before it had a window, and what its
  // starter has it do then (its own window may not even exist yet); called
  // from a handler of the run, it must not free the run.
  bool ended = false;
  std::function<void()> ended_without_host;
};

// Records `text` as the run's failure, unless an earlier one is recorded
// already: the first one is what the caller reads.
inline void quorvel_record_error(ViewerOutcome *outcome, const char *text) {
  if (outcome != nullptr && text != nullptr && !outcome->error) outcome->error = text;
}

// Ends the run from inside, from the main loop once the current handler has
// returned; a run that has no window yet is marked ended, and its starter
// told (ended_without_host). Defined with the run's life (run.cpp).
void quorvel_viewer_close(ViewerState *state);
