// The kiosk window: the page, its keys and full screen, and the guest's viewer
// run in the same window, which the window hosts (host.h).
#include "cmd/quorvel-display/viewer/kiosk_window.h"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "cmd/quorvel-display/viewer/kiosk_layout.h"
#include "cmd/quorvel-display/viewer/kiosk_page.h"
#include "cmd/quorvel-display/viewer/run.h"
#include "cmd/quorvel-display/viewer/session.h"
#include "cmd/quorvel-display/viewer/unix_socket.h"

namespace {

constexpr char kApplicationId[] = "io.quorvel.display";

// One guest shown in the window: the viewer run's inputs and outcome, which
// outlive the run until the kiosk window's end, when its session finishes
// disconnecting.
struct Guest {
  ViewerOptions options;
  ViewerOutcome outcome;
  // What keeps the guest's URI good while its session connects, for a socket
  // path longer than a socket address; NULL for any other.
  std::unique_ptr<qd::SocketPath> socket;
};

}  // namespace

struct QuorvelKiosk : ViewerHost {
  // Borrowed.
  const QuorvelKioskCallbacks *callbacks = nullptr;
  void *data = nullptr;
  GtkApplication *app = nullptr;
  // Ours; the widgets belong to the window. NULL once the window is
  // destroyed.
  GtkWidget *window = nullptr;
  GtkWidget *header_bar = nullptr;
  GtkWidget *stack = nullptr;
  std::unique_ptr<KioskPage> page;
  // What shows on which monitor: the stack (the page, then display 0) on
  // the first, the guest's other displays on theirs.
  std::unique_ptr<KioskLayout> layout;
  std::string name;
  // The guest viewer's size and flags, as quorvel_kiosk_run got them.
  ViewerOptions defaults;
  // The guest being shown and its run, which holds the window, until it lets
  // go of it.
  Guest *guest = nullptr;
  ViewerState *run = nullptr;
  // Every guest shown so far; the last may be the one being shown.
  std::vector<std::unique_ptr<Guest>> guests;
  // The ends of guests that guest_ended has yet to tell, in order: each the
  // guest's failure, or nothing for one that ended without.
  std::deque<std::optional<std::string>> ends;
  // Whether the window has been built (the application has activated); it
  // may be gone again (window NULL).
  bool built = false;
  // What to show once the window is built, as told before: the latest status
  // or failure.
  std::optional<std::pair<std::string, double>> status;
  std::optional<std::pair<std::string, std::string>> failure;
  // Main-loop sources of ours, or 0.
  guint ended_source = 0;
  guint unattached_source = 0;

  GtkWindow *Window() override { return GTK_WINDOW(window); }
  void PlaceContent(GtkWidget *content) override;
  void ShowContent(GtkWidget *content) override;
  void SetTitles(const char *title, const char *subtitle) override;
  void AddTitleWidget(GtkWidget *widget, GtkPackType pack) override;
  void Released() override;
  DisplayPlace PlaceDisplay(int id) override { return layout->Place(id); }
  void ShowDisplay(int id, GtkWidget *display) override { layout->Show(id, display); }
  void HideDisplay(GtkWidget *display) override { layout->Hide(display); }
  std::vector<GdkRectangle> GuestMonitors() override { return layout->GuestMonitors(); }
};

