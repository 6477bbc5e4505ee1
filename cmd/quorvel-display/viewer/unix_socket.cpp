// The SPICE library cuts a unix socket path down to what a socket address
// holds, and would connect to whatever the shortened path names. A longer
// path is handed to it as a name that fits.
#include <string>

#include "cmd/quorvel-display/viewer/unix_socket.h"

namespace {

constexpr std::string_view kUnixScheme = "spice+unix://";

}  // namespace

std::unique_ptr<qd::SocketPath> quorvel_reach_unix_socket(ViewerOptions *options,
                                                          ViewerOutcome *outcome) {
  if (!options->uri.starts_with(kUnixScheme)) return nullptr;
  const std::string path = options->uri.substr(kUnixScheme.size());
  if (path.size() <= qd::kSocketAddressPathMax) return nullptr;
  auto reached = qd::SocketPath::Reach(path);
  if (!reached) {
    quorvel_record_error(outcome, reached.error().Text().c_str());
    return nullptr;
  }
  options->uri = std::string(kUnixScheme) + reached->Name();
  return std::make_unique<qd::SocketPath>(std::move(*reached));
}
