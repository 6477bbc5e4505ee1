#include "cmd/quorvel-display-session/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

extern char **environ;

namespace qd::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the processes of a session that is to end have after SIGTERM
// before SIGKILL.
constexpr auto kGrace = 5s;

// The signals passed on to the kiosk program.
constexpr int kForwarded[] = {SIGTERM, SIGHUP, SIGINT};

std::unexpected<Error> failWithErrno(const std::string &what, int error) {
  return std::unexpected(Error(what + ": " + std::strerror(error)));
}

// A descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// SIGCHLD and the forwarded signals, taken from a signalfd rather than by
// handlers while this lives; the children start with none of them blocked.
class SignalWatch {
 public:
  SignalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGCHLD);
    for (int sig : kForwarded) sigaddset(&set_, sig);
    sigprocmask(SIG_BLOCK, &set_, &previous_);
    fd_ = Fd(signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~SignalWatch() {
    fd_.Reset();
    sigprocmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalWatch(const SignalWatch &) = delete;
  SignalWatch &operator=(const SignalWatch &) = delete;

  bool Ok() const { return fd_.Get() >= 0; }
  int Get() const { return fd_.Get(); }
  // The signals that came since the last call, in order.
  std::vector<int> Take() {
    std::vector<int> signals;
    signalfd_siginfo info;
    while (read(fd_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      signals.push_back(static_cast<int>(info.ssi_signo));
    }
    return signals;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
  Fd fd_;
};

// Starts `argv` with the environment `env`. `own_group` puts it in a process
// group of its own; `keep` is a descriptor that it inherits (or -1). What
// runs between fork and exec is async-signal-safe: everything is prepared
// before, and a failed exec sends its errno through a close-on-exec pipe.
Result<pid_t> spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    bool own_group, int keep) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char *> envp;
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) return failWithErrno("cannot run " + argv[0], errno);
  Fd exec_read(exec_pipe[0]);
  Fd exec_write(exec_pipe[1]);

  const pid_t pid = fork();
  if (pid < 0) return failWithErrno("cannot run " + argv[0], errno);
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    if (keep >= 0) fcntl(keep, F_SETFD, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(args[0], args.data(), envp.data());
    const int error = errno;
    (void)!write(exec_write.Get(), &error, sizeof error);
    _exit(127);
  }
  // Both sides set the group, so that it exists before either goes on.
  if (own_group) setpgid(pid, pid);
  exec_write.Reset();
  int error = 0;
  ssize_t n;
  while ((n = read(exec_read.Get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    waitpid(pid, nullptr, 0);
    return failWithErrno("cannot run " + argv[0], error);
  }
  return pid;
}

std::vector<std::string> environmentWith(const std::string &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(std::string(kReportFdVariable) + "=")) continue;
    env.emplace_back(*e);
  }
  if (!extra.empty()) env.push_back(extra);
  return env;
}

Ending endingOf(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return {128 + WTERMSIG(wait_status), WTERMSIG(wait_status)};
  }
  return {WEXITSTATUS(wait_status), 0};
}

std::string describe(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return std::string("killed by signal ") + std::to_string(WTERMSIG(wait_status)) + " (" +
           strsignal(WTERMSIG(wait_status)) + ")";
  }
  return "exit status " + std::to_string(WEXITSTATUS(wait_status));
}

// The processes whose parent this process is now: its children, and the
// orphans it adopted.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
  }
  return pids;
}

void reapAll() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Ends whatever of the session is left: SIGTERM to every child, SIGKILL to
// those still there after the grace period, until none is left.
void endLeftovers(SignalWatch &signals) {
  const auto kill_at = Clock::now() + kGrace;
  std::vector<pid_t> told;
  while (true) {
    reapAll();
    const std::vector<pid_t> left = children();
    if (left.empty()) return;
    const bool late = Clock::now() >= kill_at;
    for (pid_t pid : left) {
      if (late) {
        kill(pid, SIGKILL);
      } else if (std::find(told.begin(), told.end(), pid) == told.end()) {
        kill(pid, SIGTERM);
        told.push_back(pid);
      }
    }
    // Woken by SIGCHLD; the other signals are moot now.
    pollfd p{signals.Get(), POLLIN, 0};
    const auto wait =
        late ? 100ms
             : std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now()) + 1ms;
    poll(&p, 1, static_cast<int>(wait.count()));
    signals.Take();
  }
}

// The reporter's lines, as the outer side reads them.
struct Report {
  pid_t Kiosk = -1;
  std::optional<int> WaitStatus;
  std::string Pending;

  void Read(std::string_view data) {
    Pending.append(data);
    size_t end;
    while ((end = Pending.find('\n')) != std::string::npos) {
      line(std::string_view(Pending).substr(0, end));
      Pending.erase(0, end + 1);
    }
  }

