// The session's channels: closure and errors, the inputs channel, the main
// channel's agent, and the display channels, whose displays displays.cpp
// shows.
#pragma once

#include "cmd/quorvel-display/viewer/state.h"

// Follows the session's channels from its start on.
void quorvel_watch_session(ViewerState *state);
// Gives the display channels announced before the run had its host's window
// their displays.
void quorvel_attach_channels(ViewerState *state);
// Lets go of every channel: their handlers first.
void quorvel_forget_channels(ViewerState *state);
