// The kiosk session with a display: what the person sees while the flow runs,
// on failure, and until the guest's viewer ends. The words and the decisions
// are here; the window that shows them is the viewer's (KioskView).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "cmd/quorvel-display/kiosk_flow.h"
#include "internal/common/error.h"

namespace qd::launcher {

// The session window as the session sees it.
class KioskView {
 public:
  virtual ~KioskView() = default;
  // The machine's name, once known (empty: it has none).
  virtual void ShowName(const std::string &name) = 0;
  // A status line, with a bar filled to `fraction`, or a pulsing bar without one.
  virtual void ShowStatus(const std::string &text, std::optional<double> fraction) = 0;
  virtual void ShowFailure(const std::string &heading, const std::string &text) = 0;
  // The guest on `uri` in the window; the view calls GuestEnded when its
  // viewer ends.
  virtual void ShowGuest(const std::string &uri, const std::string &title) = 0;
  // Ends the window's main loop.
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

class KioskSession {
 public:
  // Hands a GPU-passthrough machine over to Looking Glass; returns only when
  // that failed. execLookingGlass in the program.
  using HandOff = std::function<Status(const domain::VirtualMachine &, const std::string &socket)>;

  // Each failure's text and a line break go to `err` when it happens.
  KioskSession(std::string nameOrId, KioskView &view, std::ostream &err, WaitLimits limits = {},
               HandOff handOff = nullptr);
  ~KioskSession();
  KioskSession(const KioskSession &) = delete;
  KioskSession &operator=(const KioskSession &) = delete;

  // The window's events.
  void Begin();
  void TryAgain();
  void Close();
  void Quit();
  void GuestEnded(const char *result);

  // The process's exit status once the session has ended: 1 when it ended
  // with a failure shown, else 0.
  int ExitStatus() const { return failed_ ? 1 : 0; }

 private:
  void start();
  void found(Result<KioskMachine> machine);
  void fail(const Error &error);
  void end();

  std::string nameOrId_;
  KioskView &view_;
  std::ostream &err_;
  WaitLimits limits_;
  HandOff handOff_;
  std::shared_ptr<KioskFlow> flow_;
  // The machine being shown, and the connection that found it.
  std::optional<KioskMachine> shown_;
  bool begun_ = false;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace qd::launcher
