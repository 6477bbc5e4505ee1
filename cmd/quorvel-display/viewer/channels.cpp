// The session's channels: closure and errors, the inputs channel, display
// channel 0's widget in the host's window, and one display window per display
// channel above 0.
#include "cmd/quorvel-display/viewer/channels.h"

#include <algorithm>

#include "cmd/quorvel-display/viewer/chrome.h"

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

void stop_linking(ViewerState *state, SpiceChannel *channel) {
  std::erase(state->channels.linking, channel);
}

// A channel that the viewer connected has linked, or failed to.
void on_channel_linked(SpiceChannel *channel, SpiceChannelEvent, ViewerState *state) {
  g_signal_handlers_disconnect_by_func(channel, reinterpret_cast<gpointer>(on_channel_linked),
                                       state);
  stop_linking(state, channel);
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
      GTK_WIDGET(g_object_new(SPICE_TYPE_DISPLAY, "session", state->session.get(), "channel-id", id,
                              "monitor-id", 0, "grab-keyboard", FALSE, nullptr));
  g_signal_connect(display, "focus-in-event", G_CALLBACK(on_display_focus_in), nullptr);
  g_object_set(display, "scaling", options->scale, "resize-guest", options->resize_guest, nullptr);
  gtk_widget_set_hexpand(display, TRUE);
  gtk_widget_set_vexpand(display, TRUE);
  gtk_widget_set_has_tooltip(display, FALSE);
  return display;
}

// What the guest's first frame does not need waits until it is on screen:
// the USB device manager, which opens the host's USB devices (unless a USB
// redirection channel asks for it first).
gboolean on_first_frame_shown(gpointer data) {
  auto *state = static_cast<ViewerState *>(data);
  state->channels.deferred_source = 0;
  quorvel_ensure_usb_manager(state);
  return G_SOURCE_REMOVE;
}

// The guest's first frame is there to show: the host shows display 0 from
// then on, in one step.
void on_main_display_ready(GtkWidget *display, GParamSpec *, ViewerState *state) {
  gboolean ready = FALSE;
  g_object_get(display, "ready", &ready, nullptr);
  if (!ready) return;
  g_signal_handlers_disconnect_by_func(display, reinterpret_cast<gpointer>(on_main_display_ready),
                                       state);
  state->host->ShowContent(display);
  // Below GTK's drawing, which then puts the frame on screen first.
  if (state->channels.deferred_source == 0) {
    state->channels.deferred_source =
        g_idle_add_full(G_PRIORITY_LOW, on_first_frame_shown, state, nullptr);
  }
}

// Puts display channel 0's widget into the host's window, once.
void attach_main_display(ViewerState *state) {
  if (state->host == nullptr || state->channels.main_display != nullptr || !state->session) return;
  GtkWidget *display = display_new(state, 0);
  state->channels.main_display = display;
  gtk_widget_show(display);
  state->host->PlaceContent(display);
  g_signal_connect(display, "notify::ready", G_CALLBACK(on_main_display_ready), state);
  // A display made once the session has its first frame is ready at once.
  on_main_display_ready(display, nullptr, state);
  quorvel_setup_grab_keys(state, display);
}

void on_display_window_destroy(GtkWidget *window, ViewerState *state) {
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kChannelIdKey));
  state->channels.windows.erase(id);
}

void open_display_window(ViewerState *state, int id) {
  const ViewerOptions *options = state->options;
  GtkWidget *window = gtk_application_window_new(state->app);
  gtk_window_set_default_size(GTK_WINDOW(window), options->width, options->height);
  g_object_set_data(G_OBJECT(window), kChannelIdKey, GINT_TO_POINTER(id));
  quorvel_add_display_window_chrome(state, window, id);

  GtkWidget *display = display_new(state, id);
  gtk_container_add(GTK_CONTAINER(window), display);

  gtk_widget_show_all(window);
  quorvel_setup_grab_keys(state, display);

  state->channels.windows[id] = window;
  g_signal_connect(window, "destroy", G_CALLBACK(on_display_window_destroy), state);
}

// Display channel `id` in the host's window, or in a window of its own.
void attach_display(ViewerState *state, int id) {
  if (id == 0) attach_main_display(state);
  if (id > 0 && state->app != nullptr && state->session && !state->channels.windows.contains(id)) {
    open_display_window(state, id);
  }
}

// Destroys a display window without telling its own "destroy" handler, which
// would look it up again.
void destroy_display_window(ViewerState *state, GtkWidget *window) {
  g_signal_handlers_disconnect_by_data(window, state);
  if (GtkWidget *display = gtk_bin_get_child(GTK_BIN(window))) {
    g_signal_handlers_disconnect_by_data(display, state);
  }
  gtk_widget_destroy(window);
}

void on_channel_error_event(SpiceChannel *channel, SpiceChannelEvent event, ViewerState *state) {
  const char *what = event_text(event);
  if (what == nullptr) return;
  const GError *error = spice_channel_get_error(channel);
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') {
    quorvel_record_error(state->outcome, error->message);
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
  quorvel_record_error(state->outcome, text);
}

void on_main_channel_event(SpiceChannel *, SpiceChannelEvent event, ViewerState *state) {
  if (ends_channel(event)) quorvel_viewer_close(state);
}

