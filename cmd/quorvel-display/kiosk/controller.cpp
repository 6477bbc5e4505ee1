#include "cmd/quorvel-display/kiosk/controller.h"

#include <utility>

#include "cmd/quorvel-display/kiosk/looking_glass.h"

namespace qd::kiosk {

std::string WaitingText(std::chrono::milliseconds waited) {
  return "Waiting for the machine's display… " + std::to_string(waited.count() / 1000) + " s";
}

KioskController::KioskController(std::string nameOrId, KioskView &view, KioskSettings settings)
    : nameOrId_(std::move(nameOrId)), view_(view), settings_(std::move(settings)) {
  if (!settings_.handOff) settings_.handOff = execLookingGlass;
}

KioskController::~KioskController() {
  if (flow_) flow_->Cancel();
  if (shown_) (void)shown_->client.Close();
}

void KioskController::Begin() {
  // The view may ask more than once (each time it is mapped, say).
  if (state_ == KioskState::kIdle) enter(KioskState::kFinding);
}

void KioskController::TryAgain() {
  if (state_ == KioskState::kFailed) enter(KioskState::kFinding);
}

void KioskController::Close() {
  if (state_ != KioskState::kEnded) enter(KioskState::kEnded);
}

void KioskController::Quit() {
  if (state_ != KioskState::kEnded) enter(KioskState::kEnded);
}

void KioskController::GuestEnded(const char *result) {
  if (state_ != KioskState::kShowing) return;
  // The connection stayed open while the guest was shown.
  (void)shown_->client.Close();
  shown_.reset();
  if (result == nullptr) return enter(KioskState::kEnded);
  fail(Error(result));
}

void KioskController::AllowStart() {
  settings_.holdStart = false;
  if (flow_) flow_->AllowStart();
}

void KioskController::StopRetrying() {
  settings_.retry = false;
  if (state_ == KioskState::kFailed) enter(KioskState::kEnded);
}

int KioskController::ExitStatus() const {
  // A view can end the run under a failure itself (its window is gone).
  return state_ == KioskState::kFailed ? 1 : exitStatus_;
}

void KioskController::enter(KioskState next) {
  const KioskState from = std::exchange(state_, next);
  switch (next) {
    case KioskState::kIdle:
      return;
    case KioskState::kFinding:
      // At once, not from the flow's first event: "Try Again" leaves the
      // failure page the moment it is pressed.
      view_.ShowStatus(kConnectingText, std::nullopt);
      flow_ = KioskFlow::Start(
          nameOrId_, settings_.limits, flowEvents(),
          [this](Result<KioskMachine> machine) { found(std::move(machine)); },
          !settings_.holdStart);
      return;
    case KioskState::kShowing:
      view_.ShowStatus(kOpeningText, std::nullopt);
      view_.ShowGuest("spice+unix://" + shown_->socket, shown_->vm.Name);
      return;
    case KioskState::kFailed:
      view_.ShowFailure(kFailureHeading, failure_);
      if (!settings_.retry) enter(KioskState::kEnded);
      return;
    case KioskState::kEnded:
      exitStatus_ = from == KioskState::kFailed ? 1 : 0;
      if (flow_) flow_->Cancel();
      flow_.reset();
      if (shown_) (void)shown_->client.Close();
      shown_.reset();
      view_.End();
      return;
  }
}

void KioskController::found(Result<KioskMachine> machine) {
  flow_.reset();
  if (!machine) return fail(machine.error());
  const domain::VirtualMachine &vm = machine->vm;
  if (vm.HasGPUPassthrough() && vm.GPUDriversInstalled()) {
    // Replaces the process when it succeeds; the page stays on screen until
    // then. The connection is close-on-exec.
    const Status handedOff = settings_.handOff(vm, machine->socket);
    (void)machine->client.Close();
    if (!handedOff) return fail(handedOff.error());
    return enter(KioskState::kEnded);
  }
  shown_.emplace(std::move(*machine));
  enter(KioskState::kShowing);
}

void KioskController::fail(const Error &error) {
  failure_ = error.Text();
  enter(KioskState::kFailed);
}

KioskEvents KioskController::flowEvents() {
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
  return events;
}

}  // namespace qd::kiosk
