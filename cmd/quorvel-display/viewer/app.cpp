// The viewer's entry, its activation and its one teardown.
#include "cmd/quorvel-display/viewer/viewer.h"
#include "cmd/quorvel-display/viewer/viewer_internal.h"

namespace {

constexpr char kApplicationId[] = "io.quorvel.display";

void set_result(ViewerOptions *options, const char *text) {
  if (options->result == nullptr) options->result = g_strdup(text);
}

// How long the entry lets the SPICE library finish a disconnect at most.
constexpr gint64 kDisconnectWait = G_USEC_PER_SEC;

void forget_closing_session(ViewerOptions *options) {
  SpiceSession *session = options->closing_session;
  if (session == nullptr) return;
  g_signal_handlers_disconnect_by_data(session, options);
  g_object_remove_weak_pointer(G_OBJECT(session),
                               reinterpret_cast<gpointer *>(&options->closing_session));
  options->closing_session = nullptr;
}

void on_session_disconnected(SpiceSession *, ViewerOptions *options) {
  forget_closing_session(options);
}

// Disconnects the session and drops the state's reference. The pointer is
// cleared before the library is called, so that anything the disconnect sets
// off finds no session to disconnect a second time. The library disconnects
// from the main loop later on; the run's options follow the session until it
// reports that it is done, or goes.
void release_session(ViewerState *state) {
  SpiceSession *session = g_steal_pointer(&state->session);
  if (session == nullptr) return;
  spice_session_disconnect(session);
  ViewerOptions *options = state->options;
  if (options != nullptr && options->closing_session == nullptr) {
    options->closing_session = session;
    g_object_add_weak_pointer(G_OBJECT(session),
                              reinterpret_cast<gpointer *>(&options->closing_session));
    g_signal_connect(session, "disconnected", G_CALLBACK(on_session_disconnected), options);
  }
  g_object_unref(session);
}

// spice_session_disconnect only schedules the disconnect, and the channels
// close from their coroutines in the main loop. A run that returned at once
// would leave all of it undone: the channels cut off, some in the middle of a
// message. The main loop runs on until the session is disconnected, for a
// bounded time.
void finish_disconnect(ViewerOptions *options) {
  if (options->closing_session == nullptr) return;
  const gint64 deadline = g_get_monotonic_time() + kDisconnectWait;
  // A ticking source bounds each blocking iteration.
  const guint tick = g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  while (options->closing_session != nullptr && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  forget_closing_session(options);
}

// A spice:// or spice+tls:// URI must name a port, in its authority or, for
// spice://, as a "port" or "tls-port" parameter. Returns the error text for a
// URI that names none, else NULL. URIs that GLib cannot read are left to the
// SPICE library's own judgement.
char *missing_port(const char *uri) {
  const bool tls = g_str_has_prefix(uri, "spice+tls://");
  if (!tls && !g_str_has_prefix(uri, "spice://")) return nullptr;
  gint port = -1;
  g_autofree char *query = nullptr;
  if (!g_uri_split(uri, GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr, nullptr,
                   nullptr, &port, nullptr, &query, nullptr, nullptr)) {
    return nullptr;
  }
  if (port != -1) return nullptr;
  if (!tls && query != nullptr) {
    GHashTable *params = g_uri_parse_params(query, -1, "&;", G_URI_PARAMS_NONE, nullptr);
    if (params == nullptr) return nullptr;
    // The library counts a parameter without a value as absent.
    const bool has_port =
        g_strcmp0(static_cast<const char *>(g_hash_table_lookup(params, "port")), "") > 0 ||
        g_strcmp0(static_cast<const char *>(g_hash_table_lookup(params, "tls-port")), "") > 0;
    g_hash_table_unref(params);
    if (has_port) return nullptr;
  }
  g_autofree char *quoted = g_strescape(uri, nullptr);
  return g_strdup_printf("missing port in SPICE URI \"%s\"", quoted);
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

  GtkApplication *app = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  if (app == nullptr) {
    set_result(&options, "failed to create GtkApplication");
  } else {
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &options);
    g_application_run(G_APPLICATION(app), 0, nullptr);
    // The handlers of a run carry the options, which die with this frame; a
    // window still open here (the application quit without the main window's
    // teardown) would keep them reachable, so its teardown runs now.
    GList *windows = g_list_copy_deep(
        gtk_application_get_windows(app),
        [](gconstpointer window, gpointer) { return g_object_ref(const_cast<gpointer>(window)); },
        nullptr);
    for (GList *l = windows; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    g_list_free_full(windows, g_object_unref);
    g_signal_handlers_disconnect_by_data(app, &options);
    g_object_unref(app);
    finish_disconnect(&options);
  }

  g_free(options.uri);
  g_free(options.title);
  return options.result;
}

void on_activate(GtkApplication *app, ViewerOptions *options) {
  SpiceSession *session = spice_session_new();
  if (session == nullptr) {
    set_result(options, "failed to create SpiceSession");
    g_application_quit(G_APPLICATION(app));
    return;
  }

  auto *state = g_new0(ViewerState, 1);
  state->app = app;
  state->options = options;
  state->session = session;
  state->windows = g_hash_table_new(g_direct_hash, g_direct_equal);
  state->channels = g_hash_table_new(g_direct_hash, g_direct_equal);

  g_signal_connect(session, "channel-new", G_CALLBACK(on_channel_new), state);
  // SpiceInputsChannel has no "destroy" signal of its own; the session says
  // when any of its channels goes.
  g_signal_connect(session, "channel-destroy", G_CALLBACK(on_channel_destroy), state);
  // "name" is read-only in the SPICE library (the server supplies it), and a
  // g_object_set that names it stops at it, so only the writable ones are set.
  // A URI that names no port is not handed over: the library would only warn
  // and connect nowhere.
  g_autofree char *uri_problem = missing_port(options->uri);
  g_object_set(session, "uri", uri_problem == nullptr ? options->uri : nullptr, "color-depth", 32,
               "disable-effects", nullptr, nullptr);

  GtkWidget *window = gtk_application_window_new(app);
  gtk_window_set_default_size(GTK_WINDOW(window), options->width, options->height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  if (options->title != nullptr && options->title[0] != '\0') {
    gtk_window_set_title(GTK_WINDOW(window), options->title);
  }

  // Display channel 0's widget joins the window when the session announces
  // the channel (quorvel_attach_main_display).
  state->main_window = window;

  GtkWidget *header_bar = quorvel_build_header_bar(state);

  state->fullscreen = 0;
  if (options->kiosk != 0) {
    gtk_window_fullscreen(GTK_WINDOW(window));
    state->fullscreen = 1;
  }

  gtk_window_set_titlebar(GTK_WINDOW(window), header_bar);

  quorvel_set_hotkeys_sensitive(state, FALSE);
  quorvel_ensure_usb_manager(state);

  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), state);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state_event), state);
  g_signal_connect(window, "destroy", G_CALLBACK(on_main_window_destroy), state);

  if (uri_problem == nullptr && spice_session_connect(session)) {
    gtk_widget_show_all(window);
    return;
  }

  set_result(options, uri_problem != nullptr ? uri_problem : "failed to initiate SPICE session");
  quorvel_forget_channels(state);
  release_session(state);
  g_application_quit(G_APPLICATION(app));
  // The window was never shown; destroying it runs the teardown, which frees
  // the state, instead of leaving both behind for the rest of the process.
  gtk_widget_destroy(window);
}

