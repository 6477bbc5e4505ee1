#include "tests/tools/tools_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

namespace qd::testing {

using namespace std::chrono_literals;

namespace {

// The GTK test environment, with two directories for the portal stand-in: the
// one that holds it, first on PATH, and the one through which the tests tell
// it how to answer and read what it received.
class ToolsEnvironment : public GtkEnvironment {
 public:
  ToolsEnvironment() : GtkEnvironment(SessionBusLife::kPerTest) {}
  void SetUp() override {
    GtkEnvironment::SetUp();
    bin_dir = Dir("bin");
    portal_dir = Dir("portal");
    for (const std::string &dir : {bin_dir, portal_dir}) {
      if (mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("cannot create " + dir);
    }
    const char *path = std::getenv("PATH");
    setenv("PATH", (bin_dir + ":" + (path ? path : "")).c_str(), 1);
    setenv("QD_PORTAL_DIR", portal_dir.c_str(), 1);
  }

  // Static, so that the free functions below can reach the directories without the environment
  // object. Both are empty until SetUp has run.
  static inline std::string bin_dir;
  static inline std::string portal_dir;
};

// The variable exists only for its initializer, which registers the environment before main runs.
// GoogleTest takes ownership of the object.
[[maybe_unused]] ::testing::Environment *const tools_environment =
    ::testing::AddGlobalTestEnvironment(new ToolsEnvironment);

// Gets the address of the fixture's pointer, not the state itself, so it can clear that pointer as
// well. A repeated "destroy" signal then deletes null, which does nothing.
void onMainWindowDestroy(GtkWidget *, ViewerState **state) {
  delete std::exchange(*state, nullptr);
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives no lines.
std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

void ViewerToolsTest::SetUp() {
  NewViewer();
  // The default answer is exit status 0 with no output. Installing it here also clears what the
  // previous test left behind.
  InstallPortal(PortalInstall::kExecutable);
}

void ViewerToolsTest::NewViewer() {
  // Does nothing on the first call; later it frees the old window and state before the pointers
  // are overwritten.
  EndViewer();
  main_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(main_window_), "Viewer");
  gtk_window_set_default_size(GTK_WINDOW(main_window_), 640, 480);
  state_ = new ViewerState;
  state_->main_window = main_window_;
  // As in the viewer, the state goes with the main window.
  g_signal_connect(main_window_, "destroy", G_CALLBACK(onMainWindowDestroy), &state_);
  // Clears main_window_ when something other than EndViewer destroys the window, so that EndViewer
  // does not touch a dead widget.
  g_object_add_weak_pointer(G_OBJECT(main_window_), reinterpret_cast<gpointer *>(&main_window_));
  gtk_widget_show_all(main_window_);
}

void ViewerToolsTest::TearDown() {
  EndViewer();
  // A portal that a failed test left running; its reaping needs the main loop.
  KillPortal();
  Pump([] { return !PortalRunning(); });
  DrainMainLoop();
}

void ViewerToolsTest::EndViewer() {
  if (main_window_ == nullptr) return;
  // The weak pointer is removed while main_window_ still holds the window, and the member is
  // cleared before the destruction starts. Handlers that run during the destruction therefore
  // already see null, and the local copy keeps the pointer for the last call.
  GtkWidget *window = main_window_;
  g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer *>(&main_window_));
  main_window_ = nullptr;
  gtk_widget_destroy(window);
}

UiDriver::UiDriver() : last_progress_(std::chrono::steady_clock::now()) {
  GSource *source = g_timeout_source_new(20);
  // Acts may run nested main loops (a handler that shows a dialog); the
  // driver keeps working inside them.
  g_source_set_can_recurse(source, TRUE);
  g_source_set_callback(source, tick, this, nullptr);
  // Attached to the default main context, which keeps its own reference, so the local one can be
  // dropped. The source holds a plain pointer to this object, which is why the destructor must
  // remove it.
  source_ = g_source_attach(source, nullptr);
  g_source_unref(source);
}

UiDriver::~UiDriver() {
  // The id is still valid here because tick returns G_SOURCE_CONTINUE on every path, so GLib does
  // not drop the source by itself.
  g_source_remove(source_);
}

// Steps may be added after earlier ones have run, but the waiting time counts from the last
// handled window, not from this call. Do not call it from a running act: the act is stored in
// steps_, and growing the vector could move it.
UiDriver &UiDriver::Then(std::string what, Find find, Act act) {
  steps_.push_back({std::move(what), std::move(find), std::move(act)});
  return *this;
}

::testing::AssertionResult UiDriver::Done() const {
  if (next_ >= steps_.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "never saw: " << steps_[next_].what;
}

::testing::AssertionResult UiDriver::PumpUntilDone() {
  // The driver gives up on a step well before this.
  Pump([this] { return next_ >= steps_.size(); }, 60s);
  return Done();
}

gboolean UiDriver::tick(gpointer data) {
  auto *self = static_cast<UiDriver *>(data);
  const auto now = std::chrono::steady_clock::now();
  // This also holds for a driver without any steps, so merely having one makes a dialog an error.
  if (self->next_ >= self->steps_.size()) {
    // Every expected window was handled: any further dialog is unexpected.
    if (GtkWidget *dialog = FindToplevel(GTK_TYPE_DIALOG)) {
      const char *title = gtk_window_get_title(GTK_WINDOW(dialog));
      ADD_FAILURE() << "unexpected dialog \"" << (title ? title : "") << "\" of type "
                    << G_OBJECT_TYPE_NAME(dialog);
      // Ends a nested gtk_dialog_run, so the code under test returns and the test fails instead of
      // hanging.
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
    }
    return G_SOURCE_CONTINUE;
  }
  const Step &step = self->steps_[self->next_];
  if (GtkWidget *widget = step.find()) {
    // Advanced before the act, because the act may open a dialog whose nested loop calls tick
    // again. That inner call must look for the next step, not repeat this one.
    ++self->next_;
    self->last_progress_ = now;
    step.act(widget);
    return G_SOURCE_CONTINUE;
  }
  // The clock starts at construction and restarts with each step handled, so the limit applies to
  // a single wait. Dropping the remaining steps sends later ticks into the branch above, which
  // answers open dialogs.
  if (now - self->last_progress_ > 30s) {
    ADD_FAILURE() << "gave up waiting for: " << step.what;
    // Unblock the code under test; Done() keeps naming the missed step.
    self->steps_.resize(self->next_);
  }
  return G_SOURCE_CONTINUE;
}

// Returns the first match without adding a reference, so the pointer should be used at once.
// Hidden windows are skipped: a dialog that is hidden but not yet destroyed does not count as
// open.
GtkWidget *FindToplevel(GType type, const char *title) {
  GList *toplevels = gtk_window_list_toplevels();
  GtkWidget *found = nullptr;
  for (GList *l = toplevels; l != nullptr && found == nullptr; l = l->next) {
    GtkWidget *window = GTK_WIDGET(l->data);
    if (!G_TYPE_CHECK_INSTANCE_TYPE(window, type) || !gtk_widget_get_visible(window)) continue;
    if (title != nullptr && g_strcmp0(gtk_window_get_title(GTK_WINDOW(window)), title) != 0) {
      continue;
    }
    found = window;
  }
  // Frees the list only; GTK keeps ownership of the windows in it.
  g_list_free(toplevels);
  return found;
}

void Click(GtkWidget *button) {
  g_object_ref(button);
  gtk_button_clicked(GTK_BUTTON(button));
  g_object_unref(button);
}

void ClickResponse(GtkWidget *dialog, int response) {
  GtkWidget *button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  // Without a button the dialog is still answered, since a nested loop waiting for a response
  // would otherwise block the test.
  if (button == nullptr) {
    ADD_FAILURE() << "the dialog has no button for response " << response;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
    return;
  }
  Click(button);
}

void CloseWindow(GtkWidget *window) {
  GdkEvent *event = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops a reference on the event's window, so the event needs one of its own. The
  // widget must be realized, or it has no GdkWindow.
  event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->any.send_event = TRUE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

MessageSeen ReadMessageDialog(GtkWidget *dialog) {
  MessageSeen seen;
  g_autofree char *text = nullptr;
  g_autofree char *secondary = nullptr;
  // g_object_get writes a full gboolean, which is an int; pointing it at the bool field would
  // overwrite the memory next to it.
  gboolean use_markup = FALSE;
  g_object_get(dialog, "message-type", &seen.type, "text", &text, "secondary-text", &secondary,
               "secondary-use-markup", &use_markup, nullptr);
  seen.text = text ? text : "";
  // GTK reports null when no secondary text was set. Keeping that apart from an empty string lets
  // tests require that there is none.
  if (secondary != nullptr) seen.secondary = secondary;
  seen.secondary_use_markup = use_markup;
  seen.modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  seen.transient_for = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  return seen;
}

void InstallPortal(PortalInstall how, const PortalAnswer &answer) {
  namespace fs = std::filesystem;
  const fs::path program = fs::path(ToolsEnvironment::bin_dir) / "quorvel-portal";
  // fs::copy_file fails when the target exists, so the old program goes first; removing a missing
  // file is not an error.
  fs::remove(program);
  if (how != PortalInstall::kMissing) {
    fs::copy_file(QD_PORTAL_STANDIN, program);
    // Mode 0644 leaves a file that is found on PATH but cannot be executed, which gives
    // "Permission denied" rather than "No such file or directory".
    chmod(program.c_str(), how == PortalInstall::kExecutable ? 0755 : 0644);
  }
  // Removes both the old answer and the records of the last run, such as argv and pid. Without
  // this, PortalArgv would report an earlier run.
  for (const auto &entry : fs::directory_iterator(ToolsEnvironment::portal_dir))
    fs::remove(entry.path());
  const std::string dir = ToolsEnvironment::portal_dir + "/";
  if (!answer.out.empty()) WriteFile(dir + "stdout", answer.out);
  if (!answer.err.empty()) WriteFile(dir + "stderr", answer.err);
  if (!answer.signal.empty()) WriteFile(dir + "signal", answer.signal);
  WriteFile(dir + "status", std::to_string(answer.status));
  // The named pipe exists only for gated answers, so ReleasePortal fails for a run that was not
  // gated.
  if (answer.gated && mkfifo((dir + "gate").c_str(), 0600) != 0) {
    throw std::runtime_error("cannot create the portal's gate");
  }
}

std::optional<std::vector<std::string>> PortalArgv() {
  const std::string path = ToolsEnvironment::portal_dir + "/argv";
  // A missing file means that the portal did not run; an empty file would give an empty list
  // instead.
  if (access(path.c_str(), F_OK) != 0) return std::nullopt;
  const std::string text = ReadFile(path);
  std::vector<std::string> argv;
  size_t start = 0;
  // Each argument ends with a NUL byte, so blanks and newlines inside one do not split it:
  // "share", NUL, "/tmp/a b", NUL gives two entries.
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    argv.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

std::string PortalStdin() {
  return ReadFile(ToolsEnvironment::portal_dir + "/stdin");
}

namespace {

// The process id of the portal's last run, or 0.
pid_t portalPid() {
  const std::string text = ReadFile(ToolsEnvironment::portal_dir + "/pid");
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

}  // namespace

bool PortalRunning() {
  const pid_t pid = portalPid();
  if (pid == 0) return false;
  // A process that has ended but is not reaped yet counts as ended.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t end_of_name = stat.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
         stat[end_of_name + 2] != 'Z';
}

void ReleasePortal() {
  // A line written before the portal has the gate open would be lost.
  const std::string waiting = ToolsEnvironment::portal_dir + "/waiting";
  if (!WaitUntil([&] { return access(waiting.c_str(), F_OK) == 0; }, 20s)) {
    throw std::runtime_error("the portal never reached its gate");
  }
  // Opened for reading and writing, so that the open never blocks.
  const int fd = open((ToolsEnvironment::portal_dir + "/gate").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("the portal has no gate");
  // A write this short to a pipe is not split, so anything but 3 means that nothing usable
  // arrived.
  const bool written = write(fd, "go\n", 3) == 3;
  close(fd);
  if (!written) throw std::runtime_error("cannot write to the portal's gate");
}

void KillPortal() {
  // The check also guards against process id 0, for which kill would signal the test's own process
  // group.
  if (PortalRunning()) kill(portalPid(), SIGKILL);
}

std::string ListReply(const std::vector<Share> &shares) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sss)"));
  for (const auto &share : shares) {
    g_variant_builder_add(&builder, "(sss)", share.doc_id.c_str(), share.name.c_str(),
                          share.detail.c_str());
  }
  g_autoptr(GVariant) reply = g_variant_ref_sink(g_variant_new("(a(sss))", &builder));
  // Printed with type annotations, because an empty list would otherwise lose its element type: no
  // shares gives "(@a(sss) [],)", which can still be parsed.
  g_autofree char *text = g_variant_print(reply, TRUE);
  return text;
}

std::string UnshareCall(const std::string &doc_id) {
  g_autoptr(GVariant) parameters = g_variant_ref_sink(g_variant_new("(s)", doc_id.c_str()));
  // A tuple of one prints with a trailing comma, so the id abc gives "UnshareFile ('abc',)".
  g_autofree char *text = g_variant_print(parameters, FALSE);
  return std::string("UnshareFile ") + text;
}

UserService::UserService(const SessionBus &bus, const ServiceScenario &scenario)
    : bus_address_(bus.Address()) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  auto set = [&](const char *group, const char *key, const std::string &value) {
    // An empty value writes no key, so the service sees an unset entry rather than an empty one.
    // Delays and holds below are likewise written only when set.
    if (!value.empty()) g_key_file_set_string(file, group, key, value.c_str());
  };
  auto setDelay = [&](const char *group, int delay_ms) {
    if (delay_ms > 0) g_key_file_set_integer(file, group, "delay-ms", delay_ms);
  };
  auto setHold = [&](const char *group, bool hold) {
    if (hold) g_key_file_set_boolean(file, group, "hold", TRUE);
  };
  set("ListSharedFiles", "reply", scenario.list_reply);
  set("ListSharedFiles", "error-name", scenario.list_error_name);
  set("ListSharedFiles", "error-message", scenario.list_error_message);
  setDelay("ListSharedFiles", scenario.list_delay_ms);
  setHold("ListSharedFiles", scenario.list_hold);
  set("UnshareFile", "fail-id", scenario.unshare_fail_id);
  set("UnshareFile", "error-name", scenario.unshare_error_name);
  set("UnshareFile", "error-message", scenario.unshare_error_message);
  setDelay("UnshareFile", scenario.unshare_delay_ms);
  setHold("UnshareFile", scenario.unshare_hold);
  g_autofree char *text = g_key_file_to_data(file, nullptr, nullptr);
  // The scenario must be complete on disk before the process starts, as its path is the first
  // argument.
  WriteFile(dir_.Sub("scenario"), text);

  ProcessOptions options;
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.Address();
  options.stdout_path = dir_.Sub("ready");
  options.stderr_path = dir_.Sub("log");
  // process_ is declared after dir_ and is therefore destroyed first, while the directory holding
  // its files still exists.
  process_ = Process(
      {QD_USER_SERVICE, dir_.Sub("scenario"), dir_.Sub("calls"), dir_.Sub("callers")}, options);
  // The service's standard output goes to this file. Waiting for the whole line keeps a test from
  // calling the service too early; on a timeout the exception carries the service's log.
  if (!WaitUntil([&] { return ReadFile(dir_.Sub("ready")) == "ready\n"; }, 15s)) {
    throw std::runtime_error("the user service did not start: " + ReadFile(dir_.Sub("log")));
  }
}

std::vector<std::string> UserService::Calls() const {
  // Reads the file anew each time, so the result is a snapshot that can grow between calls.
  return splitLines(ReadFile(dir_.Sub("calls")));
}

bool UserService::Release(const std::string &method) const {
  // A connection of its own, so that the release does not depend on the
  // connection of the code under test.
  g_autoptr(GDBusConnection) conn = g_dbus_connection_new_for_address_sync(
      bus_address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (conn == nullptr) return false;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      conn, "io.lumbrix.Quorvel.User", "/io/lumbrix/Quorvel/Test", "io.lumbrix.Quorvel.Test",
      "Release", g_variant_new("(s)", method.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  // Closed right away, so that this helper connection does not linger on the bus beside the ones
  // under test.
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  // An error reply or the 5 s timeout leaves the reply null, which counts as not released.
  return reply != nullptr;
}

std::vector<std::string> UserService::CallersOnBus() const {
  return splitLines(ReadFile(dir_.Sub("callers")));
}

// dir_ is declared before path_ and so already exists when the path is built from it.
ChosenFile::ChosenFile(const std::string &name) : path_(dir_.Sub(name)) {
  WriteFile(path_, "shared content\n");
}

}  // namespace qd::testing
