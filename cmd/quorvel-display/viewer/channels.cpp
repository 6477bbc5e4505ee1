// The session's channels: closure and errors, the inputs channel, display
// channel 0's widget in the main window, and one display window per display
// channel above 0.
#include "cmd/quorvel-display/viewer/viewer_internal.h"

namespace {

int channel_id(SpiceChannel *channel) {
  int id = -1;
  g_object_get(channel, "channel-id", &id, nullptr);
  return id;
}

bool ends_channel(SpiceChannelEvent event) {
  switch (event) {
    case SPICE_CHANNEL_CLOSED:
    case SPICE_CHANNEL_ERROR_CONNECT:
    case SPICE_CHANNEL_ERROR_TLS:
    case SPICE_CHANNEL_ERROR_LINK:
    case SPICE_CHANNEL_ERROR_AUTH:
    case SPICE_CHANNEL_ERROR_IO:
      return true;
    default:
      return false;
  }
}

// What went wrong, for an error event that the library gives no message for.
const char *event_text(SpiceChannelEvent event) {
  switch (event) {
    case SPICE_CHANNEL_ERROR_CONNECT:
      return "could not connect";
    case SPICE_CHANNEL_ERROR_TLS:
      return "TLS error";
    case SPICE_CHANNEL_ERROR_LINK:
      return "link error";
    case SPICE_CHANNEL_ERROR_AUTH:
      return "authentication failed";
    case SPICE_CHANNEL_ERROR_IO:
      return "I/O error";
    default:
      return nullptr;
  }
}

void on_channel_finalized(gpointer data, GObject *channel) {
  auto *state = static_cast<ViewerState *>(data);
  if (state->channels != nullptr) g_hash_table_remove(state->channels, channel);
  if (state->linking != nullptr) g_hash_table_remove(state->linking, channel);
}

// A channel that the viewer connected has linked, or failed to.
void on_channel_linked(SpiceChannel *channel, SpiceChannelEvent, ViewerState *state) {
  g_signal_handlers_disconnect_by_func(channel, reinterpret_cast<gpointer>(on_channel_linked),
                                       state);
  if (state->linking != nullptr) g_hash_table_remove(state->linking, channel);
}

// Remembers a channel whose signals are about to carry the state or its
// options, without keeping it alive.
void watch_channel(ViewerState *state, SpiceChannel *channel) {
  if (state->channels == nullptr || g_hash_table_contains(state->channels, channel)) return;
  g_hash_table_add(state->channels, channel);
  g_object_weak_ref(G_OBJECT(channel), on_channel_finalized, state);
}

gboolean on_display_focus_in(GtkWidget *display, GdkEventFocus *, gpointer) {
  g_signal_handlers_disconnect_by_func(display, reinterpret_cast<gpointer>(on_display_focus_in),
                                       nullptr);
  g_object_set(display, "grab-keyboard", TRUE, nullptr);
  // The widget's own focus handling follows and takes the grab.
  return FALSE;
}

// The display widget for monitor 0 of display channel `id`, set up with the
// run's options. Made only once the session has its main channel, past the
// server's first message, and the display channel itself. A SpiceDisplay made
// earlier reads the main channel's mouse mode before the server has set it
// ("code should not be reached"), reports its size and readiness to a main
// channel it does not have yet ("channel != NULL" for "resize-guest" and
// "scaling"), and asks a display channel it does not have for its GL scanout
// when it is realized.
//
// Its keyboard grab starts off: the widget tries the grab while it is being
// constructed, and whenever another display of the session holds the keyboard
// focus and the pointer that try fails loudly, the new widget not being the
// focus of a window it is not yet in. The grab is switched on when the widget
// first takes the focus, from when it could first succeed.
GtkWidget *display_new(ViewerState *state, int id) {
  const ViewerOptions *options = state->options;
  GtkWidget *display =
      GTK_WIDGET(g_object_new(SPICE_TYPE_DISPLAY, "session", state->session, "channel-id", id,
                              "monitor-id", 0, "grab-keyboard", FALSE, nullptr));
  g_signal_connect(display, "focus-in-event", G_CALLBACK(on_display_focus_in), nullptr);
  g_object_set(display, "scaling", options->scale != 0, "resize-guest", options->resize_guest != 0,
               nullptr);
  gtk_widget_set_hexpand(display, TRUE);
  gtk_widget_set_vexpand(display, TRUE);
  return display;
}

// What the guest's first frame does not need waits until it is on screen:
// the USB device manager, which opens the host's USB devices (unless a USB
// redirection channel asks for it first).
gboolean on_first_frame_shown(gpointer data) {
  auto *state = static_cast<ViewerState *>(data);
  state->deferred_source = 0;
  quorvel_ensure_usb_manager(state);
  return G_SOURCE_REMOVE;
}

// The guest's first frame is there to show. A host shows display 0 from then
// on: its page stays on screen until then, and the guest replaces it in one
// step.
void on_main_display_ready(GtkWidget *display, GParamSpec *, ViewerState *state) {
  gboolean ready = FALSE;
  g_object_get(display, "ready", &ready, nullptr);
  if (!ready) return;
  g_signal_handlers_disconnect_by_func(display, reinterpret_cast<gpointer>(on_main_display_ready),
                                       state);
  if (state->host != nullptr) {
    gtk_stack_set_visible_child(state->host->stack, display);
    gtk_widget_grab_focus(display);
  }
  // Below GTK's drawing, which then puts the frame on screen first.
  if (state->deferred_source == 0) {
    state->deferred_source = g_idle_add_full(G_PRIORITY_LOW, on_first_frame_shown, state, nullptr);
  }
}

// Puts display channel 0's widget into the main window, once.
void attach_main_display(ViewerState *state) {
  if (state->main_window == nullptr || state->main_display != nullptr ||
      state->session == nullptr) {
    return;
  }
  GtkWidget *display = display_new(state, 0);
  if (state->host != nullptr) {
    gtk_stack_add_named(state->host->stack, display, "guest");
  } else {
    gtk_container_add(GTK_CONTAINER(state->main_window), display);
  }
  state->main_display = display;
  gtk_widget_set_has_tooltip(display, FALSE);
  g_signal_connect(display, "notify::ready", G_CALLBACK(on_main_display_ready), state);
  gtk_widget_show(display);
  // A host's page keeps the focus until the guest replaces it.
  if (state->host == nullptr) gtk_widget_grab_focus(display);
  // A display made once the session has its first frame is ready at once.
  on_main_display_ready(display, nullptr, state);
  quorvel_setup_grab_keys(state, display);
}

void on_display_window_destroy(GtkWidget *window, ViewerState *state) {
  if (state->windows == nullptr) return;
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kChannelIdKey));
  if (id >= 0) g_hash_table_remove(state->windows, GINT_TO_POINTER(id));
}

