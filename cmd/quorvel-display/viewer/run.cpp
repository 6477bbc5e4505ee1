// The life of a viewer run: its session starts connecting before any window
// exists, the run then takes its host's window, and it ends in one teardown
// that removes everything it added and hands the window back.
//
// The session connects before GTK starts: the SPICE server takes its turns
// in the link, the main channel's first messages and the display channel's
// first screen while GTK initialises and the host builds its window, instead
// of after.
#include "cmd/quorvel-display/viewer/run.h"

#include "cmd/quorvel-display/viewer/channels.h"
#include "cmd/quorvel-display/viewer/chrome.h"
#include "cmd/quorvel-display/viewer/displays.h"
#include "cmd/quorvel-display/viewer/session.h"
#include "cmd/quorvel-display/viewer/tools.h"
#include "internal/common/async.h"

namespace {

// How long the start waits at most for the session's display channel.
constexpr auto kDisplayWait = std::chrono::milliseconds(200);

// The one teardown, whether or not the run got as far as a window. Every
// handler that carries the state goes first, so that nothing the session's
// disconnect sets off reaches it.
void viewer_free(ViewerState *state) {
  ViewerHost *host = state->host;
  g_clear_handle_id(&state->close_source, g_source_remove);
  quorvel_forget_channels(state);
  quorvel_forget_displays(state);
  if (host != nullptr) {
    quorvel_remove_main_window_chrome(state);
    quorvel_close_tool_windows(state->main_window);
  }
  state->usb_manager = nullptr;
  quorvel_release_session(state);
  delete state;
  if (host != nullptr) host->Released();
}

// The run ends from the main loop, after the handler that asked for it has
// returned (it may belong to a widget that the teardown destroys). GTK's own
// gtk_window_close would do the same for the plain window, except in two ways
// that matter here: GTK drops the close while a modal dialog holds the grab,
// so a server that goes away under an open About dialog would leave the
// viewer running; and GTK queues one close per request yet cancels only the
// last when the window goes, so the main channel and display 0 ending
// together would reach a freed window.
gboolean on_close_idle(gpointer data) {
  auto *state = static_cast<ViewerState *>(data);
  state->close_source = 0;
  viewer_free(state);
  return G_SOURCE_REMOVE;
}

}  // namespace

ViewerState *quorvel_viewer_start(GtkApplication *app, const ViewerOptions *options,
                                  ViewerOutcome *outcome) {
  SpiceSession *session = spice_session_new();
  if (session == nullptr) {
    quorvel_record_error(outcome, "failed to create SpiceSession");
    return nullptr;
  }
  auto *state = new ViewerState;
  state->app = app;
  state->options = options;
  state->outcome = outcome;
  state->session = qd::AdoptGRef(session);
  quorvel_watch_session(state);

  // "name" is read-only in the SPICE library (the server supplies it), and a
  // g_object_set that names it stops at it, so only the writable ones are set.
  // A URI that names no port is not handed over: the library would only warn
  // and connect nowhere.
  const std::optional<std::string> uri_problem = quorvel_uri_problem(options->uri);
  g_object_set(session, "uri", uri_problem ? nullptr : options->uri.c_str(), "color-depth", 32,
               "disable-effects", nullptr, nullptr);
  if (!uri_problem && spice_session_connect(session)) return state;

  quorvel_record_error(outcome,
                       uri_problem ? uri_problem->c_str() : "failed to initiate SPICE session");
  viewer_free(state);
  return nullptr;
}

// The SPICE library links the session's channels from the main loop, in a few
// exchanges with the server; turned before GTK starts, they leave the server
// composing the guest's first frame while GTK initialises and builds the
// window, instead of after. No GTK object exists yet for anything dispatched
// here to reach.
void quorvel_viewer_await_display(ViewerState *state) {
  qd::IterateUntil(
      [state] {
        return (state->channels.display_open && state->channels.linking.empty()) || state->ended;
      },
      std::chrono::steady_clock::now() + kDisplayWait);
}

void quorvel_viewer_attach(ViewerState *state, ViewerHost *host) {
  state->host = host;
  state->main_window = GTK_WIDGET(host->Window());
  quorvel_add_main_window_chrome(state);
  // The displays of the channels that the session announced while there was
  // no window; the host's window comes first, as when they are announced
  // later.
  quorvel_attach_channels(state);
  quorvel_ask_guest_for_displays(state);
}

void quorvel_viewer_close(ViewerState *state) {
  if (state == nullptr) return;
  if (state->host == nullptr) {
    // No window yet: GTK may not even have started. The starter sees that
    // the run ended and lets it go.
    if (state->ended) return;
    state->ended = true;
    if (state->ended_without_host) state->ended_without_host();
    return;
  }
  if (state->close_source == 0) {
    state->close_source = g_idle_add_full(G_PRIORITY_DEFAULT, on_close_idle, state, nullptr);
  }
}

void quorvel_viewer_let_go(ViewerState *state) {
  viewer_free(state);
}

void quorvel_viewer_place_displays(ViewerState *state) {
  quorvel_place_displays(state);
}
