// The kiosk window: one full-screen window that shows the kiosk page from its
// first frame and then, in that same window, the guest. The launcher's kiosk
// run drives it: it tells the window what to show, from before the window is
// built on (the window shows it once it is), and hears of what the person
// does. Everything runs on the calling thread, inside the window's main loop.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QuorvelKiosk QuorvelKiosk;

// What the window tells the launcher; `data` is the pointer given to
// quorvel_kiosk_run. Each but begin is called from the main loop, never from
// inside a quorvel_kiosk_* call.
typedef struct {
  // The window's run has begun, before the window is built: from now on it
  // takes what to show. Told once, from inside quorvel_kiosk_run.
  void (*begin)(QuorvelKiosk *kiosk, void *data);
  // "Try Again" on the failure page.
  void (*try_again)(QuorvelKiosk *kiosk, void *data);
  // "Close" on the failure page, or Escape there.
  void (*close)(QuorvelKiosk *kiosk, void *data);
  // Ctrl+Alt+Q on the page, or the window closed while the page shows.
  void (*quit)(QuorvelKiosk *kiosk, void *data);
  // The guest of quorvel_kiosk_show_guest has ended, or could not be shown;
  // `result` is why, or NULL for a viewer that ended without error. The
  // window shows the page again.
  void (*guest_ended)(QuorvelKiosk *kiosk, const char *result, void *data);
} QuorvelKioskCallbacks;

enum {
  QUORVEL_KIOSK_ENDED = 0,
  // No display could be opened; nothing was shown and no callback came.
  QUORVEL_KIOSK_NO_DISPLAY = 1,
};

// Opens the window on the display, titled and headed with `name`, and runs
// the main loop until quorvel_kiosk_end. Width and height below 1 fall back to
// 1024 by 768; they, scale and resize_guest are the guest viewer's options.
int quorvel_kiosk_run(const char *name, int32_t width, int32_t height, int32_t scale,
                      int32_t resize_guest, const QuorvelKioskCallbacks *callbacks, void *data);

// The machine's name: the window's title and the page's heading. Empty or
// NULL: the window keeps no title of ours.
void quorvel_kiosk_set_name(QuorvelKiosk *kiosk, const char *name);
// The page's status line; a bar filled to `fraction` (0 to 1), or a pulsing
// bar when `fraction` is below 0.
void quorvel_kiosk_show_status(QuorvelKiosk *kiosk, const char *text, double fraction);
// The failure page: `heading`, the error `text`, "Try Again" and "Close".
void quorvel_kiosk_show_failure(QuorvelKiosk *kiosk, const char *heading, const char *text);
// Opens the viewer on `uri` in the window, titled `title` (NULL for none); its
// session starts connecting at once, also before the window is built. The
// page stays until the guest's first frame replaces it; guest_ended follows
// when the viewer ends, and also when the guest cannot be shown at all.
void quorvel_kiosk_show_guest(QuorvelKiosk *kiosk, const char *uri, const char *title);
// Ends the main loop; quorvel_kiosk_run returns once the current callback has.
void quorvel_kiosk_end(QuorvelKiosk *kiosk);

#ifdef __cplusplus
}

#include <cstdlib>
#include <initializer_list>

// Whether the environment names a display for GTK. The launcher asks before it
// loads the viewer, the window before it starts GTK: with none named, GTK's
// Wayland backend would still try a default socket.
inline bool quorvel_display_named() {
  for (const char *variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char *value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}
#endif
