// The kiosk flow: from connecting to the system daemon to a live SPICE
// socket, without blocking the thread: every daemon call is asynchronous and
// every pause a timer on the thread-default main context. The kiosk
// controller (controller.h) starts it and follows it through its events.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/quorvel-display/kiosk/socket.h"
#include "internal/adapter/daemon/client.h"
#include "internal/common/async.h"
#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::kiosk {

// Where a run of the flow is.
enum class KioskStage {
  kConnecting,  // connecting to quorvel-system and pinging it
  kFinding,     // listing the machines and fetching the chosen one
  kStarting,    // the daemon is asked to start the machine
  kWaiting,     // waiting for the machine's SPICE socket
};

// What the flow reports while it runs; any of them may be empty.
struct KioskEvents {
  std::function<void(KioskStage)> stage;
  // The machine has been fetched: its Name.
  std::function<void(const std::string &name)> named;
  // Before each search of the wait for the socket.
  std::function<void(std::chrono::milliseconds waited, std::chrono::milliseconds limit)> waiting;
};

// A machine found, with its socket live, and the open daemon connection that
// found it: the caller closes it when the machine is no longer shown.
struct KioskMachine {
  daemon::Client client;
  domain::VirtualMachine vm;
  std::string socket;
};

// Lists the machines through `client` without a user, then with `user`, and
// fetches the first entry whose name or id is `nameOrId`, byte for byte. The
// operation holds its copy of `client` until it ends.
void resolveVM(const Context &ctx, daemon::Client client, std::string nameOrId, std::string user,
               Callback<Result<domain::VirtualMachine>> done);

class KioskFlow : public std::enable_shared_from_this<KioskFlow> {
 public:
  // Starts a run for the machine named or identified by `nameOrId`. `done`
  // gets the machine, or the error that ends the run; on an error the daemon
  // connection is already closed. Events and `done` come
  // from the thread-default main context, never from inside Start.
  // A run whose machine may not be started yet (`startAllowed` false) finds
  // it and its socket, and waits before the start request until AllowStart.
  static std::shared_ptr<KioskFlow> Start(std::string nameOrId, WaitLimits limits,
                                          KioskEvents events, Callback<Result<KioskMachine>> done,
                                          bool startAllowed = true);
  void AllowStart();

  // Ends the run wherever it is: pending calls are canceled, the daemon
  // connection is closed, and neither an event nor `done` comes any more.
  void Cancel();

  KioskFlow(const KioskFlow &) = delete;
  KioskFlow &operator=(const KioskFlow &) = delete;
  ~KioskFlow();

 private:
  KioskFlow() = default;
  void connected(Result<daemon::Client> client);
  void resolved(Result<domain::VirtualMachine> vm);
  void located(Result<std::string> socket);
  void fail(Error error);
  void stage(KioskStage stage);

  std::string nameOrId_;
  WaitLimits limits_;
  KioskEvents events_;
  Callback<Result<KioskMachine>> done_;
  Context ctx_;
  std::optional<daemon::Client> client_;
  std::string user_;
  std::optional<domain::VirtualMachine> vm_;
  std::optional<KioskStage> stage_;
  bool canceled_ = false;
  bool startAllowed_ = true;
  // The start request, held back until AllowStart.
  std::function<void()> heldStart_;
};

}  // namespace qd::kiosk
