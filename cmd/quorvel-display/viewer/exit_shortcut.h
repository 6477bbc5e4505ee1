// The exit shortcut on every display widget.
#pragma once

#include "cmd/quorvel-display/viewer/state.h"

// Ctrl+Alt+Q on a display widget releases the cursor and ends the run.
void quorvel_setup_grab_keys(ViewerState *state, GtkWidget *display);
