// The record that the timeline probe library (timeline_probe.cpp), preloaded
// into a viewer, fills in a file that frame-probe (frame_probe.cpp) maps and
// reads: when each start-up stage was reached, and how many guest frames the
// viewer drew.
#pragma once

#include <cstdint>

namespace qd::bench {

// The environment variable that names the mapped file to the library.
inline constexpr char kTimelineEnv[] = "QD_TIMELINE";

enum Stage : int {
  kLibrariesLoaded,    // the dynamic loader is done: the probe's constructor runs
  kGtkLoaded,          // GTK's libraries are in (at once, or with a module loaded later)
  kGtkReady,           // GTK initialised, its display open
  kConnectCalled,      // spice_session_connect (or spice_session_open_fd) called
  kMainChannelUp,      // the main channel reported itself open
  kDisplayChannelUp,   // display channel 0 reported itself open
  kFirstUpdate,        // a display channel announced the first guest screen update
  kAppRun,             // g_application_run called
  kAppStarted,         // the application's start-up is done (its "startup" class handler ran)
  kDisplayWidgetMade,  // a SpiceDisplay widget was put into a container
  kWindowMapped,       // a toplevel window got its first map event
  kFirstGuestDraw,     // a SpiceDisplay that shows the guest drew itself
  kChannelFailed,      // the main channel or display channel 0 reported an error
  kStageCount,
};

// Short names, in the order of Stage, for the probe's output.
inline constexpr const char *kStageNames[kStageCount] = {
    "libs",    "gtk-libs",    "gtk",    "connect", "main-up", "display-up", "update",
    "app-run", "app-started", "widget", "mapped",  "draw",    "failed",
};

struct Timeline {
  // CLOCK_MONOTONIC in nanoseconds at the first time each stage was reached,
  // 0 when it was not.
  int64_t stage_ns[kStageCount];
  // Draws of a SpiceDisplay that shows the guest.
  uint64_t guest_draws;
  // Guest screen updates that display channels announced.
  uint64_t invalidates;
};

}  // namespace qd::bench
