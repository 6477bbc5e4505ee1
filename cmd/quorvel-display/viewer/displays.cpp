// The guest's displays. Display 0 is in the host's window from the start; it
// replaces what the host shows with its first frame. Every other display shows
// while the guest uses it, that is, while it has a picture, in the place the
// host gives it; a display that never has one never shows.
#include "cmd/quorvel-display/viewer/displays.h"

#include <algorithm>

#include "cmd/quorvel-display/viewer/chrome.h"
#include "cmd/quorvel-display/viewer/exit_shortcut.h"
#include "cmd/quorvel-display/viewer/usb.h"

namespace {

// How long a display may be without a picture before it is taken off the
// screen: a guest turns a display off and on again for a moment whenever it
// changes the display's size.
constexpr guint kHideDelayMs = 500;
// The SPICE library's main channel keeps the configuration of this many
// guest displays.
constexpr int kMaxGuestDisplays = 16;

int channel_id_of(GtkWidget *display) {
  int id = -1;
  g_object_get(display, "channel-id", &id, nullptr);
  return id;
}

bool is_ready(GtkWidget *display) {
  gboolean ready = FALSE;
  g_object_get(display, "ready", &ready, nullptr);
  return ready;
}

// Whether the host decides the guest's displays; then the widgets leave the
// guest's sizes alone.
bool host_sizes_guest(ViewerState *state) {
  return state->host != nullptr && !state->host->GuestMonitors().empty();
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
  g_object_set(display, "scaling", options->scale, "resize-guest",
               options->resize_guest && !host_sizes_guest(state), nullptr);
  gtk_widget_set_hexpand(display, TRUE);
  gtk_widget_set_vexpand(display, TRUE);
  gtk_widget_set_has_tooltip(display, FALSE);
  gtk_widget_show(display);
  quorvel_setup_grab_keys(state, display);
  return display;
}

// --- Display 0 ---------------------------------------------------------------

// What the guest's first frame does not need waits until it is on screen:
// the USB device manager, which opens the host's USB devices (unless a USB
// redirection channel asks for it first).
gboolean on_first_frame_shown(gpointer data) {
  auto *state = static_cast<ViewerState *>(data);
  state->displays.deferred_source = 0;
  quorvel_ensure_usb_manager(state);
  return G_SOURCE_REMOVE;
}

// The guest's first frame is there to show: the host shows display 0 from
// then on, in one step.
void on_main_display_ready(GtkWidget *display, GParamSpec *, ViewerState *state) {
  if (!is_ready(display)) return;
  g_signal_handlers_disconnect_by_func(display, reinterpret_cast<gpointer>(on_main_display_ready),
                                       state);
  state->host->ShowContent(display);
  // Below GTK's drawing, which then puts the frame on screen first.
  if (state->displays.deferred_source == 0) {
    state->displays.deferred_source =
        g_idle_add_full(G_PRIORITY_LOW, on_first_frame_shown, state, nullptr);
  }
}

void add_main_display(ViewerState *state) {
  if (state->displays.main_display != nullptr) return;
  GtkWidget *display = display_new(state, 0);
  state->displays.main_display = display;
  state->host->PlaceContent(display);
  g_signal_connect(display, "notify::ready", G_CALLBACK(on_main_display_ready), state);
  // A display made once the session has its first frame is ready at once.
  on_main_display_ready(display, nullptr, state);
}

// --- The other displays ------------------------------------------------------

void take_down(ViewerState *state, ViewerDisplay &display);

// A window of the display's own was closed by hand: the display goes with it,
// until its channel is announced again.
void on_display_window_destroy(GtkWidget *window, ViewerState *state) {
  const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kChannelIdKey));
  auto found = state->displays.others.find(id);
  if (found == state->displays.others.end()) return;
  g_signal_handlers_disconnect_by_data(found->second.widget.get(), state);
  state->displays.others.erase(found);
}

GtkWidget *open_window(ViewerState *state, int id, const DisplayPlace &place, GtkWidget *display) {
  const ViewerOptions *options = state->options;
  GtkWidget *window = gtk_application_window_new(state->app);
  gtk_window_set_default_size(GTK_WINDOW(window), options->width, options->height);
  g_object_set_data(G_OBJECT(window), kChannelIdKey, GINT_TO_POINTER(id));
  quorvel_add_display_window_chrome(state, window, id);
  gtk_container_add(GTK_CONTAINER(window), display);
  if (place.monitor != nullptr) quorvel_fullscreen_display_window(window, place.monitor);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(on_display_window_destroy), state);
  return window;
}

