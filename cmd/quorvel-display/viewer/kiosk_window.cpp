// The kiosk session window: the page, its keys and full screen, and the hand
// over to the guest's viewer in the same window.
#include "cmd/quorvel-display/viewer/kiosk_window.h"

#include <memory>
#include <utility>
#include <vector>

#include "cmd/quorvel-display/viewer/kiosk_page.h"
#include "cmd/quorvel-display/viewer/viewer_internal.h"

namespace {

constexpr char kApplicationId[] = "io.quorvel.display";
// How long the flow waits at most for the window to be mapped before it
// begins anyway.
constexpr guint kMapWait = 1000;

}  // namespace

struct QuorvelKiosk {
  // Borrowed references.
  const QuorvelKioskCallbacks *callbacks;
  void *data;
  GtkApplication *app;
  // Widgets belong to the window, the window to the application; NULL once
  // the window is destroyed.
  GtkWidget *window;
  GtkWidget *header_bar;
  GtkWidget *stack;
  GtkWidget *page;
  // What the window lends the guest's viewer.
  ViewerHost host;
  // Owned.
  char *name;
  // The guest viewer's size and flags, as quorvel_kiosk_run got them.
  ViewerOptions defaults;
  // The running guest viewer's options, from quorvel_kiosk_show_guest until
  // the viewer lets go of the window.
  ViewerOptions *guest;
  // What keeps the guest's URI good while its session connects, for a socket
  // path longer than a socket address; NULL for any other.
  std::unique_ptr<qd::SocketPath> guest_socket;
  // A guest that has ended, until guest_ended has told of it.
  ViewerOptions *ended;
  // Ended guests whose sessions may still be disconnecting; their options
  // live until the run's end.
  std::vector<ViewerOptions *> retired;
  // Main-loop sources of ours, or 0.
  guint begin_source;
  guint ended_source;
  // Whether the flow has been asked to begin; it begins once.
  bool begun;
};

