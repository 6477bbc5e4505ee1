/*
 * Runs a program in a nested Wayland session without a screen: a headless weston, cage as weston's
 * client, and the program inside cage. SessionUser picks the account and wraps each command line
 * so that a root test drops to it, while the processes share one runtime directory, where their
 * sockets meet. CageSession needs weston up before it starts cage, then learns cage's display
 * names from a file that the program's shell writes; screenshots and commands run beside the
 * program depend on those names.
 */
#include "tests/support/wayland.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace qd::testing {

using namespace std::chrono_literals;

namespace {

// The environment of a process of the session: its own runtime directory
// and home, nothing of this process's display or buses.
ProcessOptions sessionOptions(const std::string &runtime_dir, const std::string &log) {
  ProcessOptions o;
  o.env["XDG_RUNTIME_DIR"] = runtime_dir;
  o.env["HOME"] = runtime_dir;
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  o.stderr_path = log;
  o.stdout_path = log + ".out";
  return o;
}

}  // namespace

// QD_TEST_USER counts only for root, which can switch accounts; a test run as uid 1000 gets uid
// 1000 whatever the variable says.
SessionUser SessionUser::ForTests() {
  const bool root = geteuid() == 0;
  const char *wanted = std::getenv("QD_TEST_USER");
  const passwd *pw = root ? getpwnam(wanted != nullptr ? wanted : "nobody") : getpwuid(geteuid());
  if (pw == nullptr) throw std::runtime_error("no account to run the session as");
  if (pw->pw_uid == 0) throw std::runtime_error("the session cannot run as root");
  return {pw->pw_name, pw->pw_uid, pw->pw_gid};
}

