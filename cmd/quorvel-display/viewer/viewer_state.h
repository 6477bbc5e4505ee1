// The records of one viewer run, shared by the viewer's handlers and tools.
#pragma once

#include <gtk/gtk.h>
#include <spice-client-gtk.h>
#include <spice-client.h>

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
};

enum { QUORVEL_HOTKEY_COUNT = 7 };

// The running viewer, from activation to the main window's destruction. It is
// the user data of the viewer's signal handlers.
struct ViewerState {
  // Borrowed references.
  GtkApplication *app;
  ViewerOptions *options;
  // Owned references.
  SpiceSession *session;
  SpiceInputsChannel *inputs;
  // Borrowed from the session, which owns it.
  SpiceUsbDeviceManager *usb_manager;
  // Display channel id (stored in the key pointer) to its display window; owns
  // neither keys nor windows.
  GHashTable *windows;
  // Every channel whose signals were connected with this state or its
  // options, held by weak reference, so that the teardown can disconnect them
  // all before the state goes: a channel can outlive the session's reference.
  GHashTable *channels;
  // Widgets belong to their windows; these pointers release nothing.
  GtkWidget *main_window;
  GtkWidget *main_display;  // NULL until the session announces display channel 0
  GtkWidget *hotkey_items[QUORVEL_HOTKEY_COUNT];
  GtkWidget *share_button;
  GtkWidget *files_button;
  int32_t fullscreen;
  // The pending close of the main window (a main-loop source id), or 0.
  guint close_source;
};

// Ends the viewer from inside: closes the main window, whose destruction tears
// the run down, or quits the application when there is no main window.
void quorvel_viewer_close(ViewerState *state);

// Header-bar and menu actions that open windows of their own; each takes the
// state as user data and parents its windows on state->main_window.
void on_share_clicked(GtkButton *button, ViewerState *state);
void on_files_clicked(GtkButton *button, ViewerState *state);
void on_unshare_clicked(GtkButton *button, ViewerState *state);
void on_shortcuts_activate(GtkWidget *widget, ViewerState *state);
void on_about_activate(GtkWidget *widget, ViewerState *state);
