#include "cmd/quorvel-display/socket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/path.h"
#include "internal/common/socket_path.h"
#include "internal/location/location.h"

namespace qd::launcher {

using Clock = std::chrono::steady_clock;

bool socketIsLive(const std::string &path, std::chrono::milliseconds timeout) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // Held until the connect is done: a long path is reached through it.
  const auto name = SocketPath::Reach(path);
  if (!name) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name->Name().data(), name->Name().size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A blocking unix connect waits only while the listener's backlog is full,
  // and for no longer than the send time-out.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const auto deadline = Clock::now() + timeout;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR && Clock::now() < deadline);
  close(fd);
  return rc == 0;
}

namespace {

// Where the machine's socket may be, in the order of the search.
std::vector<std::string> candidates(const domain::VirtualMachine &vm, const std::string &user) {
  const std::string id = vm.ID.String();
  std::vector<std::string> paths;
  for (const std::string &dir : {location::HomeRuntimeDir({user}), location::SystemRuntimeDir()}) {
    // An unknown user has no per-user directory; joining the empty text would
    // give a path relative to whatever the working directory is.
    if (dir.empty()) continue;
    paths.push_back(JoinPath({dir, "vm", id, vm.Spice.Addr}));
  }
  return paths;
}

}  // namespace

std::string spiceSocketFor(const domain::VirtualMachine &vm, const std::string &user,
                           const WaitLimits &limits) {
  for (const std::string &path : candidates(vm, user)) {
    if (socketIsLive(path, limits.connect)) return path;
  }
  return "";
}

Result<std::string> ensureSpiceSocket(daemon::Client &client, const domain::VirtualMachine &vm,
                                      const std::string &user, const WaitLimits &limits) {
  if (std::string path = spiceSocketFor(vm, user, limits); !path.empty()) return path;
  // A socket where it could never be reached would only be waited for in vain.
  for (const std::string &path : candidates(vm, user)) {
    if (auto reachable = CheckSocketPath(path); !reachable) {
      return Fail(vm.Name + ": SPICE " + reachable.error().Text());
    }
  }
  {
    const Context ctx = Context::WithTimeout(Context(), limits.start);
    auto started = client.VirtualMachineStartContext(ctx, vm.ID.String(), {user});
    if (!started) return std::unexpected(Error::Wrap("starting " + vm.Name, started.error()));
  }
  const auto deadline = Clock::now() + limits.ready;
  // The time test comes first, so a search that starts before the deadline
  // counts even when it ends after it.
  while (Clock::now() < deadline) {
    if (std::string path = spiceSocketFor(vm, user, limits); !path.empty()) return path;
    std::this_thread::sleep_for(limits.pause);
  }
  return Fail(vm.Name + ": SPICE socket not ready after " + FormatDuration(limits.ready));
}

std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  const long long hours = ms / 3'600'000;
  const long long minutes = ms / 60'000 % 60;
  const long long seconds = ms / 1000 % 60;
  const long long fraction = ms % 1000;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (fraction > 0) {
    std::string digits = std::to_string(fraction + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace qd::launcher
