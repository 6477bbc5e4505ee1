// The launcher's client of the system daemon quorvel-system on the D-Bus
// system bus.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/api/vm.pb.h"
#include "internal/common/async.h"
#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/common/gref.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::daemon {

// What VirtualMachineGet returns: the record (or the error), and beside it the
// owner, which is filled even when the configuration does not decode.
struct VirtualMachineGetResult {
  Result<domain::VirtualMachine> vm;
  std::string owner;
};

class Client;

// Opens a private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else
// the standard socket) and pings the daemon, both under `ctx`, or under 5
// seconds when `ctx` has no deadline. `done` gets the client or the error; on
// any failure no connection stays open.
void NewClient(const Context &ctx, Callback<Result<Client>> done);

// A client is a handle on one private connection: copies share it, so that an
// operation can keep what it calls through for as long as it runs, whatever
// becomes of its caller's copy. The connection goes with the last copy, or
// pending call, that holds it; Close ends it for every copy at once.
//
// Every operation hands its outcome to `done` from the thread-default main
// context (see async.h); canceling its `ctx` ends it.
class Client {
 public:
  // Closes the connection; no copy makes calls afterwards.
  Status Close();

  // ListVMs with the first of `users`, or an empty user.
  void VirtualMachineList(const Context &ctx, const std::vector<std::string> &users,
                          Callback<Result<std::vector<api::VirtualMachine>>> done) const;
  // GetVM with `id` and the first of `users`, or an empty user.
  void VirtualMachineGet(const Context &ctx, const std::string &id,
                         const std::vector<std::string> &users,
                         Callback<VirtualMachineGetResult> done) const;
  // StartVM with `id` and the first of `users`. The reply's content is not
  // read.
  void VirtualMachineStartContext(const Context &ctx, const std::string &id,
                                  const std::vector<std::string> &users,
                                  Callback<Status> done) const;

 private:
  friend void NewClient(const Context &ctx, Callback<Result<Client>> done);
  explicit Client(GRef<GDBusConnection> conn);

  // The connection as every copy sees it; empty once closed.
  struct Shared {
    GRef<GDBusConnection> conn;
  };
  // The connection to call through, or nothing when it is closed.
  GRef<GDBusConnection> connection() const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace qd::daemon
