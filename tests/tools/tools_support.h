// What the viewer-tools tests share beside the GTK test environment: a main
// window with its ViewerState, a driver for the windows that the tools open in
// nested main loops, and the two stand-ins (per-user service and portal
// program).
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/quorvel-display/viewer/tools.h"
#include "tests/support/gtk_environment.h"
#include "tests/support/log_check.h"
#include "tests/support/servers.h"

namespace qd::testing {

// A main window and the ViewerState that the tools get; the state is freed in
// the window's "destroy" handler, as the viewer's teardown does.
class ViewerToolsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh main window and state, for a test that ends the viewer more than
  // once.
  void NewViewer();
  // Destroys the main window, which frees the state.
  void EndViewer();

  GtkWidget *main_window_ = nullptr;  // cleared when the window is destroyed
  ViewerState *state_ = nullptr;      // freed with the window
};

// Polls from the main loop, including the nested loops of dialogs, and runs each
// step once its `find` yields a widget. A step that finds nothing for a long
// while fails the test and answers every open dialog, so a test never hangs.
class UiDriver {
 public:
  using Find = std::function<GtkWidget *()>;
  using Act = std::function<void(GtkWidget *)>;

  UiDriver();
  ~UiDriver();
  UiDriver(const UiDriver &) = delete;
  UiDriver &operator=(const UiDriver &) = delete;

  UiDriver &Then(std::string what, Find find, Act act);
  // True when every step ran; names the first that did not otherwise.
  ::testing::AssertionResult Done() const;
  // Turns the main loop until every step ran, or the driver gave up on one.
  ::testing::AssertionResult PumpUntilDone();

 private:
  struct Step {
    std::string what;
    Find find;
    Act act;
  };
  static gboolean tick(gpointer self);
  std::vector<Step> steps_;
  size_t next_ = 0;
  guint source_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
};

// Visible toplevel windows of a type (and with a title, when given).
GtkWidget *FindToplevel(GType type, const char *title = nullptr);
// Clicks the button of a dialog's response.
void ClickResponse(GtkWidget *dialog, int response);
// Clicks a button the way GTK's event handling does: holding a reference, as a
// handler may destroy the button.
void Click(GtkWidget *button);
// Closes a window as the window manager's close button does, at once (where
// gtk_window_close would wait for an idle callback).
void CloseWindow(GtkWidget *window);

// What a message dialog showed.
struct MessageSeen {
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::string text;
  std::optional<std::string> secondary;
  bool modal = false;
  GtkWindow *transient_for = nullptr;
  bool secondary_use_markup = false;
};
MessageSeen ReadMessageDialog(GtkWidget *dialog);

// The stand-in portal program on PATH, and its answer for the next run.
struct PortalAnswer {
  std::string out{};
  std::string err{};
  int status = 0;
  std::string signal{};  // a signal name ("KILL"); ends the program that way
  // The program waits for ReleasePortal() before it answers, for at most 20 s.
  bool gated = false;
};
enum class PortalInstall { kExecutable, kNotExecutable, kMissing };
void InstallPortal(PortalInstall how, const PortalAnswer &answer = {});
// The arguments of the portal's last run, or nothing when it did not run.
std::optional<std::vector<std::string>> PortalArgv();
std::string PortalStdin();
// Whether the portal's last run is still a live process.
bool PortalRunning();
// Lets a gated portal run answer.
void ReleasePortal();
// Kills the portal's last run if it is still running.
void KillPortal();

// One share as the service lists it.
struct Share {
  std::string doc_id;
  std::string name;
  std::string detail;
};
// GVariant text of a ListSharedFiles reply listing `shares`.
std::string ListReply(const std::vector<Share> &shares);

struct ServiceScenario {
  std::string list_reply{};  // GVariant text; empty: no shares
  std::string list_error_name{};
  std::string list_error_message{};
  int list_delay_ms = 0;
  bool list_hold = false;  // every call waits for Release("ListSharedFiles")
  std::string unshare_fail_id{};
  std::string unshare_error_name{};
  std::string unshare_error_message{};
  int unshare_delay_ms = 0;
  bool unshare_hold = false;  // every call waits for Release("UnshareFile")
};

// The stand-in per-user service on a bus, answering as its scenario says.
class UserService {
 public:
  UserService(const SessionBus &bus, const ServiceScenario &scenario);
  // The calls received so far, each as "<method> <parameters as GVariant text>".
  std::vector<std::string> Calls() const;
  // Answers the oldest held call of `method`; false when none is held.
  bool Release(const std::string &method) const;
  // The unique bus names of the callers that are still on the bus.
  std::vector<std::string> CallersOnBus() const;

 private:
  std::string bus_address_;
  TempDir dir_;
  Process process_;
};

// The GVariant text under which the service records an UnshareFile call.
std::string UnshareCall(const std::string &doc_id);

// A regular file of the given name in a fresh directory.
class ChosenFile {
 public:
  explicit ChosenFile(const std::string &name);
  const std::string &Path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace qd::testing