void open_display_window(ViewerState *state, int id) {
  const ViewerOptions *options = state->options;
  GtkWidget *window = gtk_application_window_new(state->app);
  gtk_window_set_default_size(GTK_WINDOW(window), options->width, options->height);
  g_object_set_data(G_OBJECT(window), kChannelIdKey, GINT_TO_POINTER(id));
  quorvel_add_display_window_chrome(state, window, id);

  GtkWidget *display = display_new(state, id);
  gtk_container_add(GTK_CONTAINER(window), display);
  gtk_widget_set_has_tooltip(display, FALSE);

  gtk_widget_show_all(window);
  quorvel_setup_grab_keys(state, display);

  if (state->windows == nullptr) state->windows = g_hash_table_new(g_direct_hash, g_direct_equal);
  g_hash_table_insert(state->windows, GINT_TO_POINTER(id), window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_display_window_destroy), state);
}

// Display channel `id` in the main window, or in a window of its own.
void attach_display(ViewerState *state, int id) {
  if (id == 0) attach_main_display(state);
  if (id > 0 && state->app != nullptr && state->session != nullptr &&
      (state->windows == nullptr || !g_hash_table_contains(state->windows, GINT_TO_POINTER(id)))) {
    open_display_window(state, id);
  }
}

void on_channel_error_event(SpiceChannel *channel, SpiceChannelEvent event,
                            ViewerOptions *options) {
  const char *what = event_text(event);
  if (what == nullptr) return;
  const GError *error = spice_channel_get_error(channel);
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
    quorvel_record_error(options, error->message);
    return;
  }
  // The library often reports a failure with no error set (a URI without a
  // port, for one); the run must still end with a text, never as a success.
  gint type = -1;
  g_object_get(channel, "channel-type", &type, nullptr);
  g_autofree char *text =
      SPICE_IS_MAIN_CHANNEL(channel)
          ? g_strdup_printf("SPICE main channel: %s", what)
          : g_strdup_printf("SPICE %s channel %d: %s", spice_channel_type_to_string(type),
                            channel_id(channel), what);
  quorvel_record_error(options, text);
}

void on_main_channel_event(SpiceChannel *, SpiceChannelEvent event, ViewerState *state) {
  if (ends_channel(event)) quorvel_viewer_close(state);
}

