// How a login session runs the kiosk program: under cage on Wayland or with
// no display at all, straight on an X display, inside a session bus of its
// own when the login brought none.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qd::session {

enum class Display { kWayland, kX11 };

// The display the login gives, from XDG_SESSION_TYPE, DISPLAY and
// WAYLAND_DISPLAY (empty when unset): X11 for an X session
// (XDG_SESSION_TYPE=x11, or DISPLAY without WAYLAND_DISPLAY), else Wayland,
// which is also what a login manager's Wayland session gives: no display
// yet, for the compositor to make.
Display DisplayFor(std::string_view session_type, std::string_view display,
                   std::string_view wayland_display);

// The programs a session may run.
struct Programs {
  std::string Kiosk;           // quorvel-display, beside the session program
  std::string Cage;            // on PATH
  std::string DbusRunSession;  // on PATH
  std::string Self;            // the session program itself
};

// The kiosk program's command line for the machine. "--" ends its options,
// so that a machine whose name starts with a dash is still a machine.
std::vector<std::string> KioskCommand(const std::string &kiosk, const std::string &machine);

// What the session runs: the kiosk command itself, or, when cage or
// dbus-run-session must come first, those around the session program again
// (Programs::Self with "--" and the machine), which then runs the kiosk
// program as their innermost child and tells the session how it ended
// (supervisor.h): cage 0.1.4 ends with status 0 whatever its child did.
std::vector<std::string> SessionCommand(Display display, bool has_session_bus,
                                        const Programs &programs, const std::string &machine);

}  // namespace qd::session
