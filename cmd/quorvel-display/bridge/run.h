// The bridge from the program into the display viewer, for plain mode and
// for a kiosk run without a display.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/error.h"

namespace qd::bridge {

// How the viewer's windows open, in either mode.
struct WindowOptions {
  int64_t width = 1280;
  int64_t height = 720;
  bool scale = true;
  bool resizeGuest = true;
};

// The viewer's contract takes sizes as 32-bit integers: their low 32 bits,
// as a conversion of the option value gives.
int32_t low32(int64_t value);

// Shows `uri` in the viewer and blocks until the viewer has quit. An empty
// title means none. A run that the viewer ends with a result text fails with
// that text.
Status run(std::string_view uri, std::string_view title, const WindowOptions &window, bool kiosk);

}  // namespace qd::bridge
