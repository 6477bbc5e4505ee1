// Operations and handlers shared between the viewer's source files. Not part
// of the viewer's interface: the launcher only knows viewer.h.
#pragma once

#include "cmd/quorvel-display/viewer/viewer_state.h"

// Object data keys on display windows.
inline constexpr char kChannelIdKey[] = "quorvel-channel-id";
inline constexpr char kFullscreenKey[] = "quorvel-fullscreen";
inline constexpr char kFullscreenButtonKey[] = "quorvel-fullscreen-button";

// The subtitle of every header bar.
inline constexpr char kReleaseHint[] =
    "Press Ctrl+Alt+Q to release the cursor and close the viewer";

// Application and teardown.
void on_activate(GtkApplication *app, ViewerOptions *options);
void on_main_window_destroy(GtkWidget *window, ViewerState *state);
gboolean on_close_idle(gpointer state);
// Puts display channel 0's widget into the main window, once.
void quorvel_attach_main_display(ViewerState *state);

// Channels and display windows.
// A display widget for monitor 0 of display channel `id`, set up with the
// run's options; made only when the session announces that channel.
GtkWidget *quorvel_display_new(ViewerState *state, int id);
void on_channel_new(SpiceSession *session, SpiceChannel *channel, ViewerState *state);
void on_channel_destroy(SpiceSession *session, SpiceChannel *channel, ViewerState *state);
void on_channel_error(SpiceChannel *channel, const GError *error, ViewerOptions *options);
void on_channel_error_event(SpiceChannel *channel, SpiceChannelEvent event, ViewerOptions *options);
void on_main_channel_event(SpiceChannel *channel, SpiceChannelEvent event, ViewerState *state);
void on_display_channel_event(SpiceChannel *channel, SpiceChannelEvent event, ViewerState *state);
void on_inputs_channel_destroy(SpiceChannel *channel, ViewerState *state);
void on_display_window_destroy(GtkWidget *window, ViewerState *state);
// Disconnects every handler that carries the state or its options from the
// session and from every channel the viewer watched.
void quorvel_forget_channels(ViewerState *state);

// Window chrome and keys.
GtkWidget *quorvel_build_header_bar(ViewerState *state);
void quorvel_set_hotkeys_sensitive(ViewerState *state, gboolean sensitive);
void quorvel_toggle_main_fullscreen(ViewerState *state);
void quorvel_toggle_window_fullscreen(GtkWidget *window, GtkWidget *button);
gboolean on_key_press(GtkWidget *window, GdkEventKey *event, ViewerState *state);
gboolean on_window_state_event(GtkWidget *window, GdkEventWindowState *event, ViewerState *state);
void on_toggle_fullscreen_activate(GtkMenuItem *item, ViewerState *state);
void on_fullscreen_button_clicked(GtkButton *button, GtkWidget *window);

// Hotkeys.
void quorvel_send_keys(ViewerState *state, const guint32 *scancodes, gsize count);
void on_send_ctrl_alt_del_activate(GtkMenuItem *item, ViewerState *state);
void on_send_win_l_activate(GtkMenuItem *item, ViewerState *state);
void on_send_ctrl_alt_backspace_activate(GtkMenuItem *item, ViewerState *state);
void on_send_print_screen_activate(GtkMenuItem *item, ViewerState *state);
void on_send_ctrl_f1_activate(GtkMenuItem *item, ViewerState *state);
void on_send_ctrl_alt_f1_activate(GtkMenuItem *item, ViewerState *state);
void on_send_alt_f4_activate(GtkMenuItem *item, ViewerState *state);

// Exit shortcut and USB redirection.
void quorvel_setup_grab_keys(ViewerState *state, GtkWidget *display);
void on_grab_keys_pressed(SpiceDisplay *display, ViewerState *state);
void quorvel_ensure_usb_manager(ViewerState *state);

// Tools' dialogs: runs a modal dialog until answered and destroys it, unless
// it was destroyed while it ran (a dialog that goes with its parent, for one).
void quorvel_run_dialog(GtkWidget *dialog);
