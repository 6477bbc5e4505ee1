/*
 * Runs kiosk mode along two paths. Without a display, runKiosk waits for KioskFlow to deliver a
 * machine, then either hands over to Looking Glass or calls run(). With one, runKioskSession gives
 * the viewer's C window a callback table and a Running object; window events go through the
 * callbacks to KioskSession, and WindowView passes KioskView calls back to the same window. The
 * exit status is read from the session once the window's run has returned.
 */
#include "cmd/quorvel-display/kiosk.h"

#include <unistd.h>

#include "cmd/quorvel-display/kiosk_flow.h"
#include "cmd/quorvel-display/kiosk_internal.h"
#include "cmd/quorvel-display/kiosk_session.h"
#include "cmd/quorvel-display/looking_glass.h"
#include "cmd/quorvel-display/run.h"
#include "cmd/quorvel-display/viewer/kiosk_window.h"
#include "internal/common/user.h"

namespace qd::launcher {

Result<std::string> sessionUser() {
  const uid_t uid = getuid();
  auto entry = LookupUserById(uid);
  if (!entry) {
    return std::unexpected(
        Error::Wrap("user: lookup userid " + std::to_string(uid), entry.error()));
  }
  // A lookup that worked but found no entry is a failure of its own, since there is no name to
  // return.
  if (!*entry) return Fail("user: unknown userid " + std::to_string(uid));
  return std::move((*entry)->Name);
}

Status runKiosk(std::string_view nameOrId, int64_t width, int64_t height, bool scale,
                bool resizeGuest, const WaitLimits &limits) {
  using Out = Result<KioskMachine>;
  // Await turns the flow's done callback into a return value; the empty events argument means that
  // no progress is reported.
  auto machine = Await<Out>([&](Callback<Out> done) {
    KioskFlow::Start(std::string(nameOrId), limits, {}, std::move(done));
  });
  if (!machine) return std::unexpected(machine.error());
  // Closed on every way out. The Looking Glass hand-off never comes back here:
  // the new program replaces the process, and the connection is close-on-exec.
  struct Closer {
    // The reference stays valid because closer is declared after machine and is therefore
    // destroyed before it.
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

namespace {

// The viewer's session window behind KioskView.
class WindowView : public KioskView {
 public:
  // Must come before the calls below, which pass kiosk_ on as it is: it is null until then.
  void Attach(QuorvelKiosk *kiosk) { kiosk_ = kiosk; }
  void ShowName(const std::string &name) override { quorvel_kiosk_set_name(kiosk_, name.c_str()); }
  void ShowStatus(const std::string &text, std::optional<double> fraction) override {
    quorvel_kiosk_show_status(kiosk_, text.c_str(), fraction.value_or(-1));
  }
  void ShowFailure(const std::string &heading, const std::string &text) override {
    quorvel_kiosk_show_failure(kiosk_, heading.c_str(), text.c_str());
  }
  void ShowGuest(const std::string &uri, const std::string &title) override {
    // As run() does: an empty name is no title.
    quorvel_kiosk_show_guest(kiosk_, uri.c_str(), title.empty() ? nullptr : title.c_str());
  }
  void End() override { quorvel_kiosk_end(kiosk_); }

 private:
  QuorvelKiosk *kiosk_ = nullptr;
};

// view must stay declared before session: members are built in this order and destroyed in
// reverse, and session is constructed with view.
struct Running {
  Running(std::string nameOrId, std::ostream &err) : session(std::move(nameOrId), view, err) {}
  WindowView view;
  KioskSession session;
};

// Every callback brings the window, which the view needs from the first one
// on, whichever that is: Ctrl+Alt+Q can come before the page has begun.
KioskSession &session(QuorvelKiosk *kiosk, void *data) {
  auto &r = *static_cast<Running *>(data);
  r.view.Attach(kiosk);
  return r.session;
}

// The entries are matched by position. Lambdas without captures convert to C function pointers, so
// the state has to arrive through data.
const QuorvelKioskCallbacks kCallbacks = {
    [](QuorvelKiosk *kiosk, void *data) { session(kiosk, data).Begin(); },
    [](QuorvelKiosk *kiosk, void *data) { session(kiosk, data).TryAgain(); },
    [](QuorvelKiosk *kiosk, void *data) { session(kiosk, data).Close(); },
    [](QuorvelKiosk *kiosk, void *data) { session(kiosk, data).Quit(); },
    [](QuorvelKiosk *kiosk, const char *result, void *data) {
      session(kiosk, data).GuestEnded(result);
    },
};

// Two's-complement truncation, as run() passes the window size.
int32_t low32(int64_t value) {
  // For example, 4294968576 (2^32 + 1280) becomes 1280.
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

std::optional<int> runKioskSession(std::string_view nameOrId, int64_t width, int64_t height,
                                   bool scale, bool resizeGuest, std::ostream &err) {
  // A string view need not end in a null character, which c_str() on this copy guarantees.
  const std::string name(nameOrId);
  Running r(name, err);
  if (quorvel_kiosk_run(name.c_str(), low32(width), low32(height), scale ? 1 : 0,
                        resizeGuest ? 1 : 0, &kCallbacks, &r) == QUORVEL_KIOSK_NO_DISPLAY) {
    return std::nullopt;
  }
  return r.session.ExitStatus();
}

}  // namespace qd::launcher
