// Which log messages the program's log writer lets through.
#include "cmd/quorvel-display/log_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qd::launcher {
namespace {

TEST(LogWriterTest, LibrariesSpeakOnlyWhenAsked) {
  struct Case {
    const char *debug;  // G_MESSAGES_DEBUG, or null when unset
    GLogLevelFlags level;
    const char *domain;
    bool shown;
  };
  const Case cases[] = {
      // The program's own log output, in the default domain, as GLib writes it.
      {nullptr, G_LOG_LEVEL_WARNING, nullptr, true},
      {nullptr, G_LOG_LEVEL_MESSAGE, "", true},
      {nullptr, G_LOG_LEVEL_DEBUG, nullptr, false},
      {"all", G_LOG_LEVEL_DEBUG, nullptr, true},
      // Every library domain, at every level short of an error, only on request.
      {nullptr, G_LOG_LEVEL_WARNING, "GSpice", false},
      {nullptr, G_LOG_LEVEL_CRITICAL, "Gtk", false},
      {nullptr, G_LOG_LEVEL_MESSAGE, "Gdk", false},
      {nullptr, G_LOG_LEVEL_WARNING, "GLib-GIO", false},
      {"", G_LOG_LEVEL_WARNING, "GSpice", false},
      {"Gtk", G_LOG_LEVEL_WARNING, "GSpice", false},
      {"GSpice", G_LOG_LEVEL_WARNING, "GSpice", true},
      {"Gtk GSpice", G_LOG_LEVEL_DEBUG, "GSpice", true},
      {"all", G_LOG_LEVEL_CRITICAL, "Gtk", true},
      // An error ends the process, and says why.
      {nullptr, G_LOG_LEVEL_ERROR, "GLib", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("G_MESSAGES_DEBUG=") + (c.debug ? c.debug : "(unset)") + ", domain " +
                 (c.domain ? c.domain : "(default)") + ", level " + std::to_string(c.level));
    if (c.debug != nullptr) {
      setenv("G_MESSAGES_DEBUG", c.debug, 1);
    } else {
      unsetenv("G_MESSAGES_DEBUG");
    }
    EXPECT_EQ(LogMessageShown(c.level, c.domain), c.shown);
  }
  unsetenv("G_MESSAGES_DEBUG");
}

}  // namespace
}  // namespace qd::launcher
