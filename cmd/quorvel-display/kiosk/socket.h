// Finding a machine's live SPICE socket, and starting the machine and waiting
// for its socket when there is none. Nothing here blocks the thread: each
// operation hands its outcome to `done` from the thread-default main context
// (see async.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "internal/adapter/daemon/client.h"
#include "internal/common/async.h"
#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::kiosk {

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

// Whether a unix-domain stream connection to `path` succeeds within `timeout`;
// the connection is closed at once, nothing is sent or read. A path too long
// for a socket address is tried through a descriptor of the socket. A connect
// that would wait (the listener's backlog is full) is tried again until it
// succeeds or `timeout` has passed.
void socketIsLive(const std::string &path, std::chrono::milliseconds timeout, Callback<bool> done);

// The machine's socket in the per-user runtime directory of `user`, else in
// the system runtime directory, whichever is live first; empty text when
// neither is.
void spiceSocketFor(const domain::VirtualMachine &vm, const std::string &user,
                    const WaitLimits &limits, Callback<std::string> done);

// What ensureSpiceSocket tells its caller while it works.
struct SocketEvents {
  // The machine is to be started: the start request goes out once `go` is
  // called, at once when this is empty. Held back, it never goes out if the
  // operation ends meanwhile.
  std::function<void(std::function<void()> go)> beforeStart;
  // The daemon is asked to start the machine.
  std::function<void()> starting;
  // Before each search of the wait: how long it has lasted, and its limit.
  std::function<void(std::chrono::milliseconds waited, std::chrono::milliseconds limit)> waiting;
};

// A live socket of the machine: one already live, or, after asking the daemon
// through `client` to start the machine, the first that comes up within
// limits.ready. A candidate path that could never be reached fails at once,
// without a start. The operation holds its copy of `client` until it ends.
// Canceling `ctx` ends it with the context's error.
void ensureSpiceSocket(const Context &ctx, daemon::Client client, const domain::VirtualMachine &vm,
                       const std::string &user, const WaitLimits &limits, SocketEvents events,
                       Callback<Result<std::string>> done);

// A duration as Go prints it: "1m0s", "2s", "1.5s", "500ms", "0s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace qd::kiosk
