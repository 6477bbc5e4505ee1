#include "cmd/quorvel-display/launcher.h"

#include "cmd/quorvel-display/bridge/run.h"
#include "cmd/quorvel-display/command_line.h"
#include "cmd/quorvel-display/kiosk/kiosk.h"

namespace qd::launcher {

int Launch(std::span<const char *const> argv, std::ostream &err) {
  auto parsed = ParseCommandLine(argv, err);
  if (const Exit *exit = std::get_if<Exit>(&parsed)) return exit->status;
  const Invocation &invocation = std::get<Invocation>(parsed);
  const Options &o = invocation.options;

  // Kiosk mode takes its title from the machine; -t and -title are ignored.
  // It reports each failure as it happens.
  if (o.kiosk) return kiosk::runKiosk(invocation.target, o.window, err);

  const Status status = bridge::run(invocation.target, o.title, o.window, false);
  if (!status) {
    err << status.error().Text() << '\n';
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace qd::launcher
