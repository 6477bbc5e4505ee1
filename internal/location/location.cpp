/*
 * Works out the runtime directory paths from the environment, the process's user ids and the
 * system user database. The environment is read once, during static initialisation. The public
 * HomeRuntimeDir then packs that saved directory, the current effective id and two lookup
 * functions into a Process, and the internal function of the same name makes the choice.
 * SystemRuntimeDir uses none of that state.
 */
#include "internal/location/location.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/common/path.h"
#include "internal/common/user.h"
#include "internal/location/location_internal.h"
#include "sandbox/host_path.h"

namespace qd::location {
namespace internal {

std::string ResolveXdgRuntimeDir(const char *xdgRuntimeDir, const char *home, uid_t uid) {
  std::string dir = xdgRuntimeDir ? xdgRuntimeDir : "";
  // An unset or empty HOME counts as "/", which keeps an expanded path absolute.
  const std::string_view homeDir = home && *home ? home : "/";
  if (dir.starts_with('~')) {
    dir = JoinPath({homeDir, std::string_view(dir).substr(1)});
  } else if (dir.starts_with("$HOME")) {
    dir = JoinPath({homeDir, std::string_view(dir).substr(5)});
  }
  // An unset, empty or still relative value falls back to the per-user default: uid 1000 gives
  // /run/user/1000.
  if (dir.starts_with('/')) return dir;
  return JoinPath({"/run/user", std::to_string(uid)});
}

std::optional<uid_t> LookupUserId(std::string_view name) {
  auto entry = LookupUserByName(name);
  // A failed lookup and an unknown user both end as no id.
  if (!entry || !*entry) return std::nullopt;
  return (*entry)->Uid;
}

std::string HomeRuntimeDir(const Process &process, std::initializer_list<std::string_view> users) {
  if (users.size() > 0 && process.euid == 0) {
    const std::optional<uid_t> uid = process.lookupUserId(*users.begin());
    // Uid 0 is a real id, so a missing user is told apart by the empty optional.
    if (!uid) return "";
    return process.hostPath(JoinPath({"/run/user", std::to_string(*uid), "quorvel"}));
  }
  return JoinPath({process.xdgRuntimeDir, "quorvel"});
}

}  // namespace internal

namespace {

// Resolved when the program starts, so that later changes to the environment
// do not move the sockets the launcher looks for.
const std::string xdgRuntimeDir =
    internal::ResolveXdgRuntimeDir(std::getenv("XDG_RUNTIME_DIR"), std::getenv("HOME"), getuid());

}  // namespace

std::string HomeRuntimeDir(std::initializer_list<std::string_view> users) {
  // Not to be called from another file's static initialiser, where xdgRuntimeDir may not be built
  // yet.
  const internal::Process process{geteuid(), xdgRuntimeDir, sandbox::HostPath,
                                  internal::LookupUserId};
  return internal::HomeRuntimeDir(process, users);
}

std::string SystemRuntimeDir() {
  return sandbox::HostPath(JoinPath({"/", "run", "quorvel"}));
}

}  // namespace qd::location
