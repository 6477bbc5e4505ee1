// The viewer module (see CMakeLists.txt): its one export is the viewer's
// entry, which app.cpp defines. This reference brings the entry, and with it
// the viewer, out of the qd_viewer archive into the module.
#include "cmd/quorvel-display/viewer/viewer.h"

[[gnu::used]] static auto *const kEntry = &quorvel_spice_run;
