// Kiosk mode: a VM login session showing one machine full screen.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

#include "internal/common/error.h"

namespace qd::launcher {

// Finds the machine named or identified by `nameOrId`, starts it if needed,
// and shows it full screen titled with its name. Blocks for the whole run.
Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest);

// The same on a display: the session window shows the page from the start,
// each failure on it (and its text on `err` when it happens) with "Try Again"
// and "Close", then the guest in that same window. Returns the process's exit
// status, or nothing when no display can be opened: nothing was done then,
// and runKiosk takes over.
std::optional<int> runKioskSession(std::string_view nameOrId, int64_t width, int64_t height,
                                   bool scale, bool resizeGuest, std::ostream &err);

}  // namespace qd::launcher
