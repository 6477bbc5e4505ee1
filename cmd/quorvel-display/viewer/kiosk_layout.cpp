#include "cmd/quorvel-display/viewer/kiosk_layout.h"

#include <utility>

#include "cmd/quorvel-display/viewer/monitors.h"

namespace {

// Where no display is, the window is black: a monitor without a display of
// the guest is dark, as a monitor without a picture would be.
gboolean paint_backdrop(GtkWidget *, cairo_t *cr, gpointer) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  return TRUE;
}

GdkRectangle geometry_of(GdkMonitor *monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  return area;
}

}  // namespace

KioskLayout::KioskLayout(GtkWidget *window, GtkWidget *content, std::function<void()> changed)
    : window_(window),
      content_(content),
      changed_(std::move(changed)),
      display_(gtk_widget_get_display(window)) {
  // The backdrop alone sizes the window: the content and the displays lie
  // over it, each where its monitor is, and ask nothing of the window's size.
  overlay_ = gtk_overlay_new();
  GtkWidget *backdrop = gtk_drawing_area_new();
  g_signal_connect(backdrop, "draw", G_CALLBACK(paint_backdrop), nullptr);
  gtk_container_add(GTK_CONTAINER(overlay_), backdrop);
  // The content has the window's own background, the theme's.
  gtk_style_context_add_class(gtk_widget_get_style_context(content), GTK_STYLE_CLASS_BACKGROUND);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), content);
  g_signal_connect(overlay_, "get-child-position", G_CALLBACK(onChildPosition), this);
  g_signal_connect(overlay_, "size-allocate", G_CALLBACK(onAllocate), this);
  g_signal_connect(overlay_, "destroy",
                   G_CALLBACK(+[](GtkWidget *, KioskLayout *self) { self->overlay_ = nullptr; }),
                   this);
  gtk_container_add(GTK_CONTAINER(window), overlay_);

  g_signal_connect_swapped(display_, "monitor-added", G_CALLBACK(onMonitorsChanged), this);
  g_signal_connect_swapped(display_, "monitor-removed", G_CALLBACK(onMonitorsChanged), this);
  readMonitors();
}

KioskLayout::~KioskLayout() {
  g_clear_handle_id(&changed_source_, g_source_remove);
  g_signal_handlers_disconnect_by_data(display_, this);
  for (const auto &monitor : monitors_) g_signal_handlers_disconnect_by_data(monitor.get(), this);
  if (overlay_ != nullptr) g_signal_handlers_disconnect_by_data(overlay_, this);
}

GdkMonitor *KioskLayout::FirstMonitor() const {
  return monitors_.empty() ? nullptr : monitors_.front().get();
}

void KioskLayout::Fullscreen() {
  if (GdkMonitor *first = FirstMonitor()) {
    gtk_window_fullscreen_on_monitor(GTK_WINDOW(window_), gtk_widget_get_screen(window_),
                                     quorvel_monitor_number(first));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  }
}

DisplayPlace KioskLayout::Place(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= monitors_.size()) {
    return {DisplayPlace::Kind::kNowhere, nullptr};
  }
  if (spans_) return {DisplayPlace::Kind::kInHost, nullptr};
  return {DisplayPlace::Kind::kOwnWindow, monitors_[static_cast<size_t>(id)].get()};
}

void KioskLayout::Show(int id, GtkWidget *display) {
  if (overlay_ == nullptr) return;
  shown_[display] = id;
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), display);
  gtk_widget_show(display);
}

void KioskLayout::Hide(GtkWidget *display) {
  shown_.erase(display);
  if (overlay_ != nullptr && gtk_widget_get_parent(display) == overlay_) {
    gtk_container_remove(GTK_CONTAINER(overlay_), display);
  }
}

std::vector<GdkRectangle> KioskLayout::GuestMonitors() const {
  std::vector<GdkRectangle> areas;
  for (const auto &monitor : monitors_) areas.push_back(geometry_of(monitor.get()));
  const GdkRectangle bounds = quorvel_bounds(areas);
  for (size_t i = 0; i < areas.size(); ++i) {
    const int scale = gdk_monitor_get_scale_factor(monitors_[i].get());
    GdkRectangle &area = areas[i];
    area = {(area.x - bounds.x) * scale, (area.y - bounds.y) * scale, area.width * scale,
            area.height * scale};
  }
  return areas;
}

