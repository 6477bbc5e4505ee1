// Kiosk mode: a VM login session showing one machine full screen.
#pragma once

#include <ostream>
#include <string_view>

#include "cmd/quorvel-display/bridge/run.h"
#include "cmd/quorvel-display/kiosk/controller.h"

namespace qd::kiosk {

// Finds the machine named or identified by `nameOrId`, starts it if needed,
// and shows it full screen titled with its name; returns the process's exit
// status. On a display, the kiosk window shows the page from the first moment,
// each failure on it (and its text on `err` when it happens) with "Try Again"
// and "Close", then the guest in that same window. Without one, the run goes
// as in a terminal: each failure ends it at once with its line on `err`. The
// settings' retry is the window's to decide.
int runKiosk(std::string_view nameOrId, const bridge::WindowOptions &window, std::ostream &err,
             KioskSettings settings = {});

}  // namespace qd::kiosk
