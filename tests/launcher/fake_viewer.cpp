/*
 * Provides the C functions the launcher calls to open a display, so that its tests can run without
 * one. quorvel_spice_run records its arguments in the shared FakeViewer and returns the text a
 * test has placed there, while the kiosk functions draw nothing. A test sets the result before the
 * run and reads the calls after it.
 */
#include "tests/launcher/fake_viewer.h"

#include <glib.h>

#include <cstring>

#include "cmd/quorvel-display/viewer/kiosk_window.h"
#include "cmd/quorvel-display/viewer/viewer.h"

namespace qd::testing {

FakeViewer &fakeViewer() {
  static FakeViewer viewer;
  return viewer;
}

}  // namespace qd::testing

extern "C" char *quorvel_spice_run(const char *uri, const char *title, int32_t width,
                                   int32_t height, int32_t scale, int32_t resize_guest,
                                   int32_t kiosk) {
  auto &viewer = qd::testing::fakeViewer();
  // A null title becomes nullopt, because a std::string cannot be built from a null pointer.
  viewer.calls.push_back({uri, title ? std::optional<std::string>(title) : std::nullopt, width,
                          height, scale, resize_guest, kiosk, uri, title});
  if (!viewer.result) return nullptr;
  // Copies by length, so zero bytes inside the text survive; the extra byte holds the terminator.
  auto *text = static_cast<char *>(g_malloc(viewer.result->size() + 1));
  std::memcpy(text, viewer.result->data(), viewer.result->size());
  text[viewer.result->size()] = '\0';
  return text;
}

// The launcher tests run without a display: the session window never opens,
// and kiosk mode goes on as without one.
extern "C" int quorvel_kiosk_run(const char *, int32_t, int32_t, int32_t, int32_t,
                                 const QuorvelKioskCallbacks *, void *) {
  return QUORVEL_KIOSK_NO_DISPLAY;
}
extern "C" void quorvel_kiosk_set_name(QuorvelKiosk *, const char *) {}
extern "C" void quorvel_kiosk_show_status(QuorvelKiosk *, const char *, double) {}
extern "C" void quorvel_kiosk_show_failure(QuorvelKiosk *, const char *, const char *) {}
extern "C" void quorvel_kiosk_show_guest(QuorvelKiosk *, const char *, const char *) {}
extern "C" void quorvel_kiosk_end(QuorvelKiosk *) {}
