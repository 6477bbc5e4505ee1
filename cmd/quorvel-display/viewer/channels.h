// The session's channels: closure and errors, the inputs channel, display
// channel 0's widget in the host's window, and one display window per display
// channel above 0.
#pragma once

#include "cmd/quorvel-display/viewer/run.h"

// Object data key on display windows: the window's display channel id.
inline constexpr char kChannelIdKey[] = "quorvel-channel-id";

// Follows the session's channels from its start on.
void quorvel_watch_session(ViewerState *state);
// Gives the channels announced before the run had its host's window what
// they get in a running viewer: display 0 its widget in that window, every
// other display a window.
void quorvel_attach_channels(ViewerState *state);
// Lets go of every channel and of every widget and window made for one:
// their handlers first, then the display windows and display 0's widget.
void quorvel_forget_channels(ViewerState *state);
