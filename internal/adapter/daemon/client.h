// The launcher's client of the system daemon quorvel-system on the D-Bus
// system bus.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "internal/api/vm.pb.h"
#include "internal/common/async.h"
#include "internal/common/context.h"
#include "internal/common/error.h"
#include "internal/common/gref.h"
#include "internal/core/domain/virtual_machine.h"

namespace qd::daemon {

inline constexpr const char *kBusName = "io.lumbrix.Quorvel.System";
inline constexpr const char *kInterface = "io.lumbrix.Quorvel.System";
inline constexpr const char *kSystemPath = "/io/lumbrix/Quorvel/System";
inline constexpr const char *kMediaPath = "/io/lumbrix/Quorvel/System/Media";
inline constexpr const char *kHostPath = "/io/lumbrix/Quorvel/System/Host";

// Where calls on one of the daemon's objects go. Making one sends nothing.
struct Object {
  std::string destination;
  std::string path;
};

// What VirtualMachineGet returns: the record (or the error), and beside it the
// owner, which is filled even when the configuration does not decode.
struct VirtualMachineGetResult {
  Result<domain::VirtualMachine> vm;
  std::string owner;
};

class Client;

// Opens a private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else
// the standard socket) and pings the daemon under `ctx`, or under 5 seconds
// when `ctx` has no deadline. On any failure no connection stays open.
Result<Client> NewClient(const Context &ctx);
// NewClient without blocking: `done` gets the client or the error from the
// thread-default main context (see async.h). Canceling `ctx` ends it early.
void NewClientAsync(const Context &ctx, Callback<Result<Client>> done);

// A client owns its connection: copies would close it under each other.
// Dropping a client drops the connection without the ceremony of Close.
//
// Every operation comes in two forms: one that blocks until its outcome, and
// one (...Async) that hands the outcome to a callback from the thread-default
// main context. An asynchronous call holds the connection for as long as it
// is pending, whatever becomes of the client; canceling its `ctx` ends it.
class Client {
 public:
  Client(Client &&) noexcept = default;
  Client &operator=(Client &&) noexcept = default;
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Closes the connection; the client makes no calls afterwards.
  Status Close();

  // ListVMs with the first of `users`, or an empty user.
  Result<std::vector<api::VirtualMachine>> VirtualMachineList(
      const std::vector<std::string> &users = {});
  // GetVM with `id` and the first of `users`, or an empty user.
  VirtualMachineGetResult VirtualMachineGet(const std::string &id,
                                            const std::vector<std::string> &users = {});
  // StartVM with `id` and the first of `users`, under `ctx`. The reply's
  // content is not read.
  Status VirtualMachineStartContext(const Context &ctx, const std::string &id,
                                    const std::vector<std::string> &users = {});

  // The list and the fetch have no time limit of their own; `ctx` cancels
  // them (and bounds them, should it carry a deadline).
  void VirtualMachineListAsync(const Context &ctx, const std::vector<std::string> &users,
                               Callback<Result<std::vector<api::VirtualMachine>>> done);
  void VirtualMachineGetAsync(const Context &ctx, const std::string &id,
                              const std::vector<std::string> &users,
                              Callback<VirtualMachineGetResult> done);
  void VirtualMachineStartContextAsync(const Context &ctx, const std::string &id,
                                       const std::vector<std::string> &users,
                                       Callback<Status> done);

  // The shared step of the list and the fetch: one call without a time limit
  // whose reply must be exactly one string. Errors pass through userError.
  Result<std::string> callString(const Object &object, const char *method,
                                 GRef<GVariant> arguments);
  void callStringAsync(const Context &ctx, const Object &object, const char *method,
                       GRef<GVariant> arguments, Callback<Result<std::string>> done);
  // A bus error whose text is a user-error text becomes that user error;
  // any other error is returned unchanged.
  static Error userError(Error error);

  const Object &System() const { return system_; }
  const Object &Media() const { return media_; }
  const Object &Host() const { return host_; }
  // Borrowed; null after Close.
  GDBusConnection *Connection() const { return conn_.get(); }

 private:
  friend void NewClientAsync(const Context &ctx, Callback<Result<Client>> done);
  explicit Client(GRef<GDBusConnection> conn);

  GRef<GDBusConnection> conn_;
  Object system_;
  Object media_;
  Object host_;
};

}  // namespace qd::daemon
