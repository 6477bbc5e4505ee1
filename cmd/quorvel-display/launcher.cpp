#include "cmd/quorvel-display/launcher.h"

#include "cmd/quorvel-display/command_line.h"
#include "cmd/quorvel-display/kiosk.h"
#include "cmd/quorvel-display/run.h"

namespace qd::launcher {

int Launch(std::span<const char *const> argv, std::ostream &err) {
  auto parsed = ParseCommandLine(argv, err);
  if (const Exit *exit = std::get_if<Exit>(&parsed)) return exit->status;
  const Invocation &invocation = std::get<Invocation>(parsed);
  const Options &o = invocation.options;

  // Kiosk mode takes its title from the machine; -t and -title are ignored.
  // On a display its session window reports each failure as it happens.
  if (o.kiosk) {
    if (auto status =
            runKioskSession(invocation.target, o.width, o.height, o.scale, o.resizeGuest, err)) {
      return *status;
    }
  }
  const Status status =
      o.kiosk ? runKiosk(invocation.target, o.width, o.height, o.scale, o.resizeGuest)
              : run(invocation.target, o.title, o.width, o.height, o.scale, o.resizeGuest, false);
  if (!status) {
    err << status.error().Text() << '\n';
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace qd::launcher