void on_display_channel_event(SpiceChannel *channel, SpiceChannelEvent event, ViewerState *state) {
  if (event == SPICE_CHANNEL_OPENED && channel_id(channel) == 0) {
    state->channels.display_open = true;
  }
  if (!ends_channel(event)) return;
  const int id = channel_id(channel);
  if (id <= 0) {
    quorvel_viewer_close(state);
    return;
  }
  auto window = state->channels.windows.find(id);
  if (window == state->channels.windows.end()) return;
  GtkWidget *closing = window->second;
  state->channels.windows.erase(window);
  destroy_display_window(state, closing);
}

// Remembers a channel whose signals are about to carry the state.
void watch_channel(ViewerState *state, SpiceChannel *channel) {
  auto &watched = state->channels.watched;
  if (std::ranges::find(watched, channel, &qd::GRef<SpiceChannel>::get) == watched.end()) {
    watched.emplace_back(channel);
  }
}

void on_channel_new(SpiceSession *, SpiceChannel *channel, ViewerState *state) {
  watch_channel(state, channel);

  // The display widgets connect these channels when they are made; connected
  // as they are announced, they link with the server before GTK starts (the
  // run's start waits for that). A second connect changes nothing.
  if ((SPICE_IS_DISPLAY_CHANNEL(channel) || SPICE_IS_CURSOR_CHANNEL(channel) ||
       SPICE_IS_INPUTS_CHANNEL(channel)) &&
      spice_channel_connect(channel) && state->host == nullptr &&
      std::ranges::find(state->channels.linking, channel) == state->channels.linking.end()) {
    state->channels.linking.push_back(channel);
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_channel_linked), state);
  }

  // SpiceChannel has no "channel-error" signal in this SPICE library; its
  // error events carry the same news.
  g_signal_connect(channel, "channel-event", G_CALLBACK(on_channel_error_event), state);

  if (SPICE_IS_MAIN_CHANNEL(channel)) {
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_main_channel_event), state);
  }

  if (SPICE_IS_INPUTS_CHANNEL(channel)) {
    state->channels.inputs = qd::GRef<SpiceInputsChannel>(SPICE_INPUTS_CHANNEL(channel));
    quorvel_set_hotkeys_sensitive(state, TRUE);
  }

  if (SPICE_IS_DISPLAY_CHANNEL(channel)) {
    // Without a window, GTK may not even be up yet: the host's window gives
    // the channel its widget or window (quorvel_attach_channels).
    if (state->host != nullptr) attach_display(state, channel_id(channel));
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_display_channel_event), state);
  }

  if (SPICE_IS_USBREDIR_CHANNEL(channel)) quorvel_ensure_usb_manager(state);
}

// The session lets go of a channel: so does the viewer, handlers first.
// SpiceInputsChannel has no "destroy" signal of its own; this is how its
// departure is known.
void on_channel_destroy(SpiceSession *, SpiceChannel *channel, ViewerState *state) {
  if (SPICE_IS_INPUTS_CHANNEL(channel)) {
    state->channels.inputs.reset();
    quorvel_set_hotkeys_sensitive(state, FALSE);
  }
  stop_linking(state, channel);
  g_signal_handlers_disconnect_by_data(channel, state);
  std::erase_if(state->channels.watched,
                [channel](const qd::GRef<SpiceChannel> &w) { return w.get() == channel; });
}

}  // namespace

void quorvel_watch_session(ViewerState *state) {
  g_signal_connect(state->session.get(), "channel-new", G_CALLBACK(on_channel_new), state);
  g_signal_connect(state->session.get(), "channel-destroy", G_CALLBACK(on_channel_destroy), state);
}

void quorvel_attach_channels(ViewerState *state) {
  if (!state->session) return;
  GList *channels = spice_session_get_channels(state->session.get());
  for (GList *l = channels; l != nullptr; l = l->next) {
    if (SPICE_IS_DISPLAY_CHANNEL(l->data)) {
      attach_display(state, channel_id(SPICE_CHANNEL(l->data)));
    }
  }
  g_list_free(channels);
}

void quorvel_forget_channels(ViewerState *state) {
  ViewerChannels &channels = state->channels;
  if (state->session) g_signal_handlers_disconnect_by_data(state->session.get(), state);
  for (const qd::GRef<SpiceChannel> &channel : channels.watched) {
    g_signal_handlers_disconnect_by_data(channel.get(), state);
  }
  channels.watched.clear();
  channels.linking.clear();
  channels.inputs.reset();
  g_clear_handle_id(&channels.deferred_source, g_source_remove);

  // Destroying a window takes it out of the map (its own handler is gone, so
  // the walk goes over a copy).
  const auto windows = std::exchange(channels.windows, {});
  for (const auto &[id, window] : windows) destroy_display_window(state, window);
  if (GtkWidget *display = std::exchange(channels.main_display, nullptr)) {
    g_signal_handlers_disconnect_by_data(display, state);
    // Hidden first, so that a focused widget loses the focus while it can
    // still tell its SPICE session: once it is being destroyed it has let go
    // of it, and the focus change would reach a session it no longer has.
    gtk_widget_hide(display);
    gtk_widget_destroy(display);
  }
}
