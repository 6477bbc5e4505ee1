#include "cmd/quorvel-display/kiosk.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cmd/quorvel-display/kiosk_internal.h"
#include "cmd/quorvel-display/looking_glass.h"
#include "cmd/quorvel-display/run.h"
#include "internal/common/context.h"
#include "internal/common/quote.h"

namespace qd::launcher {

Result<std::string> sessionUser() {
  const uid_t uid = getuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1024);
  while (true) {
    struct passwd pw;
    struct passwd *found = nullptr;
    const int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0) {
      return Fail("user: lookup userid " + std::to_string(uid) + ": " + std::strerror(err));
    }
    if (found == nullptr) return Fail("user: unknown userid " + std::to_string(uid));
    return std::string(found->pw_name);
  }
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
