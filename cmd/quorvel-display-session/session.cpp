/*
 * Turns what the login's environment says into a display kind, and that kind into the argument
 * list to start, by pure computation on the arguments.
 */
#include "cmd/quorvel-display-session/session.h"

namespace qd::session {

Display DisplayFor(std::string_view session_type, std::string_view display,
                   std::string_view wayland_display) {
  if (session_type == "x11") return Display::kX11;
  if (!display.empty() && wayland_display.empty()) return Display::kX11;
  return Display::kWayland;
}

std::vector<std::string> KioskCommand(const std::string &kiosk, const std::string &machine) {
  return {kiosk, "--kiosk", "--", machine};
}

std::vector<std::string> SessionCommand(Display display, bool has_session_bus,
                                        const Programs &programs, const std::string &machine) {
  if (display == Display::kX11 && has_session_bus) return KioskCommand(programs.Kiosk, machine);
  std::vector<std::string> argv;
  // The bus wraps cage rather than the reverse, so both cage and the kiosk program run inside that
  // bus.
  if (!has_session_bus) argv.insert(argv.end(), {programs.DbusRunSession, "--"});
  // Without client-side decorations, and without VT switching, which cage
  // allows only with -s.
  if (display == Display::kWayland) argv.insert(argv.end(), {programs.Cage, "-d", "--"});
  // On X11 without a bus the whole list is dbus-run-session, --, this program, --, machine.
  argv.insert(argv.end(), {programs.Self, "--", machine});
  return argv;
}

}  // namespace qd::session
