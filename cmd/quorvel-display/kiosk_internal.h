// The steps of kiosk mode, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quorvel-display/socket.h"
#include "internal/common/error.h"

namespace qd::launcher {

// runKiosk with the time limits of the start-up wait given.
Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest, const WaitLimits &limits);

// The login name of the process's real user id.
Result<std::string> sessionUser();

}  // namespace qd::launcher
