#include "cmd/quorvel-display/kiosk.h"

#include <unistd.h>

#include <vector>

#include "cmd/quorvel-display/kiosk_internal.h"
#include "cmd/quorvel-display/looking_glass.h"
#include "cmd/quorvel-display/run.h"
#include "internal/common/context.h"
#include "internal/common/quote.h"
#include "internal/common/user.h"

namespace qd::launcher {

Result<std::string> sessionUser() {
  const uid_t uid = getuid();
  auto entry = LookupUserById(uid);
  if (!entry) {
    return std::unexpected(
        Error::Wrap("user: lookup userid " + std::to_string(uid), entry.error()));
  }
  if (!*entry) return Fail("user: unknown userid " + std::to_string(uid));
  return std::move((*entry)->Name);
}

Result<domain::VirtualMachine> resolveVM(daemon::Client &client, std::string_view nameOrId,
                                         const std::string &user) {
  // The first pass sends no user, the second the session user; a match is
  // fetched with the user of the pass that found it.
  const std::vector<std::string> passes[] = {{}, {user}};
  for (const auto &users : passes) {
    auto list = client.VirtualMachineList(users);
    if (!list) return std::unexpected(Error::Wrap("listing VMs", list.error()));
    for (const api::VirtualMachine &entry : *list) {
      if (entry.name() == nameOrId || entry.id() == nameOrId) {
        return std::move(client.VirtualMachineGet(entry.id(), users).vm);
      }
    }
  }
  return Fail("no VM named " + Quote(nameOrId));
}

Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest, const WaitLimits &limits) {
  auto client = daemon::NewClient(Context());
  if (!client) return std::unexpected(Error::Wrap("connecting to quorvel-system", client.error()));
  // Closed on every way out. The Looking Glass hand-off never comes back here:
  // the new program replaces the process, and the connection is close-on-exec.
  struct Closer {
    daemon::Client &client;
    ~Closer() { (void)client.Close(); }
  } closer{*client};

  auto user = sessionUser();
  if (!user) return std::unexpected(Error::Wrap("resolving session user", user.error()));
  auto vm = resolveVM(*client, nameOrId, *user);
  if (!vm) return std::unexpected(vm.error());
  auto socket = ensureSpiceSocket(*client, *vm, *user, limits);
  if (!socket) return std::unexpected(socket.error());
  if (vm->HasGPUPassthrough() && vm->GPUDriversInstalled()) return execLookingGlass(*vm, *socket);
  return run("spice+unix://" + *socket, vm->Name, width, height, scale, resizeGuest, true);
}

Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest) {
  return runKiosk(nameOrId, width, height, scale, resizeGuest, WaitLimits{});
}

}  // namespace qd::launcher