namespace {

void apply_name(QuorvelKiosk *kiosk) {
  const char *name = kiosk->name;
  const bool named = name != nullptr && name[0] != '\0';
  // The viewer's kiosk window has the machine's name as its title, or none
  // of ours; GDK then titles it as it titles any untitled window.
  const char *fallback = g_get_application_name();
  gtk_window_set_title(GTK_WINDOW(kiosk->window), named                 ? name
                                                  : fallback != nullptr ? fallback
                                                                        : "");
  gtk_header_bar_set_title(GTK_HEADER_BAR(kiosk->header_bar), named ? name : "Display");
  quorvel_kiosk_page_set_name(kiosk->page, named ? name : "");
}

void begin(QuorvelKiosk *kiosk) {
  g_clear_handle_id(&kiosk->begin_source, g_source_remove);
  if (kiosk->begun) return;
  kiosk->begun = true;
  kiosk->callbacks->begin(kiosk, kiosk->data);
}

gboolean on_begin_timeout(gpointer data) {
  auto *kiosk = static_cast<QuorvelKiosk *>(data);
  kiosk->begin_source = 0;
  begin(kiosk);
  return G_SOURCE_REMOVE;
}

gboolean on_map_event(GtkWidget *window, GdkEvent *, QuorvelKiosk *kiosk) {
  // A kiosk compositor such as cage 0.1.4 ignores a full-screen request made
  // before the window's first commit, which is when GTK makes it; asked again
  // once the window is mapped, it holds.
  gtk_window_fullscreen(GTK_WINDOW(window));
  // The flow begins once the window is on the screen, so that the person sees
  // the page before the daemon is asked anything. Its first calls then go out
  // while the page's first frame is drawn, not after it.
  begin(kiosk);
  return FALSE;
}

void on_size_allocate(GtkWidget *, GdkRectangle *allocation, QuorvelKiosk *kiosk) {
  quorvel_kiosk_page_fit(kiosk->page, allocation->width, allocation->height);
}

gboolean on_page_key_press(GtkWidget *, GdkEventKey *event, QuorvelKiosk *kiosk) {
  // Once the guest's viewer is in the window, its keys are the viewer's.
  if (kiosk->guest != nullptr) return FALSE;
  const guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  if (gdk_keyval_to_upper(event->keyval) == GDK_KEY_Q &&
      (modifiers & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) == (GDK_CONTROL_MASK | GDK_MOD1_MASK)) {
    kiosk->callbacks->quit(kiosk, kiosk->data);
    return TRUE;
  }
  if (event->keyval == GDK_KEY_Escape && modifiers == 0 &&
      quorvel_kiosk_page_failure_shown(kiosk->page)) {
    kiosk->callbacks->close(kiosk, kiosk->data);
    return TRUE;
  }
  return FALSE;
}

// The close button of the header bar, which shows when the window is not full
// screen: the session decides what closing means.
gboolean on_delete_event(GtkWidget *, GdkEvent *, QuorvelKiosk *kiosk) {
  if (kiosk->guest != nullptr) return FALSE;
  kiosk->callbacks->quit(kiosk, kiosk->data);
  return TRUE;
}

void free_options(ViewerOptions *options) {
  g_free(options->uri);
  g_free(options->title);
  g_free(options->result);
  g_free(options);
}

gboolean on_guest_ended(gpointer data) {
  auto *kiosk = static_cast<QuorvelKiosk *>(data);
  kiosk->ended_source = 0;
  ViewerOptions *options = std::exchange(kiosk->ended, nullptr);
  kiosk->retired.push_back(options);
  kiosk->callbacks->guest_ended(kiosk, options->result, kiosk->data);
  return G_SOURCE_REMOVE;
}

// The viewer has handed the window back, or the window went: the title bar
// loses the viewer's controls and the page is what the window shows.
void on_guest_released(ViewerOptions *options, void *data) {
  auto *kiosk = static_cast<QuorvelKiosk *>(data);
  kiosk->guest = nullptr;
  kiosk->guest_socket.reset();
  kiosk->ended = options;
  if (kiosk->window != nullptr) {
    gtk_container_foreach(
        GTK_CONTAINER(kiosk->header_bar),
        [](GtkWidget *child, gpointer) { gtk_widget_destroy(child); }, nullptr);
    gtk_header_bar_set_subtitle(GTK_HEADER_BAR(kiosk->header_bar), nullptr);
    apply_name(kiosk);
    gtk_stack_set_visible_child(GTK_STACK(kiosk->stack), kiosk->page);
    // The person may have left full screen in the guest (F11); the page is
    // the whole screen again.
    gtk_window_fullscreen(GTK_WINDOW(kiosk->window));
  }
  // Told from the main loop, not from inside the viewer's teardown.
  kiosk->ended_source = g_idle_add(on_guest_ended, kiosk);
}

void on_window_destroy(GtkWidget *, QuorvelKiosk *kiosk) {
  kiosk->window = nullptr;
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
  // one later makes GTK recreate the window. The guest's viewer fills it.
  kiosk->header_bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(kiosk->header_bar), TRUE);
  gtk_window_set_titlebar(GTK_WINDOW(window), kiosk->header_bar);

  kiosk->stack = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(kiosk->stack), GTK_STACK_TRANSITION_TYPE_NONE);
  kiosk->page = quorvel_kiosk_page_new(kiosk->name);
  gtk_stack_add_named(GTK_STACK(kiosk->stack), kiosk->page, "page");
  gtk_container_add(GTK_CONTAINER(window), kiosk->stack);
  apply_name(kiosk);

  g_signal_connect(g_object_get_data(G_OBJECT(kiosk->page), kKioskTryAgainKey), "clicked",
                   G_CALLBACK(on_try_again_clicked), kiosk);
  g_signal_connect(g_object_get_data(G_OBJECT(kiosk->page), kKioskCloseKey), "clicked",
                   G_CALLBACK(on_close_clicked), kiosk);
  kiosk->host = {window, kiosk->header_bar, GTK_STACK(kiosk->stack), on_guest_released, kiosk};

  // Before the guest viewer's own "destroy" handler, which tells of the end.
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), kiosk);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_page_key_press), kiosk);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), kiosk);
  g_signal_connect(window, "size-allocate", G_CALLBACK(on_size_allocate), kiosk);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map_event), kiosk);
  kiosk->begin_source = g_timeout_add(kMapWait, on_begin_timeout, kiosk);

  // Laid out for the monitor it will fill from its first frame on; the
  // window's own size follows as it is allocated.
  GdkDisplay *display = gtk_widget_get_display(window);
  GdkMonitor *monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    quorvel_kiosk_page_fit(kiosk->page, area.width, area.height);
  }

  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
}

}  // namespace

