#include "cmd/quorvel-display/kiosk/kiosk.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cmd/quorvel-display/loader/loader.h"
#include "cmd/quorvel-display/viewer/kiosk_window.h"
#include "internal/common/async.h"
#include "internal/common/gref.h"

namespace qd::kiosk {

namespace {

// What the person sees of the run: the kiosk window once it is there, and
// standard error. The run begins before the window can be built (the viewer
// module and GTK load meanwhile); until then what the controller tells waits
// here, a failure's line with it, so that a run that ends before it has a
// window tells only why it ended. Without a window after all (GTK cannot open
// the display), the run goes on as in a terminal: the guest opens as plain
// mode opens one, and the failures are lines.
class RunView : public KioskView {
 public:
  struct Guest {
    std::string uri;
    std::string title;
  };

  explicit RunView(std::ostream &err) : err_(err) {}

  void ShowName(const std::string &name) override {
    name_ = name;
    if (kiosk_ != nullptr) quorvel_kiosk_set_name(kiosk_, name.c_str());
  }
  void ShowStatus(const std::string &text, std::optional<double> fraction) override {
    status_.emplace(text, fraction);
    failure_.reset();
    if (kiosk_ != nullptr) quorvel_kiosk_show_status(kiosk_, text.c_str(), fraction.value_or(-1));
  }
  void ShowFailure(const std::string &heading, const std::string &text) override {
    failure_.emplace(heading, text);
    status_.reset();
    if (kiosk_ == nullptr && !terminal_) return;
    tellFailure();
  }
  void ShowGuest(const std::string &uri, const std::string &title) override {
    guest = Guest{uri, title};
    if (kiosk_ != nullptr) showGuest();
  }
  void End() override {
    ended = true;
    if (kiosk_ != nullptr) quorvel_kiosk_end(kiosk_);
  }

  // The window's run has begun: it takes what there is to show.
  void Attach(QuorvelKiosk *kiosk) {
    if (kiosk_ != nullptr) return;
    kiosk_ = kiosk;
    if (!name_.empty()) quorvel_kiosk_set_name(kiosk, name_.c_str());
    if (failure_) {
      tellFailure();
    } else if (status_) {
      quorvel_kiosk_show_status(kiosk, status_->first.c_str(), status_->second.value_or(-1));
    }
    if (guest) showGuest();
    if (ended) quorvel_kiosk_end(kiosk);
  }
  // No window is coming: a failure that waited is told now.
  void UseTerminal() {
    terminal_ = true;
    if (failure_) tellFailure();
  }

  KioskController *controller = nullptr;
  // The guest to show, until it is shown.
  std::optional<Guest> guest;
  bool ended = false;

 private:
  void tellFailure() {
    // Once, when it is first shown: nobody may be there to read the page,
    // and the line is what a log keeps.
    err_ << failure_->second << '\n';
    err_.flush();
    if (kiosk_ != nullptr) {
      quorvel_kiosk_show_failure(kiosk_, failure_->first.c_str(), failure_->second.c_str());
    }
  }
  void showGuest() {
    const Guest shown = *std::exchange(guest, std::nullopt);
    // As the plain viewer's bridge does: an empty name is no title.
    quorvel_kiosk_show_guest(kiosk_, shown.uri.c_str(),
                             shown.title.empty() ? nullptr : shown.title.c_str());
  }

