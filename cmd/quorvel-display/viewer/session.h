// The SPICE session's two ends that need care: which URIs it is given, and
// the disconnect that the library finishes after the run has let go.
#pragma once

#include <optional>
#include <string>

#include "cmd/quorvel-display/viewer/state.h"

// The error text for a URI that the SPICE library would take without a port
// and connect nowhere with, else nothing.
std::optional<std::string> quorvel_uri_problem(const std::string &uri);
// Starts the session's disconnect and hands the session over to the outcome,
// which follows it until the library is done with it.
void quorvel_release_session(ViewerState *state);
// Turns the main loop, for a bounded time, until the session that
// quorvel_release_session handed over has disconnected; then lets it go.
void quorvel_finish_disconnect(ViewerOutcome *outcome);
