// The session's USB device manager, through which the SPICE library redirects
// USB devices over the session's usbredir channels.
#include "cmd/quorvel-display/viewer/usb.h"

void quorvel_ensure_usb_manager(ViewerState *state) {
  if (state->usb_manager != nullptr || !state->session) return;
  g_autoptr(GError) error = nullptr;
  SpiceUsbDeviceManager *manager = spice_usb_device_manager_get(state->session.get(), &error);
  if (error != nullptr) {
    // Left unset, so that the next USB redirection channel tries again.
    g_warning("Failed to acquire USB manager: %s", error->message);
    return;
  }
  state->usb_manager = manager;
}
