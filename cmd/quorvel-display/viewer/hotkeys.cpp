// Key combinations sent to the guest from the Keys menu, as PC XT scan code
// set 1 make codes.
#include "cmd/quorvel-display/viewer/viewer_internal.h"

namespace {

constexpr guint32 kCtrlAltDel[] = {0x1D, 0x38, 0x53};
constexpr guint32 kWinL[] = {0x5B, 0x26};
constexpr guint32 kCtrlAltBackspace[] = {0x1D, 0x38, 0x0E};
constexpr guint32 kPrintScreen[] = {0x37};
constexpr guint32 kCtrlF1[] = {0x1D, 0x3B};
constexpr guint32 kCtrlAltF1[] = {0x1D, 0x38, 0x3B};
constexpr guint32 kAltF4[] = {0x38, 0x3E};

template <gsize N>
void send(ViewerState *state, const guint32 (&scancodes)[N]) {
  quorvel_send_keys(state, scancodes, N);
}

}  // namespace

void quorvel_send_keys(ViewerState *state, const guint32 *scancodes, gsize count) {
  if (state == nullptr || state->inputs == nullptr) {
    g_warning("SPICE inputs channel not ready for hotkey");
    return;
  }
  for (gsize i = 0; i < count; ++i) spice_inputs_channel_key_press(state->inputs, scancodes[i]);
  for (gsize i = count; i > 0; --i)
    spice_inputs_channel_key_release(state->inputs, scancodes[i - 1]);
}

void on_send_ctrl_alt_del_activate(GtkMenuItem *, ViewerState *state) {
  send(state, kCtrlAltDel);
}
void on_send_win_l_activate(GtkMenuItem *, ViewerState *state) {
  send(state, kWinL);
}
void on_send_ctrl_alt_backspace_activate(GtkMenuItem *, ViewerState *state) {
  send(state, kCtrlAltBackspace);
}
void on_send_print_screen_activate(GtkMenuItem *, ViewerState *state) {
  send(state, kPrintScreen);
}
void on_send_ctrl_f1_activate(GtkMenuItem *, ViewerState *state) {
  send(state, kCtrlF1);
}
void on_send_ctrl_alt_f1_activate(GtkMenuItem *, ViewerState *state) {
  send(state, kCtrlAltF1);
}
void on_send_alt_f4_activate(GtkMenuItem *, ViewerState *state) {
  send(state, kAltF4);
}