void on_display_channel_event(SpiceChannel *channel, SpiceChannelEvent event, ViewerState *state) {
  if (event == SPICE_CHANNEL_OPENED && channel_id(channel) == 0) state->display_open = TRUE;
  if (!ends_channel(event)) return;
  const int id = channel_id(channel);
  if (id <= 0) {
    quorvel_viewer_close(state);
    return;
  }
  if (state->windows == nullptr) return;
  auto *window = static_cast<GtkWidget *>(g_hash_table_lookup(state->windows, GINT_TO_POINTER(id)));
  if (window == nullptr) return;
  g_signal_handlers_disconnect_matched(
      window, GSignalMatchType(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0, 0, nullptr,
      reinterpret_cast<gpointer>(on_display_window_destroy), state);
  gtk_widget_destroy(window);
  g_hash_table_remove(state->windows, GINT_TO_POINTER(id));
}

void on_inputs_channel_destroy(SpiceChannel *, ViewerState *state) {
  g_clear_object(&state->inputs);
  quorvel_set_hotkeys_sensitive(state, FALSE);
}

}  // namespace

void on_channel_new(SpiceSession *, SpiceChannel *channel, ViewerState *state) {
  if (state == nullptr) return;
  watch_channel(state, channel);

  // The display widgets connect these channels when they are made; connected
  // as they are announced, they link with the server before GTK starts (the
  // entry waits for that). A second connect changes nothing.
  if ((SPICE_IS_DISPLAY_CHANNEL(channel) || SPICE_IS_CURSOR_CHANNEL(channel) ||
       SPICE_IS_INPUTS_CHANNEL(channel)) &&
      spice_channel_connect(channel) && state->main_window == nullptr &&
      state->linking != nullptr && g_hash_table_add(state->linking, channel)) {
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_channel_linked), state);
  }

  // SpiceChannel has no "channel-error" signal in this SPICE library; its
  // error events carry the same news.
  g_signal_connect(channel, "channel-event", G_CALLBACK(on_channel_error_event), state->options);

  if (SPICE_IS_MAIN_CHANNEL(channel)) {
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_main_channel_event), state);
  }

  if (SPICE_IS_INPUTS_CHANNEL(channel)) {
    g_clear_object(&state->inputs);
    state->inputs = SPICE_INPUTS_CHANNEL(g_object_ref(channel));
    quorvel_set_hotkeys_sensitive(state, TRUE);
    // The channel's departure arrives through the session's "channel-destroy"
    // (on_channel_destroy), connected at activation.
  }

  if (SPICE_IS_DISPLAY_CHANNEL(channel)) {
    // Without a main window, GTK may not even be up yet: the main window's
    // arrival gives the channel its widget or window (quorvel_attach_channels).
    if (state->main_window != nullptr) attach_display(state, channel_id(channel));
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_display_channel_event), state);
  }

  if (SPICE_IS_USBREDIR_CHANNEL(channel)) quorvel_ensure_usb_manager(state);
}

void on_channel_destroy(SpiceSession *, SpiceChannel *channel, ViewerState *state) {
  if (SPICE_IS_INPUTS_CHANNEL(channel)) on_inputs_channel_destroy(channel, state);
}

void quorvel_attach_channels(ViewerState *state) {
  if (state->session == nullptr) return;
  GList *channels = spice_session_get_channels(state->session);
  for (GList *l = channels; l != nullptr; l = l->next) {
    if (SPICE_IS_DISPLAY_CHANNEL(l->data))
      attach_display(state, channel_id(SPICE_CHANNEL(l->data)));
  }
  g_list_free(channels);
}

void quorvel_forget_channels(ViewerState *state) {
  if (state->session != nullptr) g_signal_handlers_disconnect_by_data(state->session, state);
  if (state->channels == nullptr) return;
  GHashTableIter iter;
  gpointer channel;
  g_hash_table_iter_init(&iter, state->channels);
  while (g_hash_table_iter_next(&iter, &channel, nullptr)) {
    g_signal_handlers_disconnect_by_data(channel, state);
    g_signal_handlers_disconnect_by_data(channel, state->options);
    g_object_weak_unref(G_OBJECT(channel), on_channel_finalized, state);
    g_hash_table_iter_remove(&iter);
  }
  if (state->linking != nullptr) g_hash_table_remove_all(state->linking);
}

void quorvel_close_display_windows(ViewerState *state) {
  if (state->windows == nullptr) return;
  // Each display window's "destroy" handler removes its own entry, so the
  // walk goes over a copy of the values, not the table.
  GList *windows = g_hash_table_get_values(state->windows);
  for (GList *l = windows; l != nullptr; l = l->next) {
    auto *window = static_cast<GtkWidget *>(l->data);
    if (GtkWidget *display = gtk_bin_get_child(GTK_BIN(window))) {
      g_signal_handlers_disconnect_by_data(display, state);
    }
    gtk_widget_destroy(window);
  }
  g_list_free(windows);
  g_clear_pointer(&state->windows, g_hash_table_destroy);
}
