// The guest's displays: display 0's widget in the host's window, every other
// display shown where the host places it while it has a picture, and the
// displays that the guest is asked for.
#pragma once

#include "cmd/quorvel-display/viewer/state.h"

// Object data key on display windows: the window's display channel id.
inline constexpr char kChannelIdKey[] = "quorvel-channel-id";

// Display channel `id` is there and the run holds its host's window: display
// 0's widget joins that window; every other display gets a widget that shows
// once it has a picture. A second call for the same id changes nothing.
void quorvel_add_display(ViewerState *state, int id);
// Display channel `id` (above 0) has closed or failed: its widget and window
// go.
void quorvel_remove_display(ViewerState *state, int id);
// Shows every display above 0 that has a picture where the host places it
// now, and asks the guest for the displays the host wants.
void quorvel_place_displays(ViewerState *state);
// Asks the guest, through its agent, for the displays that the host wants;
// nothing when the host leaves their sizes to the display widgets, or the
// guest has no agent.
void quorvel_ask_guest_for_displays(ViewerState *state);
// Lets go of every display's widget and window: their handlers first.
void quorvel_forget_displays(ViewerState *state);
