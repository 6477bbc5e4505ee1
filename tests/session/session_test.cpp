// How a session runs the kiosk program for each kind of login.
#include "cmd/quorvel-display-session/session.h"

#include <gtest/gtest.h>

namespace qd::session {
namespace {

TEST(SessionTest, DisplayForTheLogin) {
  const struct {
    const char *session_type;
    const char *display;
    const char *wayland_display;
    Display want;
  } cases[] = {
      // A login manager's Wayland session, and a VT's: no display yet.
      {"wayland", "", "", Display::kWayland},
      {"", "", "", Display::kWayland},
      {"tty", "", "", Display::kWayland},
      // Inside a Wayland desktop, cage nests in it.
      {"", "", "wayland-0", Display::kWayland},
      {"", ":0", "wayland-0", Display::kWayland},
      // An X session.
      {"x11", ":0", "", Display::kX11},
      {"x11", "", "", Display::kX11},
      {"", ":0", "", Display::kX11},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.session_type) + " DISPLAY=" + c.display +
                 " WAYLAND_DISPLAY=" + c.wayland_display);
    EXPECT_EQ(DisplayFor(c.session_type, c.display, c.wayland_display), c.want);
  }
}

TEST(SessionTest, SessionCommandWrapsTheKioskProgramInWhatTheLoginLacks) {
  const Programs p{"/usr/bin/quorvel-display", "/usr/bin/cage", "/usr/bin/dbus-run-session",
                   "/usr/bin/quorvel-display-session"};
  using V = std::vector<std::string>;
  const struct {
    const char *name;
    Display display;
    bool bus;
    V want;
  } cases[] = {
      {"X with a bus", Display::kX11, true, {p.Kiosk, "--kiosk", "--", "-Work"}},
      {"X without a bus", Display::kX11, false, {p.DbusRunSession, "--", p.Self, "--", "-Work"}},
      {"Wayland with a bus", Display::kWayland, true, {p.Cage, "-d", "--", p.Self, "--", "-Work"}},
      {"Wayland without a bus",
       Display::kWayland,
       false,
       {p.DbusRunSession, "--", p.Cage, "-d", "--", p.Self, "--", "-Work"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionCommand(c.display, c.bus, p, "-Work"), c.want);
  }
}

}  // namespace
}  // namespace qd::session