// Without root the ids cannot be changed, and ForTests has already picked the current account, so
// the command stays as it is. The closing "--" keeps setpriv from reading the command's own
// options.
std::vector<std::string> SessionUser::Run(const std::vector<std::string> &argv) const {
  if (geteuid() != 0) return argv;
  std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(gid), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void SessionUser::Own(const std::string &path) const {
  if (geteuid() != 0) return;
  if (chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot chown " + path);
  if (!std::filesystem::is_directory(path)) return;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
    // lchown changes a symbolic link itself, not the file it points to, which may lie outside this
    // tree.
    if (lchown(entry.path().c_str(), uid, gid) != 0) {
      throw std::runtime_error("cannot chown " + entry.path().string());
    }
  }
}

HeadlessWeston::HeadlessWeston(const SessionUser &user, const std::string &runtime_dir) {
  user.Own(dir_.Path());
  weston_ = Process(user.Run({"weston", "--backend=headless-backend.so", "--use-pixman",
                              std::string("--socket=") + kSocket, "--width=1280", "--height=800",
                              "--idle-time=0"}),
                    sessionOptions(runtime_dir, dir_.Sub("weston.log")));
  // The socket's appearance in the runtime directory is the sign that weston can take clients.
  if (!WaitUntil([&] { return std::filesystem::exists(runtime_dir + "/" + kSocket); }, 60s)) {
    throw std::runtime_error("weston did not start: " + Log());
  }
}

std::string HeadlessWeston::Log() const {
  return ReadFile(dir_.Sub("weston.log"));
}

// Points cage's wlroots at weston as its display, with software rendering and no input devices
// required. These values replace what the options already hold under the same names.
void NestCage(ProcessOptions &options, int outputs) {
  options.env["WAYLAND_DISPLAY"] = HeadlessWeston::kSocket;
  options.env["WLR_BACKENDS"] = "wayland";
  options.env["WLR_RENDERER"] = "pixman";
  options.env["WLR_LIBINPUT_NO_DEVICES"] = "1";
  options.env["WLR_WL_OUTPUTS"] = std::to_string(outputs);
}

std::optional<Image> GrimScreenshot(const SessionUser &user, const std::string &runtime_dir,
                                    const std::string &display, const std::string &output,
                                    const std::string &name) {
  const TempDir dir(TempDir::Reach::kEveryone);
  // grim runs as the session's account and writes its picture here, so that account must own the
  // directory.
  user.Own(dir.Path());
  const std::string ppm = dir.Sub("screenshot.ppm");
  ProcessOptions o = sessionOptions(runtime_dir, dir.Sub("grim.log"));
  o.env["WAYLAND_DISPLAY"] = display;
  std::vector<std::string> grim = {"grim", "-t", "ppm"};
  if (!output.empty()) grim.insert(grim.end(), {"-o", output});
  grim.push_back(ppm);
  const auto r = RunCommand(user.Run(grim), o, 30s);
  if (r.ExitCode() != 0) return std::nullopt;
  auto image = ReadPpm(ppm);
  // The directory goes when this function returns, so the picture is kept under its name before
  // that.
  if (image) KeepScreenshot(ppm, name);
  return image;
}

CageSession::CageSession(const SessionUser &user, const std::string &runtime_dir,
                         const std::vector<std::string> &argv, const ProcessOptions &options,
                         const CageOptions &cage_layout)
    : user_(user), runtime_dir_(runtime_dir), weston_(user, runtime_dir) {
  user_.Own(dir_.Path());
  // cage names its socket, and its Xwayland's display, in its program's
  // environment; a shell in between passes them on, and keeps the program's
  // standard error apart from cage's. On Xwayland the program is kept from
  // cage's own socket, which GTK would prefer.
  const std::string display_file = dir_.Sub("cage-display");
  // After the script, sh takes display_file as $0 and the program's command line as "$@", so no
  // argument needs quoting. The names are written before WAYLAND_DISPLAY is unset, and exec puts
  // the program in the shell's place, with the same process id.
  std::vector<std::string> child = {
      "sh", "-c",
      std::string("echo \"$WAYLAND_DISPLAY $DISPLAY\" > \"$0\" && ") +
          (cage_layout.xwayland ? "unset WAYLAND_DISPLAY && export GDK_BACKEND=x11 && " : "") +
          "exec \"$@\" 2>\"$0.stderr\"",
      display_file};
  child.insert(child.end(), argv.begin(), argv.end());
  std::vector<std::string> cage = {"cage", "--"};
  cage.insert(cage.end(), child.begin(), child.end());
  ProcessOptions cage_options = sessionOptions(runtime_dir_, dir_.Sub("cage.log"));
  // The caller's variables override the session's defaults, and NestCage's override both.
  for (const auto &[name, value] : options.env) cage_options.env[name] = value;
  NestCage(cage_options, cage_layout.outputs);
  cage_options.private_x11 = true;
  cage_ = Process(user_.Run(cage), cage_options);
  // The shell creates the file before it fills it, so the wait is for content, not existence. It
  // also stops when cage dies, to report that at once instead of after 60 seconds.
  if (!WaitUntil([&] { return !ReadFile(display_file).empty() || !cage_.Running(); }, 60s) ||
      !cage_.Running()) {
    throw std::runtime_error("cage did not start its program: " + Log());
  }
  // The line "wayland-1 :2" gives both names; if DISPLAY was empty there is no second word and
  // x_display_ is left alone.
  std::istringstream(ReadFile(display_file)) >> display_ >> x_display_;
}

CageSession::~CageSession() {
  // cage ends with its program and cleans up after itself, the lock file of
  // its X display in /tmp included; on SIGTERM, which Process::Stop sends it,
  // cage 0.1.4 aborts instead. Its children are the program and Xwayland.
  if (!cage_.Running()) return;
  // The kernel lists child process ids per thread, separated by spaces; the main thread's id
  // equals the process id.
  std::istringstream children(ReadFile("/proc/" + std::to_string(cage_.Pid()) + "/task/" +
                                       std::to_string(cage_.Pid()) + "/children"));
  bool ended = false;
  // kill stands before "|| ended" so that every child gets the signal; the other way round, the
  // first success would skip the rest.
  for (pid_t child; children >> child;) ended = kill(child, SIGTERM) == 0 || ended;
  if (ended) cage_.Wait(30s);
}

std::optional<Image> CageSession::Screenshot(const std::string &name) {
  // An empty output name leaves out grim's -o option, so the picture takes in all outputs.
  return ScreenshotOf("", name);
}

std::optional<Image> CageSession::ScreenshotOf(const std::string &output, const std::string &name) {
  return GrimScreenshot(user_, runtime_dir_, display_, output, name);
}

// Gives nullopt without root, which entering the namespaces takes, or once cage has ended. nsenter
// comes first and the change of account second, because the account could not enter them itself.
std::optional<CommandResult> CageSession::RunBesideTheProgram(
    const std::vector<std::string> &argv) {
  if (geteuid() != 0 || !cage_.Running()) return std::nullopt;
  std::vector<std::string> command = {"nsenter", "--target", std::to_string(cage_.Pid()),
                                      "--net",   "--mount",  "--"};
  const std::vector<std::string> as_user = user_.Run(argv);
  command.insert(command.end(), as_user.begin(), as_user.end());
  ProcessOptions o = sessionOptions(runtime_dir_, dir_.Sub("beside.log"));
  o.stderr_path.clear();
  o.stdout_path.clear();
  // sessionOptions withholds DISPLAY, so the command is given the one cage's Xwayland serves.
  o.env["DISPLAY"] = x_display_;
  return RunCommand(command, o, 30s);
}

std::string CageSession::ProgramStderr() const {
  // The shell in the constructor sends the program's standard error to "$0.stderr", with
  // cage-display as $0.
  return ReadFile(dir_.Sub("cage-display.stderr"));
}

std::string CageSession::Log() const {
  return "weston: " + weston_.Log() + "\ncage: " + ReadFile(dir_.Sub("cage.log"));
}

}  // namespace qd::testing
