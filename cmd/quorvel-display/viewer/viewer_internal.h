// The records of one viewer run and the operations that the viewer's source
// files share. Not part of the viewer's interface: the launcher only knows
// viewer.h.
//
// The files call each other downwards only, in the order of the sections
// below: the entry and the start of a run (app.cpp) use the session's end
// (session.cpp), the long socket paths (unix_socket.cpp), the channels
// (channels.cpp) and the window chrome (chrome.cpp); the channels use the
// chrome, the exit shortcut (exit_shortcut.cpp) and the USB manager (usb.cpp);
// the chrome uses the hotkeys (hotkeys.cpp) and the tools (share.cpp,
// files.cpp, shortcuts.cpp), which use the dialog runner (dialog.cpp). The one
// call upwards is quorvel_viewer_close, through which any of them ends the
// viewer. The kiosk session window (kiosk_window.cpp, kiosk_page.cpp) lends
// the entry its window.
#pragma once

#include <gtk/gtk.h>
#include <spice-client-gtk.h>
#include <spice-client.h>

#include <memory>
#include <span>

#include "internal/common/socket_path.h"

struct ViewerState;

// --- The records of a run --------------------------------------------------

// The launch options and the run's result; lives in quorvel_spice_run's frame
// for the whole call.
struct ViewerOptions {
  char *uri;
  char *title;  // NULL when the caller passed none
  int32_t width;
  int32_t height;
  int32_t scale;
  int32_t resize_guest;
  int32_t kiosk;
  // The first failure of the run, allocated with g_malloc; handed to the caller.
  char *result;
  // The run's session while the SPICE library finishes disconnecting it, after
  // the viewer has let go of it; a weak pointer.
  SpiceSession *closing_session;
  // The running viewer, from its session's start to its teardown, else NULL.
  ViewerState *state;
};

enum { QUORVEL_HOTKEY_COUNT = 7 };

// A main window that the viewer is lent instead of making its own: the kiosk
// session window (kiosk_window.cpp), which shows its page until the guest's
// first frame and takes the window back when the viewer ends.
struct ViewerHost {
  GtkWidget *window;
  // The window's title bar, set before it was realized; the viewer fills it.
  GtkWidget *header_bar;
  // The window's content: display 0's widget joins it, and becomes the
  // visible child once it is ready to be shown.
  GtkStack *stack;
  // The viewer has let go of the window: its widgets and handlers are gone,
  // its state freed. The options still hold the run's result.
  void (*released)(ViewerOptions *options, void *data);
  void *data;
};

// The running viewer, from activation to the main window's destruction. It is
// the user data of the viewer's signal handlers. It lives exactly as long as
// the main window: the window's "destroy" handler frees it.
struct ViewerState {
  // Borrowed references.
  GtkApplication *app;
  ViewerOptions *options;
  // The host that lent the main window, or NULL when the window is the
  // viewer's own.
  const ViewerHost *host;
  // Owned references.
  SpiceSession *session;
  SpiceInputsChannel *inputs;
  // Borrowed from the session, which owns it.
  SpiceUsbDeviceManager *usb_manager;
  // Display channel id (stored in the key pointer) to its display window; owns
  // neither keys nor windows. A window leaves the table when it is destroyed.
  GHashTable *windows;
  // Every channel whose signals were connected with this state or its
  // options, held by weak reference, so that the teardown can disconnect them
  // all before the state goes: a channel can outlive the session's reference.
  GHashTable *channels;
  // The channels that the viewer connected before it had a main window and
  // that have not reported yet whether they linked; a subset of `channels`.
  GHashTable *linking;
  // Widgets of the main window, which outlives the state; these pointers
  // release nothing.
  GtkWidget *main_window;
  GtkWidget *main_display;  // NULL until the session announces display channel 0
  GtkWidget *hotkey_items[QUORVEL_HOTKEY_COUNT];
  GtkWidget *share_button;
  GtkWidget *files_button;
  int32_t fullscreen;
  // The pending close of the main window (a main-loop source id), or 0.
  guint close_source;
  // The pending work that waits for the guest's first frame (a main-loop
  // source id), or 0.
  guint deferred_source;
  // Whether the run was asked to end before it had a main window.
  gboolean ended;
  // Whether display channel 0 has opened.
  gboolean display_open;
};

// Records `text` as the run's result, unless an earlier failure is recorded
// already: the first one is what the caller reads.
inline void quorvel_record_error(ViewerOptions *options, const char *text) {
  if (options != nullptr && text != nullptr && options->result == nullptr) {
    options->result = g_strdup(text);
  }
}

// Object data key on display windows: the window's display channel id.
inline constexpr char kChannelIdKey[] = "quorvel-channel-id";

// --- app.cpp: the entry, the start of a run and its teardown -----------------

