// The viewer's entry: one GTK application with one run, whose host is the
// viewer's own main window.
#include "cmd/quorvel-display/viewer/viewer.h"

#include "cmd/quorvel-display/viewer/run.h"
#include "cmd/quorvel-display/viewer/session.h"
#include "cmd/quorvel-display/viewer/unix_socket.h"

namespace {

constexpr char kApplicationId[] = "io.quorvel.display";

// The main window of plain mode: an application window with a header bar,
// which holds display 0 from the start and ends the application when the run
// lets go of it or it is closed.
class MainWindowHost : public ViewerHost {
 public:
  MainWindowHost(GtkApplication *app, const ViewerOptions &options, ViewerState *run)
      : app_(app), run_(run) {
    window_ = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    header_bar_ = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_bar_), TRUE);
    gtk_window_set_titlebar(GTK_WINDOW(window_), header_bar_);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    if (options.kiosk) g_signal_connect(window_, "map-event", G_CALLBACK(on_map_event), nullptr);
  }
  ~MainWindowHost() override {
    if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  }
  MainWindowHost(const MainWindowHost &) = delete;
  MainWindowHost &operator=(const MainWindowHost &) = delete;

  void Show() { gtk_widget_show_all(window_); }

  GtkWindow *Window() override { return GTK_WINDOW(window_); }
  void PlaceContent(GtkWidget *content) override {
    gtk_container_add(GTK_CONTAINER(window_), content);
    // Shown from the start; the keys go to the guest, not to the first of
    // the title bar's buttons.
    gtk_widget_grab_focus(content);
  }
  void ShowContent(GtkWidget *) override {}
  void SetTitles(const char *title, const char *subtitle) override {
    gtk_header_bar_set_title(GTK_HEADER_BAR(header_bar_), title);
    gtk_header_bar_set_subtitle(GTK_HEADER_BAR(header_bar_), subtitle);
  }
  void AddTitleWidget(GtkWidget *widget, GtkPackType pack) override {
    if (pack == GTK_PACK_START) {
      gtk_header_bar_pack_start(GTK_HEADER_BAR(header_bar_), widget);
    } else {
      gtk_header_bar_pack_end(GTK_HEADER_BAR(header_bar_), widget);
    }
  }
  // Every other display in a window of its own, like any other window; the
  // display widgets size the guest's displays.
  DisplayPlace PlaceDisplay(int) override { return {}; }
  void ShowDisplay(int, GtkWidget *) override {}
  void HideDisplay(GtkWidget *) override {}
  std::vector<GdkRectangle> GuestMonitors() override { return {}; }
  // The window goes with the run, and the application with the window.
  void Released() override {
    run_ = nullptr;
    if (window_ != nullptr) gtk_widget_destroy(window_);
    g_application_quit(G_APPLICATION(app_));
  }

 private:
  static void on_destroy(GtkWidget *, MainWindowHost *host) {
    host->window_ = nullptr;
    if (host->run_ != nullptr) quorvel_viewer_let_go(host->run_);
  }
  // A kiosk compositor such as cage 0.1.4 ignores a full-screen request made
  // before the window's first commit, which is when GTK makes it; asked again
  // once the window is mapped, it holds.
  static gboolean on_map_event(GtkWidget *window, GdkEvent *, gpointer) {
    gtk_window_fullscreen(GTK_WINDOW(window));
    return FALSE;
  }

  GtkApplication *app_;
  // The run that holds the window, until it lets go.
  ViewerState *run_;
  // Ours, until destroyed.
  GtkWidget *window_;
  GtkWidget *header_bar_;
};

// One call of the entry.
struct Entry {
  ViewerOptions options;
  ViewerOutcome outcome;
  // The run until it holds the host's window; then the host follows it.
  ViewerState *run = nullptr;
  std::unique_ptr<MainWindowHost> host;
};

// Initialises GTK on its display; false, with the failure recorded, when
// there is none.
bool open_display(ViewerOutcome *outcome) {
  if (gtk_init_check(nullptr, nullptr)) return true;
  const char *name = gdk_get_display_arg_name();
  if (name == nullptr) name = g_getenv("DISPLAY");
  g_autofree char *text = g_strdup_printf("cannot open display: %s", name != nullptr ? name : "");
  quorvel_record_error(outcome, text);
  return false;
}

void on_activate(GtkApplication *app, Entry *entry) {
  // The run may have ended already, its connection refused while GTK started.
  if (entry->run->ended) {
    g_application_quit(G_APPLICATION(app));
    return;
  }
  ViewerState *run = std::exchange(entry->run, nullptr);
  entry->host = std::make_unique<MainWindowHost>(app, entry->options, run);
  quorvel_viewer_attach(run, entry->host.get());
  entry->host->Show();
}

// Destroys the application's windows that are left: the application quit
// while the run still held its window (someone else quit it), or a window of
// the tools outlived it. The run lets go as its window goes.
void close_windows(GtkApplication *app) {
  GList *windows = g_list_copy_deep(
      gtk_application_get_windows(app),
      [](gconstpointer window, gpointer) { return g_object_ref(const_cast<gpointer>(window)); },
      nullptr);
  for (GList *l = windows; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free_full(windows, g_object_unref);
}

}  // namespace

extern "C" char *quorvel_spice_run(const char *uri, const char *title, int32_t width,
                                   int32_t height, int32_t scale, int32_t resize_guest,
                                   int32_t kiosk) {
  Entry entry;
  entry.options.uri = uri;
  entry.options.title = title != nullptr ? title : "";
  entry.options.width = width >= 1 ? width : 1024;
  entry.options.height = height >= 1 ? height : 768;
  entry.options.scale = scale != 0;
  entry.options.resize_guest = resize_guest != 0;
  entry.options.kiosk = kiosk != 0;

  // Without a display GTK would end the process as the application starts,
  // with a library warning where the run's result belongs. The URI may name
  // its socket through a descriptor, held for the whole run. The first
  // failure recorded is the one the caller reads.
  std::unique_ptr<qd::SocketPath> socket;
  if (open_display(&entry.outcome)) {
    socket = quorvel_reach_unix_socket(&entry.options, &entry.outcome);
  }
  if (!entry.outcome.error) {
    qd::GRef<GtkApplication> app =
        qd::AdoptGRef(gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE));
    if (!app) quorvel_record_error(&entry.outcome, "failed to create GtkApplication");
    if (app) entry.run = quorvel_viewer_start(app.get(), &entry.options, &entry.outcome);
    if (entry.run != nullptr) {
      entry.run->ended_without_host = [app = app.get()] { g_application_quit(G_APPLICATION(app)); };
      quorvel_viewer_await_display(entry.run);
      // A connection refused right away ends the run before GTK starts.
      if (!entry.run->ended) {
        g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &entry);
        g_application_run(G_APPLICATION(app.get()), 0, nullptr);
        g_signal_handlers_disconnect_by_data(app.get(), &entry);
      }
    }
    if (app) close_windows(app.get());
    entry.host.reset();
    // A run that ended before it had a window.
    if (entry.run != nullptr) quorvel_viewer_let_go(std::exchange(entry.run, nullptr));
  }
  quorvel_finish_disconnect(&entry.outcome);
  return entry.outcome.error ? g_strdup(entry.outcome.error->c_str()) : nullptr;
}
