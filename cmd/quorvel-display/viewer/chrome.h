// The title-bar controls of the main window and the display windows, full
// screen, and the keys that the viewer's windows handle themselves.
#pragma once

#include "cmd/quorvel-display/viewer/state.h"

// The main window's titles, controls (the hotkey items start insensitive
// unless the inputs channel is there), full-screen start in kiosk mode and
// key handling, in the host's window.
void quorvel_add_main_window_chrome(ViewerState *state);
// Takes the main window's controls out of the host's window again and
// disconnects the run's handlers from it.
void quorvel_remove_main_window_chrome(ViewerState *state);
// A display window's titles, header bar with its full-screen button, and key
// handling.
void quorvel_add_display_window_chrome(ViewerState *state, GtkWidget *window, int id);
// A display window (with its chrome) full screen on `monitor` from the start,
// as a kiosk run places it.
void quorvel_fullscreen_display_window(GtkWidget *window, GdkMonitor *monitor);
void quorvel_set_hotkeys_sensitive(ViewerState *state, gboolean sensitive);
