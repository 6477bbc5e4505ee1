// The actions of the main window's title bar and menu that open windows of
// their own (share.cpp, files.cpp, shortcuts.cpp), the hotkeys sent to the
// guest (hotkeys.cpp), and the modal dialogs they share (dialog.cpp). Each
// takes the run as user data and parents its windows on state->main_window.
#pragma once

#include <span>

#include "cmd/quorvel-display/viewer/state.h"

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

// --- share.cpp, files.cpp, shortcuts.cpp -----------------------------------

void on_share_clicked(GtkButton *button, ViewerState *state);
// How long a portal run may take, in seconds, before it is ended and reported
// as failed. Only tests change it.
extern guint quorvel_portal_time_limit_s;
void on_files_clicked(GtkButton *button, ViewerState *state);
void on_unshare_clicked(GtkButton *button, ViewerState *state);
void on_shortcuts_activate(GtkWidget *widget, ViewerState *state);
void on_about_activate(GtkWidget *widget, ViewerState *state);

// --- dialog.cpp: the tools' dialogs ------------------------------------------

// Shows a dialog without waiting for it; any answer destroys it.
void quorvel_show_dialog(GtkWidget *dialog);
// Takes the tools' dialogs and windows off `main_window` when the run lets go
// of it: a window that stays (kiosk mode) shows its page again, not a dialog
// of a guest that has gone. The About dialog, which GTK keeps for the window,
// is hidden; the others are destroyed.
void quorvel_close_tool_windows(GtkWidget *main_window);
