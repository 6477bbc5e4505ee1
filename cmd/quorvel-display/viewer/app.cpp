// The viewer's entry, the start of a run (its session, then its main
// window) and its one teardown.
//
// A run's session starts connecting before GTK does: the SPICE server takes
// its turns in the link, the main channel's first messages and the display
// channel's first screen while GTK initialises and builds the main window,
// instead of after. The pieces stay apart so that a caller that has a main
// window already can hand it over (quorvel_viewer_start_in, for the kiosk
// session window).
#include "cmd/quorvel-display/viewer/viewer.h"
#include "cmd/quorvel-display/viewer/viewer_internal.h"

namespace {

constexpr char kApplicationId[] = "io.quorvel.display";

// How long GTK's start waits at most for the session's display channel.
constexpr gint64 kDisplayWait = 200 * G_TIME_SPAN_MILLISECOND;

// Initialises GTK on its display; false, with the run's error recorded, when
// there is none.
bool quorvel_open_display(ViewerOptions *options) {
  if (gtk_init_check(nullptr, nullptr)) return true;
  const char *name = gdk_get_display_arg_name();
  if (name == nullptr) name = g_getenv("DISPLAY");
  g_autofree char *text = g_strdup_printf("cannot open display: %s", name != nullptr ? name : "");
  quorvel_record_error(options, text);
  return false;
}

GtkWidget *main_window_new(GtkApplication *app, const ViewerOptions *options) {
  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), options->width, options->height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (options->title != nullptr && options->title[0] != '\0') {
    gtk_window_set_title(GTK_WINDOW(window), options->title);
  }
  return window;
}