// Shows a display where the host places it now.
void put_up(ViewerState *state, int id, ViewerDisplay &display) {
  const DisplayPlace place = state->host->PlaceDisplay(id);
  display.shown = place.kind;
  switch (place.kind) {
    case DisplayPlace::Kind::kNowhere:
      return;
    case DisplayPlace::Kind::kInHost:
      state->host->ShowDisplay(id, display.widget.get());
      return;
    case DisplayPlace::Kind::kOwnWindow:
      display.window = open_window(state, id, place, display.widget.get());
      return;
  }
}

// Takes a display off the screen; its widget stays the run's.
void take_down(ViewerState *state, ViewerDisplay &display) {
  display.hide.Stop();
  const auto shown = std::exchange(display.shown, std::nullopt);
  if (shown == DisplayPlace::Kind::kInHost) state->host->HideDisplay(display.widget.get());
  if (GtkWidget *window = std::exchange(display.window, nullptr)) {
    g_signal_handlers_disconnect_by_data(window, state);
    gtk_container_remove(GTK_CONTAINER(window), display.widget.get());
    gtk_widget_destroy(window);
  }
}

void on_display_ready(GtkWidget *widget, GParamSpec *, ViewerState *state) {
  const int id = channel_id_of(widget);
  auto found = state->displays.others.find(id);
  if (found == state->displays.others.end()) return;
  ViewerDisplay &display = found->second;
  if (is_ready(widget)) {
    display.hide.Stop();
    if (!display.shown) put_up(state, id, display);
  } else if (display.shown && !display.hide.Pending()) {
    display.hide.Start(kHideDelayMs, [state, &display] { take_down(state, display); });
  }
}

void add_other_display(ViewerState *state, int id) {
  auto [entry, added] = state->displays.others.try_emplace(id);
  if (!added) return;
  ViewerDisplay &display = entry->second;
  display.widget = qd::GRef<GtkWidget>(display_new(state, id));
  g_signal_connect(display.widget.get(), "notify::ready", G_CALLBACK(on_display_ready), state);
  on_display_ready(display.widget.get(), nullptr, state);
}

void forget(ViewerState *state, ViewerDisplay &display) {
  take_down(state, display);
  g_signal_handlers_disconnect_by_data(display.widget.get(), state);
  gtk_widget_destroy(display.widget.get());
}

}  // namespace

void quorvel_add_display(ViewerState *state, int id) {
  if (state->host == nullptr || !state->session) return;
  if (id == 0) add_main_display(state);
  if (id > 0) add_other_display(state, id);
}

void quorvel_remove_display(ViewerState *state, int id) {
  auto found = state->displays.others.find(id);
  if (found == state->displays.others.end()) return;
  forget(state, found->second);
  state->displays.others.erase(found);
}

void quorvel_place_displays(ViewerState *state) {
  for (auto &[id, display] : state->displays.others) {
    take_down(state, display);
    if (is_ready(display.widget.get())) put_up(state, id, display);
  }
  quorvel_ask_guest_for_displays(state);
}

void quorvel_ask_guest_for_displays(ViewerState *state) {
  SpiceMainChannel *main = state->channels.main.get();
  if (!state->options->resize_guest || state->host == nullptr || main == nullptr) return;
  const std::vector<GdkRectangle> monitors = state->host->GuestMonitors();
  if (monitors.empty()) return;
  // Exactly these: every other display is asked to be off.
  spice_main_channel_update_display_enabled(main, -1, FALSE, FALSE);
  const int count = std::min(static_cast<int>(monitors.size()), kMaxGuestDisplays);
  for (int id = 0; id < count; ++id) {
    const GdkRectangle &m = monitors[static_cast<size_t>(id)];
    spice_main_channel_update_display(main, id, m.x, m.y, m.width, m.height, FALSE);
    spice_main_channel_update_display_enabled(main, id, TRUE, FALSE);
  }
  gboolean agent = FALSE;
  g_object_get(main, "agent-connected", &agent, nullptr);
  if (agent) spice_main_channel_send_monitor_config(main);
}

void quorvel_forget_displays(ViewerState *state) {
  ViewerDisplays &displays = state->displays;
  g_clear_handle_id(&displays.deferred_source, g_source_remove);
  for (auto &[id, display] : displays.others) forget(state, display);
  displays.others.clear();
  if (GtkWidget *display = std::exchange(displays.main_display, nullptr)) {
    g_signal_handlers_disconnect_by_data(display, state);
    // Hidden first, so that a focused widget loses the focus while it can
    // still tell its SPICE session: once it is being destroyed it has let go
    // of it, and the focus change would reach a session it no longer has.
    gtk_widget_hide(display);
    gtk_widget_destroy(display);
  }
}
