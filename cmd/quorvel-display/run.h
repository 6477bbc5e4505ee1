// The bridge from the launcher into the display viewer.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"

namespace qd::launcher {

// Shows `uri` in the viewer and blocks until the viewer has quit. An empty
// title means none. Width and height reach the viewer as their low 32 bits.
// A run that the viewer ends with a result text fails with that text.
Status run(std::string_view uri, std::string_view title, int64_t width, int64_t height, bool scale,
           bool resizeGuest, bool kiosk);

}  // namespace qd::launcher
