/*
 * Chains connecting, looking the machine up and finding its live socket into one asynchronous run,
 * where each step starts the next from its callback. Those callbacks hold the run by shared
 * pointer, so a pending call keeps it alive. Since Cancel can come between any two steps, each one
 * tests canceled_ before it goes on. A run ends through fail, which closes the connection, through
 * located, which hands it to the caller, or through Cancel, which silences everything.
 */
#include "cmd/quorvel-display/kiosk/flow.h"

#include <utility>
#include <vector>

#include "internal/common/quote.h"
#include "internal/common/user.h"

namespace qd::kiosk {

namespace {

// The listing passes of resolveVM: the first sends no user, the second the
// session user; a match is fetched with the user of the pass that found it.
struct Resolve : std::enable_shared_from_this<Resolve> {
  explicit Resolve(daemon::Client client) : client(std::move(client)) {}

  Context ctx;
  daemon::Client client;
  std::string nameOrId;
  std::vector<std::string> passes[2];
  Callback<Result<domain::VirtualMachine>> done;

  // Runs as list(0), then list(1), and list(2) means that neither pass matched. A failed listing
  // ends the lookup at once, so the second pass follows only a first one that succeeded without a
  // match.
  void list(size_t pass) {
    if (pass == std::size(passes)) return done(Fail("no VM named " + Quote(nameOrId)));
    client.VirtualMachineList(
        ctx, passes[pass],
        [self = shared_from_this(), pass](Result<std::vector<api::VirtualMachine>> list) {
          if (!list) return self->done(std::unexpected(Error::Wrap("listing VMs", list.error())));
          for (const api::VirtualMachine &entry : *list) {
            if (entry.name() == self->nameOrId || entry.id() == self->nameOrId) {
              // Fetched by id even when the name matched, so that the answer is the listed entry
              // also where two machines share a name.
              return self->client.VirtualMachineGet(
                  self->ctx, entry.id(), self->passes[pass],
                  [self](daemon::VirtualMachineGetResult got) { self->done(std::move(got.vm)); });
            }
          }
          self->list(pass + 1);
        });
  }
};

}  // namespace

void resolveVM(const Context &ctx, daemon::Client client, std::string nameOrId, std::string user,
               Callback<Result<domain::VirtualMachine>> done) {
  auto resolve = std::make_shared<Resolve>(std::move(client));
  resolve->ctx = ctx;
  resolve->nameOrId = std::move(nameOrId);
  resolve->passes[1] = {std::move(user)};
  resolve->done = std::move(done);
  resolve->list(0);
}

std::shared_ptr<KioskFlow> KioskFlow::Start(std::string nameOrId, WaitLimits limits,
                                            KioskEvents events, Callback<Result<KioskMachine>> done,
                                            bool startAllowed) {
  std::shared_ptr<KioskFlow> flow(new KioskFlow());
  flow->startAllowed_ = startAllowed;
  flow->nameOrId_ = std::move(nameOrId);
  flow->limits_ = limits;
  flow->events_ = std::move(events);
  flow->done_ = std::move(done);
  // The first event comes from the main context, as every other.
  Defer([flow] { flow->stage(KioskStage::kConnecting); });
  daemon::NewClient(flow->ctx_,
                    [flow](Result<daemon::Client> client) { flow->connected(std::move(client)); });
  return flow;
}

KioskFlow::~KioskFlow() {
  // A run dropped before it ended leaves no connection behind.
  if (client_) (void)client_->Close();
}

void KioskFlow::AllowStart() {
  startAllowed_ = true;
  // Emptied before it runs, so a second AllowStart cannot send the start request again.
  if (auto start = std::exchange(heldStart_, nullptr)) start();
}

void KioskFlow::Cancel() {
  if (canceled_) return;
  // Set before the calls below, so that whatever they set off finds the run already over.
  canceled_ = true;
  events_ = {};
  done_ = nullptr;
  // The held start keeps the socket wait alive, and that wait's completion callback holds this
  // flow; left in place, the cycle would keep both from being freed.
  heldStart_ = nullptr;
  ctx_.Cancel();
  if (client_) (void)client_->Close();
}

void KioskFlow::stage(KioskStage stage) {
  // Each stage is reported once, when it begins.
  if (canceled_ || stage_ == stage) return;
  stage_ = stage;
  if (events_.stage) events_.stage(stage);
}

void KioskFlow::fail(Error error) {
  if (canceled_) return;
  // Closed on every way out but success, whose caller takes the connection.
  if (client_) (void)client_->Close();
  client_.reset();
  // Taken out of the member first: a Cancel from inside the callback then clears an empty done_,
  // not the function that is running.
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::unexpected(std::move(error)));
}

void KioskFlow::connected(Result<daemon::Client> client) {
  if (canceled_) {
    // Cancel ran before client_ was filled and could not close this connection.
    if (client) (void)client->Close();
    return;
  }
  if (!client) return fail(Error::Wrap("connecting to quorvel-system", client.error()));
  client_.emplace(std::move(*client));
  stage(KioskStage::kFinding);
  auto user = sessionUser();
  if (!user) return fail(Error::Wrap("resolving session user", user.error()));
  user_ = std::move(*user);
  resolveVM(ctx_, *client_, nameOrId_, user_,
            [self = shared_from_this()](Result<domain::VirtualMachine> vm) {
              self->resolved(std::move(vm));
            });
}

void KioskFlow::resolved(Result<domain::VirtualMachine> vm) {
  if (canceled_) return;
  if (!vm) return fail(vm.error());
  vm_.emplace(std::move(*vm));
  if (events_.named) events_.named(vm_->Name);
  // The named event may itself have canceled the run.
  if (canceled_) return;
  SocketEvents socketEvents;
  socketEvents.beforeStart = [weak = weak_from_this()](std::function<void()> go) {
    auto self = weak.lock();
    if (!self || self->canceled_) return;
    if (self->startAllowed_) return go();
    self->heldStart_ = std::move(go);
  };
  socketEvents.starting = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stage(KioskStage::kStarting);
  };
  socketEvents.waiting = [weak = weak_from_this()](std::chrono::milliseconds waited,
                                                   std::chrono::milliseconds limit) {
    auto self = weak.lock();
    if (!self || self->canceled_) return;
    // Comes before every search; stage() lets only the first through, while the waiting event
    // below goes out each time with the new elapsed time.
    self->stage(KioskStage::kWaiting);
    if (self->events_.waiting) self->events_.waiting(waited, limit);
  };
  ensureSpiceSocket(ctx_, *client_, *vm_, user_, limits_, std::move(socketEvents),
                    [self = shared_from_this()](Result<std::string> socket) {
                      self->located(std::move(socket));
                    });
}

void KioskFlow::located(Result<std::string> socket) {
  if (canceled_) return;
  if (!socket) return fail(socket.error());
  KioskMachine machine{std::move(*client_), std::move(*vm_), std::move(*socket)};
  // The connection is the caller's now; a client left here would be closed again by the
  // destructor.
  client_.reset();
  auto done = std::move(done_);
  done_ = nullptr;
  done(std::move(machine));
}

}  // namespace qd::kiosk