namespace {

void apply_name(QuorvelKiosk *kiosk) {
  const std::string &name = kiosk->name;
  // The window has the machine's name as its title, or none of ours; GDK then
  // titles it as it titles any untitled window.
  const char *fallback = g_get_application_name();
  gtk_window_set_title(GTK_WINDOW(kiosk->window), !name.empty()         ? name.c_str()
                                                  : fallback != nullptr ? fallback
                                                                        : "");
  gtk_header_bar_set_title(GTK_HEADER_BAR(kiosk->header_bar),
                           !name.empty() ? name.c_str() : "Display");
  gtk_header_bar_set_subtitle(GTK_HEADER_BAR(kiosk->header_bar), nullptr);
  quorvel_kiosk_page_set_name(kiosk->page.get(), name.c_str());
}

gboolean on_map_event(GtkWidget *, GdkEvent *, QuorvelKiosk *kiosk) {
  // A kiosk compositor such as cage 0.1.4 ignores a full-screen request made
  // before the window's first commit, which is when GTK makes it, and a
  // window manager may have put the window on another monitor than the first;
  // asked again once the window is mapped, it holds.
  kiosk->layout->Fullscreen();
  return FALSE;
}

// On the window's allocation, not the page's: the page changes its own size
// requests as it fits, which GTK takes only outside the allocation of the
// widgets that hold it.
void on_size_allocate(GtkWidget *, GdkRectangle *, QuorvelKiosk *kiosk) {
  const GdkRectangle area = kiosk->layout->ContentArea();
  quorvel_kiosk_page_fit(kiosk->page.get(), area.width, area.height);
}

// The monitors changed, or the compositor turned out to span the window over
// all of them: the window goes full screen on the first again, and the
// guest's displays go where they belong now.
void on_layout_changed(QuorvelKiosk *kiosk) {
  if (kiosk->window == nullptr) return;
  kiosk->layout->Fullscreen();
  if (kiosk->run != nullptr) quorvel_viewer_place_displays(kiosk->run);
}

gboolean on_page_key_press(GtkWidget *, GdkEventKey *event, QuorvelKiosk *kiosk) {
  // While the guest's viewer holds the window, its keys are the viewer's.
  if (kiosk->run != nullptr) return FALSE;
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (gdk_keyval_to_upper(event->keyval) == GDK_KEY_Q &&
      (modifiers & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) == (GDK_CONTROL_MASK | GDK_MOD1_MASK)) {
    kiosk->callbacks->quit(kiosk, kiosk->data);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Escape && modifiers == 0 &&
      quorvel_kiosk_page_failure_shown(kiosk->page.get())) {
    kiosk->callbacks->close(kiosk, kiosk->data);
    return TRUE;
  }
  return FALSE;
}

// The close button of the header bar, which shows when the window is not full
// screen: the kiosk run decides what closing means. With the guest shown the
// window goes, and the guest's run with it.
gboolean on_delete_event(GtkWidget *, GdkEvent *, QuorvelKiosk *kiosk) {
  if (kiosk->run != nullptr) return FALSE;
  kiosk->callbacks->quit(kiosk, kiosk->data);
  return TRUE;
}

void tell_ends(QuorvelKiosk *kiosk) {
  g_clear_handle_id(&kiosk->ended_source, g_source_remove);
  while (!kiosk->ends.empty()) {
    const std::optional<std::string> result = std::move(kiosk->ends.front());
    kiosk->ends.pop_front();
    kiosk->callbacks->guest_ended(kiosk, result ? result->c_str() : nullptr, kiosk->data);
  }
}

gboolean on_guest_ended(gpointer data) {
  auto *kiosk = static_cast<QuorvelKiosk *>(data);
  kiosk->ended_source = 0;
  tell_ends(kiosk);
  return G_SOURCE_REMOVE;
}

// Tells of a guest's end from the main loop, never from inside the call that
// ended it; every end is told, the last ones at the latest as the window's
// run returns.
void tell_guest_ended(QuorvelKiosk *kiosk, std::optional<std::string> result) {
  kiosk->ends.push_back(std::move(result));
  if (kiosk->ended_source == 0) kiosk->ended_source = g_idle_add(on_guest_ended, kiosk);
}

// The guest's viewer ended before the window was there to hold it: it lets
// go from the main loop (not from inside its own handler), and the end is
// told as any other.
gboolean on_unattached_guest_ended(gpointer data) {
  auto *kiosk = static_cast<QuorvelKiosk *>(data);
  kiosk->unattached_source = 0;
  if (kiosk->run == nullptr || kiosk->run->host != nullptr) return G_SOURCE_REMOVE;
  quorvel_viewer_let_go(std::exchange(kiosk->run, nullptr));
  Guest *ended = std::exchange(kiosk->guest, nullptr);
  ended->socket.reset();
  tell_guest_ended(kiosk, ended->outcome.error);
  return G_SOURCE_REMOVE;
}

void on_window_destroy(GtkWidget *, QuorvelKiosk *kiosk) {
  kiosk->window = nullptr;
  // The guest's run lets go of a window that is going (Released follows).
  if (kiosk->run != nullptr) quorvel_viewer_let_go(kiosk->run);
}

void on_try_again_clicked(GtkButton *, QuorvelKiosk *kiosk) {
  kiosk->callbacks->try_again(kiosk, kiosk->data);
}

void on_close_clicked(GtkButton *, QuorvelKiosk *kiosk) {
  kiosk->callbacks->close(kiosk, kiosk->data);
}

void on_kiosk_activate(GtkApplication *app, QuorvelKiosk *kiosk) {
  kiosk->app = app;
  GtkWidget *window = gtk_application_window_new(app);
  kiosk->window = window;
  gtk_window_set_default_size(GTK_WINDOW(window), kiosk->defaults.width, kiosk->defaults.height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  // The title bar must be in place before the window is realized: setting
  // one later makes GTK recreate the window. The guest's viewer adds its
  // controls to it.
  kiosk->header_bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(kiosk->header_bar), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), kiosk->header_bar);

