// Finding a machine's live SPICE socket, and starting the machine and waiting
// for its socket when there is none.
#pragma once

#include <chrono>
#include <string>

#include "internal/adapter/daemon/client.h"
#include "internal/common/error.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::launcher {

// The time limits of the search and the start-up wait. Only tests change them.
struct WaitLimits {
  // One connect test of a candidate socket.
  std::chrono::milliseconds connect{std::chrono::seconds(2)};
  // The start request.
  std::chrono::milliseconds start{std::chrono::seconds(120)};
  // The wait for a live socket once the start request has returned.
  std::chrono::milliseconds ready{std::chrono::seconds(60)};
  // The pause between two searches.
  std::chrono::milliseconds pause{500};
};

// True when a unix-domain stream connection to `path` succeeds within
// `timeout`; the connection is closed at once, nothing is sent or read. A path
// too long for a socket address is tried through a descriptor of the socket.
bool socketIsLive(const std::string &path,
                  std::chrono::milliseconds timeout = std::chrono::seconds(2));

// The machine's socket in the per-user runtime directory of `user`, else in
// the system runtime directory, whichever is live first; empty text when
// neither is.
std::string spiceSocketFor(const domain::VirtualMachine &vm, const std::string &user,
                           const WaitLimits &limits = {});

// A live socket of the machine: one already live, or, after asking the daemon
// to start the machine, the first that comes up within limits.ready. A
// candidate path that could never be reached fails at once, without a start.
Result<std::string> ensureSpiceSocket(daemon::Client &client, const domain::VirtualMachine &vm,
                                      const std::string &user, const WaitLimits &limits = {});

// A duration as Go prints it: "1m0s", "2s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace qd::launcher
