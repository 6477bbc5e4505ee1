// Key combinations sent to the guest from the Keys menu, as raw presses and
// releases on the inputs channel.
#include "cmd/quorvel-display/viewer/tools.h"

namespace {

// Codes that a PC keyboard sends after an E0 prefix carry 0x100 here: the left
// Windows key is 0x15B (0x5B alone reaches the guest as another key), Print
// Screen 0x137 (0x37 alone is the keypad's "*"). The Delete of Ctrl+Alt+Del is
// the keypad's, which every guest takes for the same combination.
constexpr guint32 kCtrlAltDel[] = {0x1D, 0x38, 0x53};
constexpr guint32 kWinL[] = {0x15B, 0x26};
constexpr guint32 kCtrlAltBackspace[] = {0x1D, 0x38, 0x0E};
constexpr guint32 kPrintScreen[] = {0x137};
constexpr guint32 kCtrlF1[] = {0x1D, 0x3B};
constexpr guint32 kCtrlAltF1[] = {0x1D, 0x38, 0x3B};
constexpr guint32 kAltF4[] = {0x38, 0x3E};

}  // namespace

extern const Hotkey kHotkeys[QUORVEL_HOTKEY_COUNT] = {
    {"Send Ctrl+Alt+Del", kCtrlAltDel},
    {"Send Win+L", kWinL},
    {"Send Ctrl+Alt+Backspace", kCtrlAltBackspace},
    {"Send Print Screen", kPrintScreen},
    {"Send Ctrl+F1", kCtrlF1},
    {"Send Ctrl+Alt+F1", kCtrlAltF1},
    {"Send Alt+F4", kAltF4},
};

void quorvel_send_keys(ViewerState *state, const guint32 *scancodes, gsize count) {
  SpiceInputsChannel *inputs = state->channels.inputs.get();
  if (inputs == nullptr) {
    g_warning("SPICE inputs channel not ready for hotkey");
    return;
  }
  for (gsize i = 0; i < count; ++i) spice_inputs_channel_key_press(inputs, scancodes[i]);
  for (gsize i = count; i > 0; --i) spice_inputs_channel_key_release(inputs, scancodes[i - 1]);
}

void on_hotkey_activate(GtkMenuItem *item, ViewerState *state) {
  const auto *hotkey = static_cast<const Hotkey *>(g_object_get_data(G_OBJECT(item), kHotkeyKey));
  if (hotkey == nullptr) return;
  quorvel_send_keys(state, hotkey->scancodes.data(), hotkey->scancodes.size());
}
