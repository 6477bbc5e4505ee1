// Entries of the system user database, read with the reentrant getpw*_r
// calls so that a lookup never shares a buffer with another.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace qd {

struct UserEntry {
  std::string Name;  // the login name
  uid_t Uid;
};

// The entry of the user with id `uid`, nothing when there is none, or the
// error of the lookup itself, whose text is the system's (strerror).
Result<std::optional<UserEntry>> LookupUserById(uid_t uid);
// The same for the login name `name`. A name holding a zero byte has no entry.
Result<std::optional<UserEntry>> LookupUserByName(std::string_view name);

// The session user: the login name of the process's real user id.
Result<std::string> sessionUser();

}  // namespace qd