void quorvel_attach_main_display(ViewerState *state) {
  if (state == nullptr || state->main_window == nullptr || state->main_display != nullptr ||
      state->session == nullptr) {
    return;
  }
  GtkWidget *display = quorvel_display_new(state, 0);
  gtk_container_add(GTK_CONTAINER(state->main_window), display);
  state->main_display = display;
  gtk_widget_set_has_tooltip(display, FALSE);
  gtk_widget_show(display);
  gtk_widget_grab_focus(display);
  quorvel_setup_grab_keys(state, display);
}

void on_main_window_destroy(GtkWidget *window, ViewerState *state) {
  // No handler of ours may run with this state or its options once the state
  // is gone, nor during the session's disconnect below.
  quorvel_forget_channels(state);
  g_signal_handlers_disconnect_by_data(window, state);
  if (state->main_display != nullptr) {
    g_signal_handlers_disconnect_by_data(state->main_display, state);
  }

  g_clear_handle_id(&state->close_source, g_source_remove);
  g_clear_object(&state->inputs);
  state->usb_manager = nullptr;
  release_session(state);
  state->main_window = nullptr;
  state->main_display = nullptr;
  if (state->app != nullptr) g_application_quit(G_APPLICATION(state->app));

  if (state->windows != nullptr) {
    // Each display window's "destroy" handler removes its own entry, so the
    // walk goes over a copy of the values, not the table.
    GList *windows = g_hash_table_get_values(state->windows);
    for (GList *l = windows; l != nullptr; l = l->next) {
      if (!GTK_IS_WIDGET(l->data)) continue;
      if (GtkWidget *display = gtk_bin_get_child(GTK_BIN(l->data))) {
        g_signal_handlers_disconnect_by_data(display, state);
      }
      gtk_widget_destroy(GTK_WIDGET(l->data));
    }
    g_list_free(windows);
    g_clear_pointer(&state->windows, g_hash_table_destroy);
  }
  g_clear_pointer(&state->channels, g_hash_table_destroy);
  g_free(state);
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
  if (state->main_window != nullptr) gtk_widget_destroy(state->main_window);
  return G_SOURCE_REMOVE;
}

void quorvel_viewer_close(ViewerState *state) {
  if (state == nullptr) return;
  if (state->main_window != nullptr && GTK_IS_WINDOW(state->main_window)) {
    if (state->close_source == 0) {
      state->close_source = g_idle_add_full(G_PRIORITY_DEFAULT, on_close_idle, state, nullptr);
    }
  } else if (state->app != nullptr) {
    g_application_quit(G_APPLICATION(state->app));
  }
}
