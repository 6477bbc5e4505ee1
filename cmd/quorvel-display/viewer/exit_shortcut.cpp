// The exit shortcut on every display widget: Ctrl+Alt+Q releases the cursor
// and closes the viewer, as every header bar says.
#include "cmd/quorvel-display/viewer/exit_shortcut.h"

namespace {

// Releases the cursor in the SPICE widget and, through the handler below,
// closes the viewer.
constexpr char kGrabSequence[] = "Control_L+Alt_L+Q";

void on_grab_keys_pressed(SpiceDisplay *display, ViewerState *state) {
  spice_display_keyboard_ungrab(display);
  spice_display_mouse_ungrab(display);
  quorvel_viewer_close(state);
}

}  // namespace

void quorvel_setup_grab_keys(ViewerState *state, GtkWidget *display) {
  SpiceGrabSequence *sequence = spice_grab_sequence_new_from_string(kGrabSequence);
  if (sequence == nullptr) {
    g_warning("Failed to configure grab keys for quorvel-display exit shortcut");
    return;
  }
  // The widget keeps a copy of its own.
  spice_display_set_grab_keys(SPICE_DISPLAY(display), sequence);
  spice_grab_sequence_free(sequence);
  g_signal_connect(display, "grab-keys-pressed", G_CALLBACK(on_grab_keys_pressed), state);
}
