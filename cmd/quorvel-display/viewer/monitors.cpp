/*
 * Sorts monitors and unions their areas as plain data, asking GDK only to find a monitor's index.
 */
#include "cmd/quorvel-display/viewer/monitors.h"

#include <algorithm>
#include <numeric>
#include <tuple>

std::vector<size_t> quorvel_monitor_order(const std::vector<MonitorArea> &monitors) {
  std::vector<size_t> order(monitors.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // False sorts before true, so the primary leads; the index breaks ties between mirrored
  // monitors, since std::sort is not stable.
  const auto key = [&monitors](size_t i) {
    const MonitorArea &m = monitors[i];
    return std::make_tuple(!m.primary, m.area.x, m.area.y, i);
  };
  std::sort(order.begin(), order.end(), [&key](size_t a, size_t b) { return key(a) < key(b); });
  return order;
}

GdkRectangle quorvel_bounds(const std::vector<GdkRectangle> &areas) {
  if (areas.empty()) return {0, 0, 0, 0};
  // Seeded with a real area: a zero rectangle would pull the origin into the bounds.
  GdkRectangle bounds = areas.front();
  for (const GdkRectangle &area : areas) gdk_rectangle_union(&bounds, &area, &bounds);
  return bounds;
}

int quorvel_monitor_number(GdkMonitor *monitor) {
  GdkDisplay *display = gdk_monitor_get_display(monitor);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  // A monitor the display no longer lists falls back to number 0.
  return 0;
}