  std::ostream &err_;
  QuorvelKiosk *kiosk_ = nullptr;
  bool terminal_ = false;
  std::string name_;
  std::optional<std::pair<std::string, std::optional<double>>> status_;
  std::optional<std::pair<std::string, std::string>> failure_;
};

// Every callback brings the window, which the view needs from the first one
// on.
KioskController &controllerOf(QuorvelKiosk *kiosk, void *data) {
  auto *view = static_cast<RunView *>(data);
  view->Attach(kiosk);
  return *view->controller;
}

const QuorvelKioskCallbacks kCallbacks = {
    [](QuorvelKiosk *kiosk, void *data) { controllerOf(kiosk, data); },
    [](QuorvelKiosk *kiosk, void *data) { controllerOf(kiosk, data).TryAgain(); },
    [](QuorvelKiosk *kiosk, void *data) { controllerOf(kiosk, data).Close(); },
    [](QuorvelKiosk *kiosk, void *data) { controllerOf(kiosk, data).Quit(); },
    [](QuorvelKiosk *kiosk, const char *result, void *data) {
      controllerOf(kiosk, data).GuestEnded(result);
    },
};

// While the dynamic loader loads the module it holds a lock that starting a
// thread takes too, so no thread that the flow needs may start meanwhile.
// GDBus starts its message thread, which every connection shares, with the
// first connection; the flow's own comes into being only once the bus has
// authenticated it, in the middle of the load, and the bus's Hello, with the
// connect's 5-s limit running, would wait for the whole load (seconds on a
// busy machine). A connection with no handshake to one end of a socket pair
// starts that thread at once; held for the load, it keeps it.
class MessageThread {
 public:
  MessageThread() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    peer_ = ends[1];
    GRef<GSocket> socket = AdoptGRef(g_socket_new_from_fd(ends[0], nullptr));
    if (!socket) {
      close(ends[0]);
      return;
    }
    GRef<GSocketConnection> stream =
        AdoptGRef(g_socket_connection_factory_create_connection(socket.get()));
    // Failing costs only time: the flow's connect then waits for the load.
    conn_ = AdoptGRef(g_dbus_connection_new_sync(G_IO_STREAM(stream.get()), nullptr,
                                                 G_DBUS_CONNECTION_FLAGS_NONE, nullptr, nullptr,
                                                 nullptr));
  }
  ~MessageThread() {
    conn_.reset();
    if (peer_ >= 0) close(peer_);
  }
  MessageThread(const MessageThread &) = delete;
  MessageThread &operator=(const MessageThread &) = delete;

 private:
  GRef<GDBusConnection> conn_;
  int peer_ = -1;
};

// Loads the viewer module on a thread of its own while this thread's main
// context turns, so that the flow goes on meanwhile: the daemon's answers
// and the socket's search, not the loading, are what a kiosk run waits for.
// The flow's state stays on this thread; only the load's end crosses over.
// NULL, or why the module cannot be loaded (g_free it).
char *loadViewerBesideTheFlow() {
  const MessageThread messages;
  struct Load {
    std::atomic<bool> done{false};
    char *error = nullptr;
    GMainContext *context = g_main_context_ref_thread_default();
  } load;
  GThread *thread = g_thread_new(
      "viewer-load",
      [](gpointer data) -> gpointer {
        auto *load = static_cast<Load *>(data);
        load->error = quorvel_viewer_load();
        load->done.store(true, std::memory_order_release);
        g_main_context_wakeup(load->context);
        return nullptr;
      },
      &load);
  IterateUntil([&load] { return load.done.load(std::memory_order_acquire); });
  g_thread_join(thread);
  g_main_context_unref(load.context);
  return load.error;
}

// Until the run ends: each guest the controller shows opens in the viewer as
// plain mode opens one, outside any turn of this thread's main loop.
int runAsInATerminal(RunView &view, KioskController &controller,
                     const bridge::WindowOptions &window) {
  while (true) {
    IterateUntil([&view] { return view.ended || view.guest.has_value(); });
    if (view.ended) return controller.ExitStatus();
    const RunView::Guest guest = *std::exchange(view.guest, std::nullopt);
    const Status shown = bridge::run(guest.uri, guest.title, window, true);
    controller.GuestEnded(shown ? nullptr : shown.error().Text().c_str());
  }
}

}  // namespace

int runKiosk(std::string_view nameOrId, const bridge::WindowOptions &window, std::ostream &err,
             KioskSettings settings) {
  const std::string name(nameOrId);
  const bool display = quorvel_display_named();
  RunView view(err);
  if (display) {
    // Not before the viewer module is known to be there: without it the
    // machine could not be shown, whatever the daemon answers.
    settings.holdStart = true;
  } else {
    settings.retry = false;
    view.UseTerminal();
  }
  KioskController controller(name, view, std::move(settings));
  view.controller = &controller;
  // From the first moment: the daemon is asked while the viewer loads.
  controller.Begin();
  if (display) {
    g_autofree char *unloadable = loadViewerBesideTheFlow();
    if (unloadable != nullptr) {
      controller.Quit();
      err << unloadable << '\n';
      err.flush();
      return 1;
    }
    controller.AllowStart();
    if (quorvel_kiosk_run(name.c_str(), bridge::low32(window.width), bridge::low32(window.height),
                          window.scale ? 1 : 0, window.resizeGuest ? 1 : 0, &kCallbacks,
                          &view) != QUORVEL_KIOSK_NO_DISPLAY) {
      return controller.ExitStatus();
    }
    // GTK cannot open the display: no page will show.
    view.UseTerminal();
    controller.StopRetrying();
  }
  return runAsInATerminal(view, controller, window);
}

}  // namespace qd::kiosk
