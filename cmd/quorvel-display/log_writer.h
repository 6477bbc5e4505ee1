// The program's GLib log writer. The program's own log output (the default
// log domain) is written as GLib writes it; the libraries' (GLib, GIO, GTK,
// GDK, Pango, the SPICE library: every named domain) only when
// G_MESSAGES_DEBUG asks for their domain or for "all". A failure thus reaches
// standard error as the program's one line, not after the libraries' own
// account of it, which is there for whoever debugs them.
#pragma once

#include <glib.h>

namespace qd::launcher {

// Whether a message of `domain` (null or empty: the default domain) at
// `level` is written.
bool LogMessageShown(GLogLevelFlags level, const char *domain);

// Makes the writer the process's; once, before anything logs.
void InstallLogWriter();

}  // namespace qd::launcher
