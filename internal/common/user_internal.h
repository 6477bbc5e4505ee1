// The buffer handling behind the user-database lookups, apart so that tests
// can start it small or give it a call that never has room enough.
#pragma once

#include <pwd.h>

#include <cstddef>
#include <functional>
#include <optional>

#include "internal/common/error.h"
#include "internal/common/user.h"

namespace qd::internal {

// A getpw*_r call with its key bound: fills `pw` from `buf` of `size` bytes,
// sets `found` (null when there is no such user) and returns 0 or an errno.
using GetpwCall = std::function<int(passwd *pw, char *buf, std::size_t size, passwd **found)>;

// The largest buffer a lookup tries before it gives up with ERANGE.
inline constexpr std::size_t kMaxGetpwBuffer = std::size_t{1} << 20;

// Runs `call` with a buffer of `size` bytes, doubled for as long as the call
// reports ERANGE and the buffer is below kMaxGetpwBuffer.
Result<std::optional<UserEntry>> LookupUser(const GetpwCall &call, std::size_t size);

}  // namespace qd::internal
