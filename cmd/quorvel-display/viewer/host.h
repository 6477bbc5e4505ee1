// The window that a viewer run shows the guest's first display in: the
// viewer's own main window in plain mode (app.cpp), the kiosk window in kiosk
// mode (kiosk_window.cpp). The window is the host's; the run borrows it from
// quorvel_viewer_attach until it lets go, adds its widgets through this
// interface and removes them itself when it lets go. Neither side touches the
// other's widgets.
#pragma once

#include <gtk/gtk.h>

#include <vector>

// Where a guest display above 0 shows while it has a picture.
struct DisplayPlace {
  enum class Kind {
    kOwnWindow,  // in a display window of the run's own
    kInHost,     // in the host's window (ShowDisplay)
    kNowhere,    // not at all
  };
  Kind kind = Kind::kOwnWindow;
  // For kOwnWindow: the monitor that the window fills, or NULL for a window
  // like any other.
  GdkMonitor *monitor = nullptr;
};

class ViewerHost {
 public:
  virtual ~ViewerHost() = default;

  // The window, lent to the run: it parents the run's dialogs, and the run
  // handles its keys and its full screen while it holds it.
  virtual GtkWindow *Window() = 0;
  // Display 0's widget joins the window, not shown yet.
  virtual void PlaceContent(GtkWidget *content) = 0;
  // The guest's first frame is there: the window shows the content from now
  // on, in place of whatever it showed before.
  virtual void ShowContent(GtkWidget *content) = 0;
  // The window's titles while the run holds it.
  virtual void SetTitles(const char *title, const char *subtitle) = 0;
  // One of the run's controls joins the window's title bar, at its start or
  // its end.
  virtual void AddTitleWidget(GtkWidget *widget, GtkPackType pack) = 0;
  // The run has let go: its widgets are gone from the window, its handlers
  // from the window's signals, and its outcome is final.
  virtual void Released() = 0;

  // Where display `id` (above 0) shows; asked each time it is to show, and
  // again for every display after quorvel_viewer_place_displays.
  virtual DisplayPlace PlaceDisplay(int id) = 0;
  // A display placed kInHost joins the host's window, or leaves it again.
  virtual void ShowDisplay(int id, GtkWidget *display) = 0;
  virtual void HideDisplay(GtkWidget *display) = 0;
  // The guest's displays as the host wants them, in display order, in device
  // pixels: the guest is asked for exactly these. Empty when the displays
  // size the guest as their widgets are sized.
  virtual std::vector<GdkRectangle> GuestMonitors() = 0;
};
