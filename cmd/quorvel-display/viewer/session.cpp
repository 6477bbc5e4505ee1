// The SPICE session's two ends that need care: which URIs it is given, and
// the disconnect that the library finishes from the main loop after the
// viewer has let go.
#include "cmd/quorvel-display/viewer/viewer_internal.h"

namespace {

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

}  // namespace

// A spice:// or spice+tls:// URI must name a port, in its authority or, for
// spice://, as a "port" or "tls-port" parameter. URIs that GLib cannot read
// are left to the SPICE library's own judgement.
char *quorvel_uri_problem(const char *uri) {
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

// The pointer is cleared before the library is called, so that anything the
// disconnect sets off finds no session to disconnect a second time. The
// library disconnects from the main loop later on; the run's options follow
// the session until it reports that it is done, or goes. A session that never
// had a channel (it never started connecting) has nothing to finish: its last
// reference ends it at once, and the entry waits for nothing.
void quorvel_release_session(ViewerState *state) {
  SpiceSession *session = g_steal_pointer(&state->session);
  if (session == nullptr) return;
  GList *channels = spice_session_get_channels(session);
  const bool under_way = channels != nullptr;
  g_list_free(channels);
  ViewerOptions *options = state->options;
  if (under_way) {
    spice_session_disconnect(session);
    if (options != nullptr && options->closing_session == nullptr) {
      options->closing_session = session;
      g_object_add_weak_pointer(G_OBJECT(session),
                                reinterpret_cast<gpointer *>(&options->closing_session));
      g_signal_connect(session, "disconnected", G_CALLBACK(on_session_disconnected), options);
    }
  }
  g_object_unref(session);
}

// spice_session_disconnect only schedules the disconnect, and the channels
// close from their coroutines in the main loop. A run that returned at once
// would leave all of it undone: the channels cut off, some in the middle of a
// message. The main loop runs on until the session is disconnected, for a
// bounded time.
void quorvel_finish_disconnect(ViewerOptions *options) {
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
