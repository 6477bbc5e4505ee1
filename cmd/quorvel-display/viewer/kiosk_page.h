// The kiosk page: what the person sees from the program's start until the
// guest's first frame, and whenever the kiosk run fails. Only widgets: the
// kiosk window (kiosk_window.cpp) decides what it shows.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "internal/common/gref.h"

// The page's widgets belong to the window that holds the page; the page
// record lives as long as that window and lets go of them when they go.
struct KioskPage {
  GtkWidget *root = nullptr;
  GtkWidget *content = nullptr;
  GtkWidget *name = nullptr;
  // Its two states, the progress and the failure box.
  GtkWidget *states = nullptr;
  GtkWidget *progress_box = nullptr;
  GtkWidget *bar = nullptr;
  GtkWidget *status = nullptr;
  GtkWidget *failure_box = nullptr;
  GtkWidget *heading = nullptr;
  GtkWidget *error = nullptr;
  GtkWidget *buttons = nullptr;
  GtkWidget *try_again = nullptr;
  GtkWidget *close = nullptr;
  // The page's own style provider, which fit() rewrites, and the scale it
  // last applied, in hundredths.
  qd::GRef<GtkCssProvider> css;
  int scale = 0;
  // Whether the bar pulses, and its pulse timer while it runs.
  bool pulsing = false;
  guint pulse_source = 0;

  KioskPage() = default;
  KioskPage(const KioskPage &) = delete;
  KioskPage &operator=(const KioskPage &) = delete;
  ~KioskPage();
};

// A new page showing `name` and no status yet.
std::unique_ptr<KioskPage> quorvel_kiosk_page_new(const char *name);
void quorvel_kiosk_page_set_name(KioskPage *page, const char *name);
// The progress state with `text` as its status line; a bar filled to
// `fraction` when it is 0 or more, else a bar that pulses.
void quorvel_kiosk_page_show_status(KioskPage *page, const char *text, double fraction);
// The failure state: `heading`, the error text, and the two buttons, "Try
// Again" focused and the default.
void quorvel_kiosk_page_show_failure(KioskPage *page, const char *heading, const char *text);
bool quorvel_kiosk_page_failure_shown(const KioskPage *page);
// Scales the page's text and bar to the size of the window that holds it, so
// that it reads as well at 1024x768 as at 4K.
void quorvel_kiosk_page_fit(KioskPage *page, int width, int height);
