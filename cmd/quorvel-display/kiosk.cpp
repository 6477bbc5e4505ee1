#include "cmd/quorvel-display/kiosk.h"

namespace qd::launcher {

Status runKiosk(std::string_view, int64_t, int64_t, bool, bool) {
  return Fail("kiosk mode is not supported in this build");
}

}  // namespace qd::launcher
