#include "cmd/quorvel-display/kiosk.h"

#include <unistd.h>

#include "cmd/quorvel-display/kiosk_flow.h"
#include "cmd/quorvel-display/kiosk_internal.h"
#include "cmd/quorvel-display/looking_glass.h"
#include "cmd/quorvel-display/run.h"
#include "internal/common/context.h"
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
  using Out = Result<domain::VirtualMachine>;
  return Await<Out>([&](Callback<Out> done) {
    resolveVMAsync(Context(), client, std::string(nameOrId), user, std::move(done));
  });
}

Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest, const WaitLimits &limits) {
  using Out = Result<KioskMachine>;
  auto machine = Await<Out>([&](Callback<Out> done) {
    KioskFlow::Start(std::string(nameOrId), limits, {}, std::move(done));
  });
  if (!machine) return std::unexpected(machine.error());
  // Closed on every way out. The Looking Glass hand-off never comes back here:
  // the new program replaces the process, and the connection is close-on-exec.
  struct Closer {
    daemon::Client &client;
    ~Closer() { (void)client.Close(); }
  } closer{machine->client};

  const domain::VirtualMachine &vm = machine->vm;
  if (vm.HasGPUPassthrough() && vm.GPUDriversInstalled()) {
    return execLookingGlass(vm, machine->socket);
  }
  return run("spice+unix://" + machine->socket, vm.Name, width, height, scale, resizeGuest, true);
}

Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest) {
  return runKiosk(nameOrId, width, height, scale, resizeGuest, WaitLimits{});
}

}  // namespace qd::launcher
