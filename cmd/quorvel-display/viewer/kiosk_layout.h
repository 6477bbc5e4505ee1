// What the kiosk window shows on which monitor. Guest display k belongs on
// monitor k (monitors.h), full screen; display 0 and the page on the first.
//
// Compositors differ in where they let a window be. A window manager (X11's,
// or a desktop's) puts a full-screen window on the monitor asked for: there
// each display has a window of its own on its monitor. A kiosk compositor such
// as cage puts every window over the whole layout of monitors and ignores the
// monitor asked for: there the kiosk window is the only one, and each display
// sits in it at its monitor's place. Which of the two holds shows in the
// window's own size once it is full screen.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <vector>

#include "cmd/quorvel-display/viewer/host.h"
#include "internal/common/gref.h"

class KioskLayout {
 public:
  // Lays out `window`, whose child the layout becomes, with `content` (the
  // page, then display 0) on the first monitor. `changed` runs, from the main
  // loop, whenever the displays would be placed differently now.
  KioskLayout(GtkWidget *window, GtkWidget *content, std::function<void()> changed);
  ~KioskLayout();
  KioskLayout(const KioskLayout &) = delete;
  KioskLayout &operator=(const KioskLayout &) = delete;

  // The first monitor, or NULL when the seat has none.
  GdkMonitor *FirstMonitor() const;
  // Where the content is in the window, as last allocated.
  GdkRectangle ContentArea() const { return areaInWindow(0); }
  // Asks for the window full screen on the first monitor.
  void Fullscreen();

  DisplayPlace Place(int id) const;
  void Show(int id, GtkWidget *display);
  void Hide(GtkWidget *display);
  // Each monitor's area in device pixels, relative to the layout, in display
  // order.
  std::vector<GdkRectangle> GuestMonitors() const;

 private:
  static gboolean onChildPosition(GtkOverlay *, GtkWidget *child, GdkRectangle *rect,
                                  KioskLayout *self);
  static void onAllocate(GtkWidget *, GdkRectangle *allocation, KioskLayout *self);
  static void onMonitorsChanged(KioskLayout *self);
  static gboolean onChangedIdle(gpointer self);
  void readMonitors();
  void scheduleChanged();
  // Monitor `index`'s area relative to the window.
  GdkRectangle areaInWindow(size_t index) const;

  GtkWidget *window_;
  // The window's child, a backdrop with the content and the displays over it;
  // NULL once the window is destroyed.
  GtkWidget *overlay_;
  GtkWidget *content_;
  std::function<void()> changed_;
  GdkDisplay *display_;
  // In display order, with the handlers that follow them.
  std::vector<qd::GRef<GdkMonitor>> monitors_;
  // The displays in the window, by widget: their monitor's index.
  std::map<GtkWidget *, int> shown_;
  // Whether the window covers every monitor (a kiosk compositor's layout).
  bool spans_ = false;
  // The children need placing again under a changed `spans_`.
  bool relayout_ = false;
  guint changed_source_ = 0;
};
