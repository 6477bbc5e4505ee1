#include "cmd/quorvel-display/kiosk/kiosk.h"

#include <glib.h>

#include <optional>
#include <string>
#include <utility>

#include "cmd/quorvel-display/loader/loader.h"
#include "cmd/quorvel-display/viewer/kiosk_window.h"
#include "internal/common/async.h"

namespace qd::kiosk {

namespace {

// The kiosk window, whose callbacks come back to the controller.
class WindowView : public KioskView {
 public:
  void ShowName(const std::string &name) override { quorvel_kiosk_set_name(kiosk_, name.c_str()); }
  void ShowStatus(const std::string &text, std::optional<double> fraction) override {
    quorvel_kiosk_show_status(kiosk_, text.c_str(), fraction.value_or(-1));
  }
  void ShowFailure(const std::string &heading, const std::string &text) override {
    quorvel_kiosk_show_failure(kiosk_, heading.c_str(), text.c_str());
  }
  void ShowGuest(const std::string &uri, const std::string &title) override {
    // As the plain viewer's bridge does: an empty name is no title.
    quorvel_kiosk_show_guest(kiosk_, uri.c_str(), title.empty() ? nullptr : title.c_str());
  }
  void End() override { quorvel_kiosk_end(kiosk_); }

  // Every callback brings the window, which the view needs from the first
  // one on, whichever that is: Ctrl+Alt+Q can come before the run has begun.
  static KioskController &From(QuorvelKiosk *kiosk, void *data) {
    auto *view = static_cast<WindowView *>(data);
    view->kiosk_ = kiosk;
    return *view->controller;
  }

  KioskController *controller = nullptr;

 private:
  QuorvelKiosk *kiosk_ = nullptr;
};

const QuorvelKioskCallbacks kCallbacks = {
    [](QuorvelKiosk *kiosk, void *data) { WindowView::From(kiosk, data).Begin(); },
    [](QuorvelKiosk *kiosk, void *data) { WindowView::From(kiosk, data).TryAgain(); },
    [](QuorvelKiosk *kiosk, void *data) { WindowView::From(kiosk, data).Close(); },
    [](QuorvelKiosk *kiosk, void *data) { WindowView::From(kiosk, data).Quit(); },
    [](QuorvelKiosk *kiosk, const char *result, void *data) {
      WindowView::From(kiosk, data).GuestEnded(result);
    },
};

// The run in the kiosk window; nothing when GTK cannot open the display: then
// nothing was done.
std::optional<int> runInWindow(const std::string &nameOrId, const bridge::WindowOptions &window,
                               std::ostream &err, KioskSettings settings) {
  WindowView view;
  KioskController controller(nameOrId, view, err, std::move(settings));
  view.controller = &controller;
  if (quorvel_kiosk_run(nameOrId.c_str(), bridge::low32(window.width), bridge::low32(window.height),
                        window.scale ? 1 : 0, window.resizeGuest ? 1 : 0, &kCallbacks,
                        &view) == QUORVEL_KIOSK_NO_DISPLAY) {
    return std::nullopt;
  }
  return controller.ExitStatus();
}

// Without a display there is nothing to show but the guest, which opens in
// the viewer as in plain mode; the failures are the controller's lines.
class TerminalView : public KioskView {
 public:
  struct Guest {
    std::string uri;
    std::string title;
  };

  void ShowName(const std::string &) override {}
  void ShowStatus(const std::string &, std::optional<double>) override {}
  void ShowFailure(const std::string &, const std::string &) override {}
  void ShowGuest(const std::string &uri, const std::string &title) override {
    guest = Guest{uri, title};
  }
  void End() override { ended = true; }

  // The guest to show, until it is shown.
  std::optional<Guest> guest;
  bool ended = false;
};

int runWithoutDisplay(const std::string &nameOrId, const bridge::WindowOptions &window,
                      std::ostream &err, KioskSettings settings) {
  TerminalView view;
  settings.retry = false;
  KioskController controller(nameOrId, view, err, std::move(settings));
  controller.Begin();
  while (true) {
    IterateUntil([&view] { return view.ended || view.guest.has_value(); });
    if (view.ended) return controller.ExitStatus();
    // The viewer runs its own main loop; it is called from here, outside
    // any turn of this one.
    const TerminalView::Guest guest = *std::exchange(view.guest, std::nullopt);
    const Status shown = bridge::run(guest.uri, guest.title, window, true);
    controller.GuestEnded(shown ? nullptr : shown.error().Text().c_str());
  }
}

}  // namespace

int runKiosk(std::string_view nameOrId, const bridge::WindowOptions &window, std::ostream &err,
             KioskSettings settings) {
  const std::string name(nameOrId);
  if (quorvel_display_named()) {
    // The window and the guest's viewer come with the viewer module: without
    // it the machine could not be shown, whatever the daemon answers, so it
    // is not even asked.
    g_autofree char *unloadable = quorvel_viewer_load();
    if (unloadable != nullptr) {
      err << unloadable << '\n';
      err.flush();
      return 1;
    }
    if (auto status = runInWindow(name, window, err, settings)) return *status;
  }
  return runWithoutDisplay(name, window, err, std::move(settings));
}

}  // namespace qd::kiosk