 private:
  void line(std::string_view text) {
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return;
    const std::string_view word = text.substr(0, space);
    const std::string_view number = text.substr(space + 1);
    int value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || value < 0) return;
    if (word == "pid" && value > 0) {
      Kiosk = value;
    } else if (word == "exit" && value <= 255) {
      WaitStatus = W_EXITCODE(value, 0);
    } else if (word == "signal" && value > 0 && value < NSIG) {
      WaitStatus = W_EXITCODE(0, value);
    }
  }
};

// Marks every descriptor above the standard three close-on-exec.
void closeOnExec() {
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag.
  std::vector<int> fds;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename();
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd > 2) fds.push_back(fd);
  }
  for (int fd : fds) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void writeAll(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Result<Ending> Supervise(const std::vector<std::string> &argv, bool reported) {
  // Orphans of the session (a bus that dbus-run-session left to end on its
  // own, whatever the kiosk program started) become this process's children.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  SignalWatch signals;
  if (!signals.Ok()) return failWithErrno("watching signals", errno);

  Fd report_read, report_write;
  std::string variable;
  if (reported) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return failWithErrno("cannot run " + argv[0], errno);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    report_read = Fd(fds[0]);
    report_write = Fd(fds[1]);
    variable = std::string(kReportFdVariable) + "=" + std::to_string(fds[1]);
  }
  auto child = spawn(argv, environmentWith(variable), true, report_write.Get());
  if (!child) return std::unexpected(child.error());
  report_write.Reset();

  Report report;
  if (!reported) report.Kiosk = *child;
  std::optional<int> child_status;
  // A signal to end the session goes to the kiosk program, or, before it
  // runs, to the whole session: cage waiting for a seat that it cannot have
  // never starts it. Whatever is still there after the grace period gets
  // SIGKILL, so that a stop always ends the session.
  std::optional<Clock::time_point> kill_at;
  auto forward = [&](int sig) {
    if (report.WaitStatus) return;
    if (report.Kiosk > 0) {
      kill(report.Kiosk, sig);
    } else {
      kill(-*child, sig);
    }
    if (!kill_at) kill_at = Clock::now() + kGrace;
  };
  // The reporter has written its last line before the child can end, cage
  // and dbus-run-session ending only after it: once the child has ended, what
  // the pipe holds is all there is, whoever else still holds its other end.
  auto readReport = [&] {
    char buf[256];
    ssize_t n;
    while ((n = read(report_read.Get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) report.Read(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (n == 0) report_read.Reset();
  };
  while (!child_status) {
    int timeout = -1;
    if (kill_at) {
      if (Clock::now() >= *kill_at) {
        if (report.Kiosk > 0 && !report.WaitStatus) kill(report.Kiosk, SIGKILL);
        kill(-*child, SIGKILL);
      } else {
        timeout = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(*kill_at - Clock::now()).count());
      }
    }
    pollfd p[2] = {{signals.Get(), POLLIN, 0}, {report_read.Get(), POLLIN, 0}};
    if (poll(p, report_read.Get() >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
      return failWithErrno("waiting for the session", errno);
    }
    if (report_read.Get() >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      readReport();
    }
    for (int sig : signals.Take()) {
      if (sig != SIGCHLD) {
        forward(sig);
        continue;
      }
      int status = 0;
      pid_t pid;
      while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == *child) child_status = status;
      }
    }
  }
  if (report_read.Get() >= 0) readReport();
  endLeftovers(signals);

  if (!reported) return endingOf(*child_status);
  if (!report.WaitStatus) {
    return std::unexpected(
        Error(argv[0] + " ended (" + describe(*child_status) + ") before quorvel-display did"));
  }
  return endingOf(*report.WaitStatus);
}

Result<Ending> RunReported(int report_fd, const std::vector<std::string> &argv) {
  SignalWatch signals;
  if (!signals.Ok()) return failWithErrno("watching signals", errno);
  // The kiosk program inherits none of this process's descriptors but the
  // standard three: the pipe through which cage learns that its child has
  // ended must close when this process does, even if something that the
  // kiosk program started lives on.
  closeOnExec();
  auto kiosk = spawn(argv, environmentWith(""), false, -1);
  if (!kiosk) {
    writeAll(report_fd, "exit 127\n");
    return std::unexpected(kiosk.error());
  }
  writeAll(report_fd, "pid " + std::to_string(*kiosk) + "\n");
  std::optional<int> status;
  while (!status) {
    pollfd p{signals.Get(), POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR)
      return failWithErrno("waiting for " + argv[0], errno);
    for (int sig : signals.Take()) {
      if (sig != SIGCHLD) {
        kill(*kiosk, sig);
        continue;
      }
      int wait_status = 0;
      if (waitpid(*kiosk, &wait_status, WNOHANG) == *kiosk) status = wait_status;
    }
  }
  writeAll(report_fd, WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status)) + "\n"
                                           : "exit " + std::to_string(WEXITSTATUS(*status)) + "\n");
  return endingOf(*status);
}

}  // namespace qd::session