  kiosk->stack = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(kiosk->stack), GTK_STACK_TRANSITION_TYPE_NONE);
  kiosk->page = quorvel_kiosk_page_new(kiosk->name.c_str());
  gtk_stack_add_named(GTK_STACK(kiosk->stack), kiosk->page->root, "page");
  kiosk->layout =
      std::make_unique<KioskLayout>(window, kiosk->stack, [kiosk] { on_layout_changed(kiosk); });
  apply_name(kiosk);

  g_signal_connect(kiosk->page->try_again, "clicked", G_CALLBACK(on_try_again_clicked), kiosk);
  g_signal_connect(kiosk->page->close, "clicked", G_CALLBACK(on_close_clicked), kiosk);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), kiosk);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_page_key_press), kiosk);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), kiosk);
  g_signal_connect(window, "size-allocate", G_CALLBACK(on_size_allocate), kiosk);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), kiosk);

  // Laid out for the monitor it will fill from its first frame on; the
  // page's own size follows as it is allocated.
  if (GdkMonitor *monitor = kiosk->layout->FirstMonitor()) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    quorvel_kiosk_page_fit(kiosk->page.get(), area.width, area.height);
  }

  // What the run told before the window was there; the page shows it from
  // its first frame on.
  kiosk->built = true;
  if (kiosk->failure) {
    quorvel_kiosk_page_show_failure(kiosk->page.get(), kiosk->failure->first.c_str(),
                                    kiosk->failure->second.c_str());
  } else if (kiosk->status) {
    quorvel_kiosk_page_show_status(kiosk->page.get(), kiosk->status->first.c_str(),
                                   kiosk->status->second);
  }
  kiosk->layout->Fullscreen();
  gtk_widget_show_all(window);
  // A guest whose session started before the window takes it now.
  if (kiosk->run != nullptr && !kiosk->run->ended) quorvel_viewer_attach(kiosk->run, kiosk);
}

}  // namespace

void QuorvelKiosk::PlaceContent(GtkWidget *content) {
  gtk_stack_add_named(GTK_STACK(stack), content, "guest");
}

// The page stays on screen until the guest's first frame replaces it, in one
// step.
void QuorvelKiosk::ShowContent(GtkWidget *content) {
  gtk_stack_set_visible_child(GTK_STACK(stack), content);
  gtk_widget_grab_focus(content);
}

void QuorvelKiosk::SetTitles(const char *title, const char *subtitle) {
  gtk_header_bar_set_title(GTK_HEADER_BAR(header_bar), title);
  gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header_bar), subtitle);
}

void QuorvelKiosk::AddTitleWidget(GtkWidget *widget, GtkPackType pack) {
  if (pack == GTK_PACK_START) {
    gtk_header_bar_pack_start(GTK_HEADER_BAR(header_bar), widget);
  } else {
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header_bar), widget);
  }
}

// The guest's run has let go of the window: the page is what it shows again.
void QuorvelKiosk::Released() {
  run = nullptr;
  Guest *ended = std::exchange(guest, nullptr);
  if (window != nullptr) {
    apply_name(this);
    gtk_stack_set_visible_child(GTK_STACK(stack), page->root);
    // The person may have left full screen in the guest (F11); the page is
    // the whole screen again.
    layout->Fullscreen();
  }
  ended->socket.reset();
  tell_guest_ended(this, ended->outcome.error);
}