// Turns the main loop until display channel 0 and the other channels that
// the viewer connected so far have linked, the run has ended or kDisplayWait
// has passed. The SPICE library links the session's channels from the main
// loop, in a few exchanges with the server; run before GTK starts, they leave
// the server composing the guest's first frame while GTK initialises and
// builds the main window, instead of after. No GTK object exists yet for
// anything dispatched here to reach.
void await_display(ViewerState *state) {
  const gint64 deadline = g_get_monotonic_time() + kDisplayWait;
  // A ticking source bounds each blocking iteration.
  const guint tick = g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (!(state->display_open && g_hash_table_size(state->linking) == 0) && !state->ended &&
         g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
}

// The one teardown, whether or not the run got as far as a main window, and
// for a host's window handed back. `quit` ends the application as well.
void viewer_free(ViewerState *state, bool quit) {
  const ViewerHost *host = state->host;
  ViewerOptions *options = state->options;
  // No handler of ours may run with this state or its options once the state
  // is gone, nor during the session's disconnect below.
  quorvel_forget_channels(state);
  if (state->main_window != nullptr) {
    g_signal_handlers_disconnect_by_data(state->main_window, state);
  }
  if (state->main_display != nullptr) {
    g_signal_handlers_disconnect_by_data(state->main_display, state);
  }

  g_clear_handle_id(&state->close_source, g_source_remove);
  g_clear_handle_id(&state->deferred_source, g_source_remove);
  g_clear_object(&state->inputs);
  state->usb_manager = nullptr;
  quorvel_release_session(state);
  // A host's window that is handed back stays; the guest's display leaves it.
  if (!quit && host != nullptr && state->main_display != nullptr) {
    gtk_widget_destroy(state->main_display);
  }
  state->main_window = nullptr;
  state->main_display = nullptr;
  if (quit && state->app != nullptr) g_application_quit(G_APPLICATION(state->app));

  quorvel_close_display_windows(state);
  g_clear_pointer(&state->channels, g_hash_table_destroy);
  g_clear_pointer(&state->linking, g_hash_table_destroy);
  if (options != nullptr) options->state = nullptr;
  g_free(state);
  if (host != nullptr) host->released(options, host->data);
}

void on_main_window_destroy(GtkWidget *, ViewerState *state) {
  viewer_free(state, true);
}

void on_activate(GtkApplication *app, ViewerOptions *options) {
  ViewerState *state = options->state;
  // The run may have ended already, its connection refused while GTK started.
  if (state == nullptr || state->ended) {
    g_application_quit(G_APPLICATION(app));
    return;
  }
  quorvel_viewer_attach_window(state, main_window_new(app, options));
}

// The main window is closed from the main loop, after the handler that asked
// for it has returned (it may belong to a widget inside that window). This is
// what gtk_window_close does, except in two ways that matter here: GTK drops
// the close while a modal dialog holds the grab, so a server that goes away
// under an open About dialog would leave the viewer running; and GTK queues one
// close per request yet cancels only the last when the window goes, so the
// main channel and display 0 ending together would reach a freed window.
gboolean on_close_idle(gpointer data) {
  auto *state = static_cast<ViewerState *>(data);
  state->close_source = 0;
  if (state->host != nullptr) {
    viewer_free(state, false);
  } else if (state->main_window != nullptr) {
    gtk_widget_destroy(state->main_window);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" char *quorvel_spice_run(const char *uri, const char *title, int32_t width,
                                   int32_t height, int32_t scale, int32_t resize_guest,
                                   int32_t kiosk) {
  ViewerOptions options = {};
  options.uri = g_strdup(uri);
  options.title = g_strdup(title);
  options.width = width >= 1 ? width : 1024;
  options.height = height >= 1 ? height : 768;
  options.scale = scale;
  options.resize_guest = resize_guest;
  options.kiosk = kiosk;

  // Without a display GTK would end the process as the application starts,
  // with a library warning where the run's result belongs. The URI may name
  // its socket through a descriptor, held for the whole run. The first error
  // recorded is the one the caller reads.
  std::unique_ptr<qd::SocketPath> socket;
  if (quorvel_open_display(&options)) socket = quorvel_reach_unix_socket(&options);
  GtkApplication *app = options.result == nullptr
                            ? gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE)
                            : nullptr;
  if (app == nullptr) {
    quorvel_record_error(&options, "failed to create GtkApplication");
  } else {
    ViewerState *state = quorvel_viewer_start(app, &options);
    if (state != nullptr) await_display(state);
    // A connection refused right away ends the run before GTK starts.
    if (options.state != nullptr && !options.state->ended) {
      g_signal_connect(app, "activate", G_CALLBACK(on_activate), &options);
      g_application_run(G_APPLICATION(app), 0, nullptr);
    }
    // The handlers of a run carry the options, which die with this frame; a
    // window still open here (the application quit without the main window's
    // teardown) would keep them reachable, so its teardown runs now.
    GList *windows = g_list_copy_deep(
        gtk_application_get_windows(app),
        [](gconstpointer window, gpointer) { return g_object_ref(const_cast<gpointer>(window)); },
        nullptr);
    for (GList *l = windows; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free_full(windows, g_object_unref);
    // A run that ended before it had a main window.
    if (options.state != nullptr) viewer_free(options.state, true);
    g_signal_handlers_disconnect_by_data(app, &options);
    g_object_unref(app);
    quorvel_finish_disconnect(&options);
  }

  g_free(options.uri);
  g_free(options.title);
  return options.result;
}

ViewerState *quorvel_viewer_start(GtkApplication *app, ViewerOptions *options) {
  SpiceSession *session = spice_session_new();
  if (session == nullptr) {
    quorvel_record_error(options, "failed to create SpiceSession");
    return nullptr;
  }

  auto *state = g_new0(ViewerState, 1);
  state->app = app;
  state->options = options;
  state->session = session;
  state->windows = g_hash_table_new(g_direct_hash, g_direct_equal);
  state->channels = g_hash_table_new(g_direct_hash, g_direct_equal);
  state->linking = g_hash_table_new(g_direct_hash, g_direct_equal);
  options->state = state;

  g_signal_connect(session, "channel-new", G_CALLBACK(on_channel_new), state);
  // SpiceInputsChannel has no "destroy" signal of its own; the session says
  // when any of its channels goes.
  g_signal_connect(session, "channel-destroy", G_CALLBACK(on_channel_destroy), state);
  // "name" is read-only in the SPICE library (the server supplies it), and a
  // g_object_set that names it stops at it, so only the writable ones are set.
  // A URI that names no port is not handed over: the library would only warn
  // and connect nowhere.
  g_autofree char *uri_problem = quorvel_uri_problem(options->uri);
  g_object_set(session, "uri", uri_problem == nullptr ? options->uri : nullptr, "color-depth", 32,
               "disable-effects", nullptr, nullptr);
  if (uri_problem == nullptr && spice_session_connect(session)) return state;

  quorvel_record_error(options,
                       uri_problem != nullptr ? uri_problem : "failed to initiate SPICE session");
  viewer_free(state, false);
  return nullptr;
}

void quorvel_viewer_attach_window(ViewerState *state, GtkWidget *window) {
  state->main_window = window;
  quorvel_add_main_window_chrome(state);
  g_signal_connect(window, "destroy", G_CALLBACK(on_main_window_destroy), state);
  gtk_widget_show_all(window);
  // The display widgets and windows of the channels that the session
  // announced while there was no main window; the main window comes first, as
  // when they are announced later.
  quorvel_attach_channels(state);
}

void quorvel_viewer_start_in(GtkApplication *app, ViewerOptions *options, const ViewerHost *host) {
  ViewerState *state = quorvel_viewer_start(app, options);
  if (state == nullptr) {
    host->released(options, host->data);
    return;
  }
  state->host = host;
  quorvel_viewer_attach_window(state, host->window);
}

void quorvel_viewer_close(ViewerState *state) {
  if (state == nullptr) return;
  if (state->main_window != nullptr) {
    if (state->close_source == 0) {
      state->close_source = g_idle_add_full(G_PRIORITY_DEFAULT, on_close_idle, state, nullptr);
    }
    return;
  }
  state->ended = TRUE;
  if (state->app != nullptr) g_application_quit(G_APPLICATION(state->app));
}
