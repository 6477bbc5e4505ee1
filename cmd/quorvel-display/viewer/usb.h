// The session's USB device manager.
#pragma once

#include "cmd/quorvel-display/viewer/state.h"

// The session's USB device manager, made once.
void quorvel_ensure_usb_manager(ViewerState *state);
