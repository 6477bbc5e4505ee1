#include "cmd/quorvel-display/kiosk/socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/path.h"
#include "internal/common/socket_path.h"
#include "internal/location/location.h"

namespace qd::kiosk {

using Clock = std::chrono::steady_clock;

namespace {

// One connect test without blocking. A unix-domain connect either succeeds or
// fails at once, except when the listener's backlog is full: then a blocking
// connect would wait for room, so this one tries again every few milliseconds
// until the time-out.
struct Probe : std::enable_shared_from_this<Probe> {
  static constexpr guint kRetryMs = 10;

  // What keeps the name in `addr` good for every attempt.
  std::optional<SocketPath> name;
  sockaddr_un addr{};
  Clock::time_point deadline;
  Callback<bool> done;
  Timer retry;

  void attempt() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return finish(false);
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    const int error = rc == 0 ? 0 : errno;
    close(fd);
    if (rc == 0) return finish(true);
    if (error != EAGAIN || Clock::now() >= deadline) return finish(false);
    retry.Start(kRetryMs, [self = shared_from_this()] { self->attempt(); });
  }
  void finish(bool live) {
    // Reported from the main context, never from inside the caller's call.
    Defer([done = std::move(done), live] { done(live); });
  }
};

// Tests the candidates from `index` on, in order, and reports the first live
// one, or empty text.
void searchFrom(std::shared_ptr<const std::vector<std::string>> candidates, size_t index,
                std::chrono::milliseconds timeout, Callback<std::string> done) {
  if (index >= candidates->size()) {
    Defer([done = std::move(done)] { done(""); });
    return;
  }
  const std::string &path = (*candidates)[index];
  socketIsLive(path, timeout, [candidates, index, timeout, done](bool live) {
    if (live) return done((*candidates)[index]);
    searchFrom(candidates, index + 1, timeout, done);
  });
}

std::vector<std::string> candidatesFor(const domain::VirtualMachine &vm, const std::string &user) {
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

// The wait for a live socket after the start request: searches until one is
// live or the deadline has passed, pausing between two searches.
struct Wait : std::enable_shared_from_this<Wait> {
  explicit Wait(daemon::Client client) : client(std::move(client)) {}

  Context ctx;
  daemon::Client client;
  domain::VirtualMachine vm;
  std::string user;
  WaitLimits limits;
  SocketEvents events;
  Callback<Result<std::string>> done;
  Clock::time_point begun;
  Clock::time_point deadline;
  Timer pause;

  void start() {
    if (auto live = ctx.Err(); !live) return done(std::unexpected(live.error()));
    if (events.starting) events.starting();
    // The start request alone is bounded by limits.start.
    const Context bounded = Context::WithTimeout(ctx, limits.start);
    client.VirtualMachineStartContext(
        bounded, vm.ID.String(), {user}, [self = shared_from_this()](Status started) {
          if (!started) {
            return self->done(
                std::unexpected(Error::Wrap("starting " + self->vm.Name, started.error())));
          }
          self->begun = Clock::now();
          self->deadline = self->begun + self->limits.ready;
          self->search();
        });
  }

  void search() {
    if (auto live = ctx.Err(); !live) return done(std::unexpected(live.error()));
    // The time test comes first, so a search that starts before the deadline
    // counts even when it ends after it.
    const auto now = Clock::now();
    if (now >= deadline) {
      return done(Fail(vm.Name + ": SPICE socket not ready after " + FormatDuration(limits.ready)));
    }
    if (events.waiting) {
      events.waiting(std::chrono::duration_cast<std::chrono::milliseconds>(now - begun),
                     limits.ready);
    }
    spiceSocketFor(vm, user, limits, [self = shared_from_this()](std::string path) {
      if (!path.empty()) return self->done(std::move(path));
      self->pause.Start(static_cast<guint>(self->limits.pause.count()), [self] { self->search(); });
    });
  }
};

}  // namespace

void socketIsLive(const std::string &path, std::chrono::milliseconds timeout, Callback<bool> done) {
  auto probe = std::make_shared<Probe>();
  probe->done = std::move(done);
  if (path.empty() || path.find('\0') != std::string::npos) return probe->finish(false);
  auto name = SocketPath::Reach(path);
  if (!name) return probe->finish(false);
  probe->name.emplace(std::move(*name));
  probe->addr.sun_family = AF_UNIX;
  std::memcpy(probe->addr.sun_path, probe->name->Name().data(), probe->name->Name().size());
  probe->deadline = Clock::now() + timeout;
  probe->attempt();
}

void spiceSocketFor(const domain::VirtualMachine &vm, const std::string &user,
                    const WaitLimits &limits, Callback<std::string> done) {
  searchFrom(std::make_shared<const std::vector<std::string>>(candidatesFor(vm, user)), 0,
             limits.connect, std::move(done));
}

void ensureSpiceSocket(const Context &ctx, daemon::Client client, const domain::VirtualMachine &vm,
                       const std::string &user, const WaitLimits &limits, SocketEvents events,
                       Callback<Result<std::string>> done) {
  auto wait = std::make_shared<Wait>(std::move(client));
  wait->ctx = ctx;
  wait->vm = vm;
  wait->user = user;
  wait->limits = limits;
  wait->events = std::move(events);
  wait->done = std::move(done);
  spiceSocketFor(vm, user, limits, [wait](std::string path) {
    if (!path.empty()) return wait->done(std::move(path));
    if (auto live = wait->ctx.Err(); !live) return wait->done(std::unexpected(live.error()));
    // A socket where it could never be reached would only be waited for in
    // vain.
    for (const std::string &candidate : candidatesFor(wait->vm, wait->user)) {
      if (auto reachable = CheckSocketPath(candidate); !reachable) {
        return wait->done(Fail(wait->vm.Name + ": SPICE " + reachable.error().Text()));
      }
    }
    if (wait->events.beforeStart) {
      wait->events.beforeStart([wait] { wait->start(); });
    } else {
      wait->start();
    }
  });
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

}  // namespace qd::kiosk
