// The session's channels: closure and errors, the inputs channel, the main
// channel's agent, and the display channels, whose displays displays.cpp
// shows.
#include "cmd/quorvel-display/viewer/channels.h"

#include <algorithm>

#include "cmd/quorvel-display/viewer/chrome.h"
#include "cmd/quorvel-display/viewer/displays.h"
#include "cmd/quorvel-display/viewer/usb.h"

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
  quorvel_remove_display(state, id);
}

// The guest's agent came or went: it is the one that can be asked for
// displays.
void on_agent_connected(SpiceMainChannel *, GParamSpec *, ViewerState *state) {
  quorvel_ask_guest_for_displays(state);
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
    state->channels.main = qd::GRef<SpiceMainChannel>(SPICE_MAIN_CHANNEL(channel));
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_main_channel_event), state);
    g_signal_connect(channel, "notify::agent-connected", G_CALLBACK(on_agent_connected), state);
  }

  if (SPICE_IS_INPUTS_CHANNEL(channel)) {
    state->channels.inputs = qd::GRef<SpiceInputsChannel>(SPICE_INPUTS_CHANNEL(channel));
    quorvel_set_hotkeys_sensitive(state, TRUE);
  }

  if (SPICE_IS_DISPLAY_CHANNEL(channel)) {
    // Without a window, GTK may not even be up yet: the host's window gives
    // the channel its widget or window (quorvel_attach_channels).
    quorvel_add_display(state, channel_id(channel));
    g_signal_connect(channel, "channel-event", G_CALLBACK(on_display_channel_event), state);
  }

  if (SPICE_IS_USBREDIR_CHANNEL(channel)) quorvel_ensure_usb_manager(state);
}

// The session lets go of a channel: so does the viewer, handlers first.
// SpiceInputsChannel has no "destroy" signal of its own; this is how its
// departure is known.
void on_channel_destroy(SpiceSession *, SpiceChannel *channel, ViewerState *state) {
  if (SPICE_IS_MAIN_CHANNEL(channel)) state->channels.main.reset();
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
      quorvel_add_display(state, channel_id(SPICE_CHANNEL(l->data)));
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
  channels.main.reset();
  channels.inputs.reset();
}