// Starts a run of `app` with `options`: makes the state and the session with
// its handlers, and starts connecting it. Returns the state, also left in
// options->state, or NULL when the session cannot be made or cannot start
// connecting; that failure is the run's result.
ViewerState *quorvel_viewer_start(GtkApplication *app, ViewerOptions *options);
// Makes `window`, an application window of the run's application that GTK has
// not shown yet, the run's main window: its chrome, the display widgets and
// windows of the channels the session has announced, and shows it. From then
// on the window's destruction tears the run down.
void quorvel_viewer_attach_window(ViewerState *state, GtkWidget *window);
// Starts a viewer run in `host`'s window, which is on screen already. The
// host hears of the run's end through `released`, also when the session
// cannot even start connecting.
void quorvel_viewer_start_in(GtkApplication *app, ViewerOptions *options, const ViewerHost *host);
// Ends the viewer from inside: closes the main window, whose destruction tears
// the run down (a host's window is handed back instead), or quits the
// application when there is no main window.
void quorvel_viewer_close(ViewerState *state);

// --- session.cpp: handing over the URI, letting the session go --------------

// The error text for a URI that the SPICE library would take without a port
// and connect nowhere with, else NULL; g_free it.
char *quorvel_uri_problem(const char *uri);
// Starts the session's disconnect and drops the state's reference; the run's
// options follow the session until the library is done with it.
void quorvel_release_session(ViewerState *state);
// Turns the main loop, for a bounded time, until the session that
// quorvel_release_session let go of has disconnected.
void quorvel_finish_disconnect(ViewerOptions *options);

// --- unix_socket.cpp: unix socket paths too long for a socket address ------

// For a spice+unix:// URI whose path a socket address cannot hold: points the
// run's URI at a name of the socket that it can, and returns what keeps that
// name good. NULL for every other URI, and, with the run's error recorded,
// for a socket that cannot be reached.
std::unique_ptr<qd::SocketPath> quorvel_reach_unix_socket(ViewerOptions *options);

// --- channels.cpp: the session's channels and the display windows -----------

void on_channel_new(SpiceSession *session, SpiceChannel *channel, ViewerState *state);
void on_channel_destroy(SpiceSession *session, SpiceChannel *channel, ViewerState *state);
// Gives the channels that the session announced before the main window came
// what they get in a running viewer: display 0 its widget in the main window,
// every other display a window.
void quorvel_attach_channels(ViewerState *state);
// Disconnects every handler that carries the state or its options from the
// session and from every channel the viewer watched.
void quorvel_forget_channels(ViewerState *state);
// Destroys the display windows that remain, and their table.
void quorvel_close_display_windows(ViewerState *state);

// --- chrome.cpp: header bars, full screen and the windows' own keys ---------

// The main window's header bar with its controls (the hotkey items start
// insensitive), its full-screen start in kiosk mode and its key handling.
void quorvel_add_main_window_chrome(ViewerState *state);
// A display window's titles, header bar with its full-screen button, and key
// handling.
void quorvel_add_display_window_chrome(ViewerState *state, GtkWidget *window, int id);
void quorvel_set_hotkeys_sensitive(ViewerState *state, gboolean sensitive);

// --- hotkeys.cpp: key combinations sent to the guest ------------------------

struct Hotkey {
  const char *label;  // of its Keys menu item
  // PC XT scan code set 1 make codes, pressed in order and released in reverse.
  std::span<const guint32> scancodes;
};
// In the Keys menu's order.
extern const Hotkey kHotkeys[QUORVEL_HOTKEY_COUNT];
// Object data key on each hotkey menu item: its row of kHotkeys.
inline constexpr char kHotkeyKey[] = "quorvel-hotkey";

void quorvel_send_keys(ViewerState *state, const guint32 *scancodes, gsize count);
// The "activate" handler of every hotkey menu item.
void on_hotkey_activate(GtkMenuItem *item, ViewerState *state);

// --- exit_shortcut.cpp: Ctrl+Alt+Q on every display widget -----------------

void quorvel_setup_grab_keys(ViewerState *state, GtkWidget *display);

// --- usb.cpp: the session's USB device manager ------------------------------

void quorvel_ensure_usb_manager(ViewerState *state);

// --- The tools: share.cpp, files.cpp, shortcuts.cpp -------------------------

// Header-bar and menu actions that open windows of their own; each takes the
// state as user data and parents its windows on state->main_window.
void on_share_clicked(GtkButton *button, ViewerState *state);
// How long a portal run may take, in seconds, before it is ended and reported
// as failed. Only tests change it.
extern guint quorvel_portal_time_limit_s;
void on_files_clicked(GtkButton *button, ViewerState *state);
void on_unshare_clicked(GtkButton *button, ViewerState *state);
void on_shortcuts_activate(GtkWidget *widget, ViewerState *state);
void on_about_activate(GtkWidget *widget, ViewerState *state);

// --- dialog.cpp: the tools' modal dialogs -----------------------------------

// Runs a modal dialog until answered and destroys it, unless it was destroyed
// while it ran (a dialog that goes with its parent, for one).
void quorvel_run_dialog(GtkWidget *dialog);
// Shows a dialog without waiting for it; any answer destroys it.
void quorvel_show_dialog(GtkWidget *dialog);