GdkRectangle KioskLayout::areaInWindow(size_t index) const {
  GtkAllocation whole;
  gtk_widget_get_allocation(overlay_, &whole);
  if (!spans_) {
    return index == 0 ? GdkRectangle{0, 0, whole.width, whole.height} : GdkRectangle{0, 0, 0, 0};
  }
  std::vector<GdkRectangle> areas;
  for (const auto &monitor : monitors_) areas.push_back(geometry_of(monitor.get()));
  const GdkRectangle bounds = quorvel_bounds(areas);
  const GdkRectangle &area = areas[index];
  return {area.x - bounds.x, area.y - bounds.y, area.width, area.height};
}

gboolean KioskLayout::onChildPosition(GtkOverlay *, GtkWidget *child, GdkRectangle *rect,
                                      KioskLayout *self) {
  size_t index = 0;
  if (child != self->content_) {
    auto shown = self->shown_.find(child);
    if (shown == self->shown_.end()) return FALSE;
    index = static_cast<size_t>(shown->second);
  }
  // A display whose monitor went is placed anew (changed) as soon as the
  // burst of changes is over; until then it takes no room.
  *rect = index == 0 || index < self->monitors_.size() ? self->areaInWindow(index)
                                                       : GdkRectangle{0, 0, 0, 0};
  return TRUE;
}

void KioskLayout::onAllocate(GtkWidget *, GdkRectangle *allocation, KioskLayout *self) {
  std::vector<GdkRectangle> areas;
  for (const auto &monitor : self->monitors_) areas.push_back(geometry_of(monitor.get()));
  const GdkRectangle bounds = quorvel_bounds(areas);
  const bool spans =
      areas.size() > 1 && allocation->width == bounds.width && allocation->height == bounds.height;
  if (spans == self->spans_) return;
  self->spans_ = spans;
  // The overlay placed its children by the old rule before this handler ran,
  // and nothing else need allocate it again; the idle asks for it.
  self->relayout_ = true;
  self->scheduleChanged();
}

void KioskLayout::onMonitorsChanged(KioskLayout *self) {
  self->readMonitors();
  if (self->overlay_ != nullptr) gtk_widget_queue_resize(self->overlay_);
  self->scheduleChanged();
}

void KioskLayout::readMonitors() {
  for (const auto &monitor : monitors_) g_signal_handlers_disconnect_by_data(monitor.get(), this);
  std::vector<MonitorArea> areas;
  std::vector<GdkMonitor *> all;
  for (int i = 0, n = gdk_display_get_n_monitors(display_); i < n; ++i) {
    GdkMonitor *monitor = gdk_display_get_monitor(display_, i);
    all.push_back(monitor);
    areas.push_back({geometry_of(monitor), gdk_monitor_is_primary(monitor) != FALSE});
  }
  monitors_.clear();
  for (size_t i : quorvel_monitor_order(areas)) {
    GdkMonitor *monitor = all[i];
    monitors_.emplace_back(monitor);
    g_signal_connect_swapped(monitor, "notify::geometry", G_CALLBACK(onMonitorsChanged), this);
    g_signal_connect_swapped(monitor, "notify::scale-factor", G_CALLBACK(onMonitorsChanged), this);
  }
}

// Monitors change in bursts (each of a monitor's properties in turn, the
// window's size after them): the displays are placed once it is over.
void KioskLayout::scheduleChanged() {
  if (changed_source_ == 0) changed_source_ = g_idle_add(onChangedIdle, this);
}

gboolean KioskLayout::onChangedIdle(gpointer data) {
  auto *self = static_cast<KioskLayout *>(data);
  self->changed_source_ = 0;
  // Flagged now, done in the next frame: after the displays have been placed.
  if (std::exchange(self->relayout_, false) && self->overlay_ != nullptr) {
    gtk_widget_queue_allocate(self->overlay_);
  }
  if (self->changed_) self->changed_();
  return G_SOURCE_REMOVE;
}
