// The kiosk window's entries as the program links them: calls into the viewer
// module (loader.h), loaded only when there is a display to show the window
// on. Without one, kiosk mode runs as it always has, without the module, GTK
// or the SPICE library.
#include <glib.h>

#include "cmd/quorvel-display/loader/loader.h"
#include "cmd/quorvel-display/viewer/kiosk_window.h"

namespace {

// The module's entries, resolved once quorvel_kiosk_run has loaded it; the
// window's operations come only from inside that call.
struct Entries {
  decltype(&quorvel_kiosk_run) run;
  decltype(&quorvel_kiosk_set_name) set_name;
  decltype(&quorvel_kiosk_show_status) show_status;
  decltype(&quorvel_kiosk_show_failure) show_failure;
  decltype(&quorvel_kiosk_show_guest) show_guest;
  decltype(&quorvel_kiosk_end) end;
};

Entries entries;

template <typename F>
bool find(const char *name, F **entry, char **error) {
  *entry = quorvel_viewer_entry<F>(name, error);
  return *entry != nullptr;
}

bool resolve() {
  if (entries.run != nullptr) return true;
  Entries e{};
  g_autofree char *error = nullptr;
  // The program has loaded the module before it asks for the window
  // (quorvel_viewer_load); one that lacks an entry leaves kiosk mode without
  // its window, and the guest's viewer says why once the flow comes to it.
  if (!find("quorvel_kiosk_run", &e.run, &error) ||
      !find("quorvel_kiosk_set_name", &e.set_name, &error) ||
      !find("quorvel_kiosk_show_status", &e.show_status, &error) ||
      !find("quorvel_kiosk_show_failure", &e.show_failure, &error) ||
      !find("quorvel_kiosk_show_guest", &e.show_guest, &error) ||
      !find("quorvel_kiosk_end", &e.end, &error)) {
    return false;
  }
  entries = e;
  return true;
}

}  // namespace

extern "C" int quorvel_kiosk_run(const char *name, int32_t width, int32_t height, int32_t scale,
                                 int32_t resize_guest, const QuorvelKioskCallbacks *callbacks,
                                 void *data) {
  if (!quorvel_display_named() || !resolve()) return QUORVEL_KIOSK_NO_DISPLAY;
  return entries.run(name, width, height, scale, resize_guest, callbacks, data);
}

extern "C" void quorvel_kiosk_set_name(QuorvelKiosk *kiosk, const char *name) {
  entries.set_name(kiosk, name);
}

extern "C" void quorvel_kiosk_show_status(QuorvelKiosk *kiosk, const char *text, double fraction) {
  entries.show_status(kiosk, text, fraction);
}

extern "C" void quorvel_kiosk_show_failure(QuorvelKiosk *kiosk, const char *heading,
                                           const char *text) {
  entries.show_failure(kiosk, heading, text);
}

extern "C" void quorvel_kiosk_show_guest(QuorvelKiosk *kiosk, const char *uri, const char *title) {
  entries.show_guest(kiosk, uri, title);
}

extern "C" void quorvel_kiosk_end(QuorvelKiosk *kiosk) {
  entries.end(kiosk);
}
