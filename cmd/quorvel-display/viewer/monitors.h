// The monitors of a seat as a kiosk run fills them: in a fixed order, guest
// display k on the k-th.
#pragma once

#include <gdk/gdk.h>

#include <cstddef>
#include <vector>

struct MonitorArea {
  GdkRectangle area;
  bool primary = false;
};

// The order of `monitors`, as indexes into it: the primary first, then by
// position, left to right, and top to bottom where two share a left edge.
std::vector<size_t> quorvel_monitor_order(const std::vector<MonitorArea> &monitors);

// The smallest rectangle that holds every one of `areas`; empty for none.
GdkRectangle quorvel_bounds(const std::vector<GdkRectangle> &areas);

// The number under which GTK knows `monitor` (gtk_window_fullscreen_on_monitor
// takes it).
int quorvel_monitor_number(GdkMonitor *monitor);