extern "C" int quorvel_kiosk_run(const char *name, int32_t width, int32_t height, int32_t scale,
                                 int32_t resize_guest, const QuorvelKioskCallbacks *callbacks,
                                 void *data) {
  // Without a display the launcher goes on as it always has: GTK is not even
  // started when no display is named.
  if (!quorvel_display_named() || !gtk_init_check(nullptr, nullptr)) {
    return QUORVEL_KIOSK_NO_DISPLAY;
  }

  QuorvelKiosk kiosk;
  kiosk.callbacks = callbacks;
  kiosk.data = data;
  kiosk.name = name != nullptr ? name : "";
  kiosk.defaults.width = width >= 1 ? width : 1024;
  kiosk.defaults.height = height >= 1 ? height : 768;
  kiosk.defaults.scale = scale != 0;
  kiosk.defaults.resize_guest = resize_guest != 0;
  kiosk.defaults.kiosk = true;

  qd::GRef<GtkApplication> app =
      qd::AdoptGRef(gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE));
  kiosk.app = app.get();
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_kiosk_activate), &kiosk);
  // What the run has to show goes to the window from now on, the guest's
  // session before the window is built if it is known already.
  callbacks->begin(&kiosk, data);
  g_application_run(G_APPLICATION(app.get()), 0, nullptr);

  // A guest still in the window lets go of it as the window goes; one that
  // never had the window lets go without.
  if (kiosk.window != nullptr) gtk_widget_destroy(kiosk.window);
  g_clear_handle_id(&kiosk.unattached_source, g_source_remove);
  if (kiosk.run != nullptr) {
    quorvel_viewer_let_go(std::exchange(kiosk.run, nullptr));
    tell_guest_ended(&kiosk, std::exchange(kiosk.guest, nullptr)->outcome.error);
  }
  tell_ends(&kiosk);
  g_signal_handlers_disconnect_by_data(app.get(), &kiosk);
  app.reset();
  // Each guest's session finishes disconnecting, as after a plain run.
  for (const auto &guest : kiosk.guests) quorvel_finish_disconnect(&guest->outcome);
  return QUORVEL_KIOSK_ENDED;
}

// Once the window has gone (closed while the guest showed), there is nothing
// left to show anything in: a failure then ends the run.
extern "C" void quorvel_kiosk_set_name(QuorvelKiosk *kiosk, const char *name) {
  kiosk->name = name != nullptr ? name : "";
  if (kiosk->window != nullptr && kiosk->run == nullptr) apply_name(kiosk);
}

extern "C" void quorvel_kiosk_show_status(QuorvelKiosk *kiosk, const char *text, double fraction) {
  kiosk->status.emplace(text != nullptr ? text : "", fraction);
  kiosk->failure.reset();
  if (kiosk->window != nullptr) quorvel_kiosk_page_show_status(kiosk->page.get(), text, fraction);
}

extern "C" void quorvel_kiosk_show_failure(QuorvelKiosk *kiosk, const char *heading,
                                           const char *text) {
  if (kiosk->built && kiosk->window == nullptr) return quorvel_kiosk_end(kiosk);
  kiosk->failure.emplace(heading != nullptr ? heading : "", text != nullptr ? text : "");
  kiosk->status.reset();
  if (kiosk->window == nullptr) return;
  gtk_stack_set_visible_child(GTK_STACK(kiosk->stack), kiosk->page->root);
  quorvel_kiosk_page_show_failure(kiosk->page.get(), heading, text);
}

extern "C" void quorvel_kiosk_show_guest(QuorvelKiosk *kiosk, const char *uri, const char *title) {
  // A guest that cannot be shown ends at once, as one that failed to connect:
  // its text is what the page shows then.
  if (kiosk->built && kiosk->window == nullptr) {
    return tell_guest_ended(kiosk, "cannot show the machine: its window is closed");
  }
  if (kiosk->guest != nullptr) {
    return tell_guest_ended(kiosk, "cannot show the machine: a machine is shown already");
  }
  auto &guest = *kiosk->guests.emplace_back(std::make_unique<Guest>());
  guest.options = kiosk->defaults;
  guest.options.uri = uri;
  guest.options.title = title != nullptr ? title : "";
  // The SPICE library would cut a long socket path short; an unreachable one
  // ends the guest before it began, its error on the page.
  guest.socket = quorvel_reach_unix_socket(&guest.options, &guest.outcome);
  ViewerState *run = guest.outcome.error
                         ? nullptr
                         : quorvel_viewer_start(kiosk->app, &guest.options, &guest.outcome);
  if (run == nullptr) return tell_guest_ended(kiosk, guest.outcome.error);
  kiosk->guest = &guest;
  kiosk->run = run;
  // Its session connects at once; the window, when it is not built yet, takes
  // it once it is.
  run->ended_without_host = [kiosk] {
    if (kiosk->unattached_source == 0) {
      kiosk->unattached_source = g_idle_add(on_unattached_guest_ended, kiosk);
    }
  };
  if (kiosk->window != nullptr) quorvel_viewer_attach(run, kiosk);
}

extern "C" void quorvel_kiosk_end(QuorvelKiosk *kiosk) {
  if (kiosk->app != nullptr) g_application_quit(G_APPLICATION(kiosk->app));
}
