// The steps of kiosk mode, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quorvel-display/socket.h"
#include "internal/adapter/daemon/client.h"
#include "internal/common/error.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::launcher {

// runKiosk with the time limits of the start-up wait given.
Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest, const WaitLimits &limits);

// The login name of the process's real user id.
Result<std::string> sessionUser();

// Lists the machines without a user, then with `user`, and fetches the first
// entry whose name or id is `nameOrId`, byte for byte.
Result<domain::VirtualMachine> resolveVM(daemon::Client &client, std::string_view nameOrId,
                                         const std::string &user);

}  // namespace qd::launcher
