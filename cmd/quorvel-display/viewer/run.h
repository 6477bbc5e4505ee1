// The life of a viewer run: its session starts connecting before any window
// exists, the run then takes its host's window, and it lets go of it again.
#pragma once

#include "cmd/quorvel-display/viewer/state.h"

// Starts a run of `app`: makes the session with its handlers and starts
// connecting it, before any window exists. Returns NULL, with the failure
// recorded in `outcome`, when the session cannot be made or cannot start
// connecting. `options` and `outcome` must outlive the run.
ViewerState *quorvel_viewer_start(GtkApplication *app, const ViewerOptions *options,
                                  ViewerOutcome *outcome);
// Turns the main loop until display channel 0 and the channels connected so
// far have linked, the run has ended, or a short wait has passed; meant for
// the time before GTK has started.
void quorvel_viewer_await_display(ViewerState *state);
// The run takes `host`'s window: its chrome, display 0's widget, a window for
// each other display the session has announced. It holds the window until it
// lets go, then tells the host (Released) and frees itself.
void quorvel_viewer_attach(ViewerState *state, ViewerHost *host);
// Ends the run at once: the host's window is going, or its caller is done.
// The state is freed; a host hears of it through Released.
void quorvel_viewer_let_go(ViewerState *state);
// The host places its displays anew (its monitors changed): every display
// that shows is shown where the host now says, and the guest is asked for
// the displays the host now wants.
void quorvel_viewer_place_displays(ViewerState *state);
