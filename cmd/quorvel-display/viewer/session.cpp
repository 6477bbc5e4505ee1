// The SPICE session's two ends that need care: which URIs it is given, and
// the disconnect that the library finishes from the main loop after the run
// has let go.
#include <utility>

#include "cmd/quorvel-display/viewer/session.h"
#include "internal/common/async.h"

namespace {

// How long the SPICE library may take at most to finish a disconnect.
constexpr auto kDisconnectWait = std::chrono::seconds(1);

void on_session_disconnected(SpiceSession *, ViewerOutcome *outcome) {
  g_clear_signal_handler(&outcome->disconnected_handler, outcome->disconnecting.get());
  outcome->disconnecting.reset();
}

}  // namespace

// A spice:// or spice+tls:// URI must name a port, in its authority or, for
// spice://, as a "port" or "tls-port" parameter. URIs that GLib cannot read
// are left to the SPICE library's own judgement.
std::optional<std::string> quorvel_uri_problem(const std::string &uri) {
  const bool tls = g_str_has_prefix(uri.c_str(), "spice+tls://");
  if (!tls && !g_str_has_prefix(uri.c_str(), "spice://")) return std::nullopt;
  gint port = -1;
  g_autofree char *query = nullptr;
  if (!g_uri_split(uri.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr,
                   nullptr, nullptr, &port, nullptr, &query, nullptr, nullptr)) {
    return std::nullopt;
  }
  if (port != -1) return std::nullopt;
  if (!tls && query != nullptr) {
    g_autoptr(GHashTable) params = g_uri_parse_params(query, -1, "&;", G_URI_PARAMS_NONE, nullptr);
    if (params == nullptr) return std::nullopt;
    // The library counts a parameter without a value as absent.
    const bool has_port =
        g_strcmp0(static_cast<const char *>(g_hash_table_lookup(params, "port")), "") > 0 ||
        g_strcmp0(static_cast<const char *>(g_hash_table_lookup(params, "tls-port")), "") > 0;
    if (has_port) return std::nullopt;
  }
  g_autofree char *quoted = g_strescape(uri.c_str(), nullptr);
  return std::string("missing port in SPICE URI \"") + quoted + "\"";
}

// The state lets go of the session before the library is called, so that
// anything the disconnect sets off finds no session to disconnect a second
// time. The library disconnects from the main loop later on; the outcome
// holds the session until it reports that it is done. A session that never
// had a channel (it never started connecting) has nothing to finish.
void quorvel_release_session(ViewerState *state) {
  qd::GRef<SpiceSession> session = std::move(state->session);
  if (!session) return;
  GList *channels = spice_session_get_channels(session.get());
  const bool under_way = channels != nullptr;
  g_list_free(channels);
  if (!under_way) return;
  ViewerOutcome *outcome = state->outcome;
  spice_session_disconnect(session.get());
  // One session per outcome: a second run's session would only be cut off.
  if (outcome == nullptr || outcome->disconnecting) return;
  outcome->disconnected_handler =
      g_signal_connect(session.get(), "disconnected", G_CALLBACK(on_session_disconnected), outcome);
  outcome->disconnecting = std::move(session);
}

// spice_session_disconnect only schedules the disconnect, and the channels
// close from their coroutines in the main loop. A caller that returned at once
// would leave all of it undone: the channels cut off, some in the middle of a
// message. The main loop runs on until the session is disconnected, for a
// bounded time.
void quorvel_finish_disconnect(ViewerOutcome *outcome) {
  if (!outcome->disconnecting) return;
  qd::IterateUntil([outcome] { return !outcome->disconnecting; },
                   std::chrono::steady_clock::now() + kDisconnectWait);
  if (outcome->disconnecting) {
    g_clear_signal_handler(&outcome->disconnected_handler, outcome->disconnecting.get());
    outcome->disconnecting.reset();
  }
}
