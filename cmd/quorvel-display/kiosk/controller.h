// The kiosk controller: one kiosk run, from the first moment to its exit
// status, in named states. It decides what happens and what the person is
// told; a view renders it: the kiosk window on a display, standard error
// without one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/quorvel-display/kiosk/flow.h"
#include "internal/common/error.h"

namespace qd::kiosk {

// What a kiosk run shows, as the controller tells it.
class KioskView {
 public:
  virtual ~KioskView() = default;
  // The machine's name, once known (empty: it has none).
  virtual void ShowName(const std::string &name) = 0;
  // A status line, with a bar filled to `fraction`, or a pulsing bar without one.
  virtual void ShowStatus(const std::string &text, std::optional<double> fraction) = 0;
  // A failure: the view tells it once, as a line of `text` on standard error
  // too, when it is first shown.
  virtual void ShowFailure(const std::string &heading, const std::string &text) = 0;
  // The guest on `uri`; the view calls the controller's GuestEnded when the
  // guest's viewer ends, or when it cannot show it, from the main loop.
  virtual void ShowGuest(const std::string &uri, const std::string &title) = 0;
  // The run has ended.
  virtual void End() = 0;
};

// Texts of the page.
inline constexpr char kConnectingText[] = "Connecting to the system service…";
inline constexpr char kFindingText[] = "Finding the machine…";
inline constexpr char kStartingText[] = "Starting the machine…";
inline constexpr char kOpeningText[] = "Opening the machine's display…";
inline constexpr char kFailureHeading[] = "The machine could not be shown";
// "Waiting for the machine's display… 12 s"
std::string WaitingText(std::chrono::milliseconds waited);

// The states of a kiosk run. Every transition goes through the controller's
// enter().
enum class KioskState {
  kIdle,     // not begun: the view is not on screen yet
  kFinding,  // the flow runs: the daemon, the machine, its socket
  kShowing,  // the guest is shown (or its viewer opening)
  kFailed,   // a failure is shown; Try Again or Close comes next
  kEnded,    // over; the exit status is known
};

// Hands a GPU-passthrough machine over to Looking Glass; returns only when
// that failed. execLookingGlass in the program.
using HandOff = std::function<Status(const domain::VirtualMachine &, const std::string &socket)>;

struct KioskSettings {
  WaitLimits limits = {};
  HandOff handOff = nullptr;
  // Whether a failure waits on the view for Try Again or Close; without, a
  // failure ends the run (there is nobody to ask).
  bool retry = true;
  // Whether the machine waits to be started until AllowStart: the view may
  // yet turn out unable to show it.
  bool holdStart = false;
};

class KioskController {
 public:
  KioskController(std::string nameOrId, KioskView &view, KioskSettings settings);
  ~KioskController();
  KioskController(const KioskController &) = delete;
  KioskController &operator=(const KioskController &) = delete;

  // The run begins, once.
  void Begin();
  // "Try Again" on the failure page.
  void TryAgain();
  // "Close" on the failure page, or Escape there.
  void Close();
  // Ctrl+Alt+Q, or the window closed while the page shows.
  void Quit();
  // The guest's viewer has ended: `result` is its failure, or NULL.
  void GuestEnded(const char *result);
  // The view can show a machine: the flow may start one from now on.
  void AllowStart();
  // The view can no longer ask for Try Again: a failure shown ends the run,
  // and so does every one that follows.
  void StopRetrying();

  KioskState State() const { return state_; }
  // The process's exit status once the run has ended: 1 when it ended on a
  // failure, else 0.
  int ExitStatus() const;

 private:
  void enter(KioskState next);
  void found(Result<KioskMachine> machine);
  void fail(const Error &error);
  KioskEvents flowEvents();

  std::string nameOrId_;
  KioskView &view_;
  KioskSettings settings_;
  KioskState state_ = KioskState::kIdle;
  int exitStatus_ = 0;
  // In kFinding: the flow.
  std::shared_ptr<KioskFlow> flow_;
  // In kShowing: the machine shown, and the daemon connection that found it,
  // open while the guest shows.
  std::optional<KioskMachine> shown_;
  // In kFailed: what failed.
  std::string failure_;
};

}  // namespace qd::kiosk