extern "C" int quorvel_kiosk_run(const char *name, int32_t width, int32_t height, int32_t scale,
                                 int32_t resize_guest, const QuorvelKioskCallbacks *callbacks,
                                 void *data) {
  // Without a display the launcher goes on as it always has: GTK is not even
  // started when no display is named.
  if (!quorvel_display_named() || !gtk_init_check(nullptr, nullptr))
    return QUORVEL_KIOSK_NO_DISPLAY;

  QuorvelKiosk kiosk = {};
  kiosk.callbacks = callbacks;
  kiosk.data = data;
  kiosk.name = g_strdup(name);
  kiosk.defaults.width = width >= 1 ? width : 1024;
  kiosk.defaults.height = height >= 1 ? height : 768;
  kiosk.defaults.scale = scale;
  kiosk.defaults.resize_guest = resize_guest;
  kiosk.defaults.kiosk = 1;

  GtkApplication *app = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_kiosk_activate), &kiosk);
  g_application_run(G_APPLICATION(app), 0, nullptr);

  g_clear_handle_id(&kiosk.begin_source, g_source_remove);
  // A guest still in the window lets go of it as the window goes.
  if (kiosk.window != nullptr) gtk_widget_destroy(kiosk.window);
  g_clear_handle_id(&kiosk.ended_source, g_source_remove);
  if (kiosk.ended != nullptr) kiosk.retired.push_back(std::exchange(kiosk.ended, nullptr));
  g_signal_handlers_disconnect_by_data(app, &kiosk);
  g_object_unref(app);
  // Each ended guest's session finishes disconnecting, as after a plain run.
  for (ViewerOptions *options : kiosk.retired) {
    quorvel_finish_disconnect(options);
    free_options(options);
  }
  g_free(kiosk.name);
  return QUORVEL_KIOSK_ENDED;
}

// Once the window has gone (closed while the guest showed), there is nothing
// left to show anything in: a failure then ends the run.
extern "C" void quorvel_kiosk_set_name(QuorvelKiosk *kiosk, const char *name) {
  g_free(kiosk->name);
  kiosk->name = g_strdup(name);
  if (kiosk->window != nullptr) apply_name(kiosk);
}

extern "C" void quorvel_kiosk_show_status(QuorvelKiosk *kiosk, const char *text, double fraction) {
  if (kiosk->window != nullptr) quorvel_kiosk_page_show_status(kiosk->page, text, fraction);
}

extern "C" void quorvel_kiosk_show_failure(QuorvelKiosk *kiosk, const char *heading,
                                           const char *text) {
  if (kiosk->window == nullptr) return quorvel_kiosk_end(kiosk);
  gtk_stack_set_visible_child(GTK_STACK(kiosk->stack), kiosk->page);
  quorvel_kiosk_page_show_failure(kiosk->page, heading, text);
}

extern "C" void quorvel_kiosk_show_guest(QuorvelKiosk *kiosk, const char *uri, const char *title) {
  if (kiosk->window == nullptr || kiosk->guest != nullptr) return;
  auto *options = g_new0(ViewerOptions, 1);
  *options = kiosk->defaults;
  options->uri = g_strdup(uri);
  options->title = g_strdup(title);
  kiosk->guest = options;
  // The SPICE library would cut a long socket path short; an unreachable one
  // ends the guest before it began, its error on the page.
  kiosk->guest_socket = quorvel_reach_unix_socket(options);
  if (options->result != nullptr) return on_guest_released(options, kiosk);
  quorvel_viewer_start_in(kiosk->app, options, &kiosk->host);
}

extern "C" void quorvel_kiosk_end(QuorvelKiosk *kiosk) {
  if (kiosk->app != nullptr) g_application_quit(G_APPLICATION(kiosk->app));
}
