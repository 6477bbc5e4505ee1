#include "cmd/quorvel-display/kiosk_session.h"

#include <utility>

#include "cmd/quorvel-display/looking_glass.h"

namespace qd::launcher {

std::string WaitingText(std::chrono::milliseconds waited) {
  return "Waiting for the machine's display… " + std::to_string(waited.count() / 1000) + " s";
}

KioskSession::KioskSession(std::string nameOrId, KioskView &view, std::ostream &err,
                           WaitLimits limits, HandOff handOff)
    : nameOrId_(std::move(nameOrId)),
      view_(view),
      err_(err),
      limits_(limits),
      handOff_(handOff ? std::move(handOff) : HandOff(execLookingGlass)) {}

KioskSession::~KioskSession() {
  if (flow_) flow_->Cancel();
  if (shown_) (void)shown_->client.Close();
}

void KioskSession::Begin() {
  // The window asks each time it is mapped; the session begins once.
  if (begun_) return;
  begun_ = true;
  start();
}

void KioskSession::TryAgain() {
  if (ended_ || flow_ || shown_) return;
  start();
}

void KioskSession::Close() {
  end();
}

void KioskSession::Quit() {
  end();
}

void KioskSession::GuestEnded(const char *result) {
  if (!shown_) return;
  // The connection stayed open while the guest was shown.
  (void)shown_->client.Close();
  shown_.reset();
  if (result == nullptr) return end();
  fail(Error(result));
}

void KioskSession::start() {
  failed_ = false;
  // At once, not from the flow's first event: "Try Again" leaves the failure
  // page the moment it is pressed.
  view_.ShowStatus(kConnectingText, std::nullopt);
  KioskEvents events;
  events.stage = [this](KioskStage stage) {
    switch (stage) {
      case KioskStage::kConnecting:
        return;  // shown already
      case KioskStage::kFinding:
        return view_.ShowStatus(kFindingText, std::nullopt);
      case KioskStage::kStarting:
        return view_.ShowStatus(kStartingText, std::nullopt);
      case KioskStage::kWaiting:
        return;  // the waiting event follows with the time
    }
  };
  events.named = [this](const std::string &name) { view_.ShowName(name); };
  events.waiting = [this](std::chrono::milliseconds waited, std::chrono::milliseconds limit) {
    const double fraction =
        limit.count() > 0 ? static_cast<double>(waited.count()) / limit.count() : 1.0;
    view_.ShowStatus(WaitingText(waited), fraction);
  };
  flow_ = KioskFlow::Start(nameOrId_, limits_, std::move(events),
                           [this](Result<KioskMachine> machine) { found(std::move(machine)); });
}

void KioskSession::found(Result<KioskMachine> machine) {
  flow_.reset();
  if (!machine) return fail(machine.error());
  const domain::VirtualMachine &vm = machine->vm;
  if (vm.HasGPUPassthrough() && vm.GPUDriversInstalled()) {
    // Replaces the process when it succeeds; the page stays on screen until
    // then. The connection is close-on-exec.
    Status handedOff = handOff_(vm, machine->socket);
    (void)machine->client.Close();
    if (!handedOff) return fail(handedOff.error());
    return end();
  }
  shown_.emplace(std::move(*machine));
  view_.ShowStatus(kOpeningText, std::nullopt);
  view_.ShowGuest("spice+unix://" + shown_->socket, shown_->vm.Name);
}

void KioskSession::fail(const Error &error) {
  failed_ = true;
  // Each failure is told once, when it happens: nobody may be there to read
  // the page, and the line is what a log keeps.
  err_ << error.Text() << '\n';
  err_.flush();
  view_.ShowFailure(kFailureHeading, error.Text());
}

void KioskSession::end() {
  if (ended_) return;
  ended_ = true;
  if (flow_) flow_->Cancel();
  flow_.reset();
  view_.End();
}

}  // namespace qd::launcher
