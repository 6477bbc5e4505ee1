// Unix socket paths too long for a socket address.
#pragma once

#include <memory>

#include "cmd/quorvel-display/viewer/state.h"
#include "internal/common/socket_path.h"

// For a spice+unix:// URI whose path a socket address cannot hold: points
// `options`' URI at a name of the socket that it can, and returns what keeps
// that name good. NULL for every other URI, and, with the failure recorded in
// `outcome`, for a socket that cannot be reached.
std::unique_ptr<qd::SocketPath> quorvel_reach_unix_socket(ViewerOptions *options,
                                                          ViewerOutcome *outcome);
