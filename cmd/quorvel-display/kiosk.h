// Kiosk mode: a VM login session showing one machine full screen.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"

namespace qd::launcher {

// Finds the machine named or identified by `nameOrId`, starts it if needed,
// and shows it full screen titled with its name. Blocks for the whole run.
Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest);

}  // namespace qd::launcher
