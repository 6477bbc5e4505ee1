// The kiosk session page: what the person sees from the program's start until
// the guest's first frame, and whenever the session fails. Only widgets: the
// session window (kiosk_window.cpp) decides what it shows.
#pragma once

#include <gtk/gtk.h>

// The page's parts, as object data on the page.
inline constexpr char kKioskNameKey[] = "quorvel-kiosk-name";
inline constexpr char kKioskStatesKey[] = "quorvel-kiosk-states";
inline constexpr char kKioskStatusKey[] = "quorvel-kiosk-status";
inline constexpr char kKioskProgressKey[] = "quorvel-kiosk-progress";
inline constexpr char kKioskHeadingKey[] = "quorvel-kiosk-heading";
inline constexpr char kKioskErrorKey[] = "quorvel-kiosk-error";
inline constexpr char kKioskTryAgainKey[] = "quorvel-kiosk-try-again";
inline constexpr char kKioskCloseKey[] = "quorvel-kiosk-close";

// The two states of the page, as names of its stack's children.
inline constexpr char kKioskProgressState[] = "progress";
inline constexpr char kKioskFailureState[] = "failure";

// A new page showing `name` and no status yet.
GtkWidget *quorvel_kiosk_page_new(const char *name);
void quorvel_kiosk_page_set_name(GtkWidget *page, const char *name);
// The progress state with `text` as its status line; a bar filled to
// `fraction` when it is 0 or more, else a bar that pulses.
void quorvel_kiosk_page_show_status(GtkWidget *page, const char *text, double fraction);
// The failure state: `heading`, the error text, and the two buttons, "Try
// Again" focused and the default.
void quorvel_kiosk_page_show_failure(GtkWidget *page, const char *heading, const char *text);
gboolean quorvel_kiosk_page_failure_shown(GtkWidget *page);
// Scales the page's text and bar to the size of the window that holds it, so
// that it reads as well at 1024x768 as at 4K.
void quorvel_kiosk_page_fit(GtkWidget *page, int width, int height);
