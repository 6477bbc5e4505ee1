// The pieces behind the runtime directories, apart so that tests can give
// them another user id, environment or host-path mapping.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qd::location::internal {

// The XDG runtime directory from the values of XDG_RUNTIME_DIR and HOME
// (nullptr when unset) and the real user id.
std::string ResolveXdgRuntimeDir(const char *xdgRuntimeDir, const char *home, uid_t uid);

// The numeric id of the user `name` in the system user database.
std::optional<uid_t> LookupUserId(std::string_view name);

struct Process {
  uid_t euid;
  std::string xdgRuntimeDir;
  std::function<std::string(std::string_view)> hostPath;
  std::function<std::optional<uid_t>(std::string_view)> lookupUserId;
};

std::string HomeRuntimeDir(const Process &process, std::initializer_list<std::string_view> users);

}  // namespace qd::location::internal
