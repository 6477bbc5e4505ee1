// The SPICE library cuts a unix socket path down to what a socket address
// holds, and would connect to whatever the shortened path names. A longer
// path is handed to it as a name that fits.
#include <cstring>
#include <string>

#include "cmd/quorvel-display/viewer/viewer_internal.h"

namespace {

constexpr char kUnixScheme[] = "spice+unix://";

}  // namespace

std::unique_ptr<qd::SocketPath> quorvel_reach_unix_socket(ViewerOptions *options) {
  if (!g_str_has_prefix(options->uri, kUnixScheme)) return nullptr;
  const std::string path = options->uri + std::strlen(kUnixScheme);
  if (path.size() <= qd::kSocketAddressPathMax) return nullptr;
  auto reached = qd::SocketPath::Reach(path);
  if (!reached) {
    quorvel_record_error(options, reached.error().Text().c_str());
    return nullptr;
  }
  g_free(options->uri);
  options->uri = g_strconcat(kUnixScheme, reached->Name().c_str(), nullptr);
  return std::make_unique<qd::SocketPath>(std::move(*reached));
}
