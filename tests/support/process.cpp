/*
 * Starts child processes, waits for them, and stops them together with their process groups. The
 * Process constructor prepares environment, arguments and descriptors, forks, and makes the child
 * the leader of its own group; Running reaps it and stores the wait status that Wait, Signal and
 * Stop rely on. RunCommand builds on this to capture a command's output through temporary files.
 * The rest looks up processes in /proc, reads and writes small files, and collects sanitizer
 * reports.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/namespace.h"
#include "tests/support/tempdir.h"

extern char **environ;

namespace qd::testing {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()> &ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is tested before the deadline, so even a timeout of zero tests it once.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

namespace {

// Closes its descriptor on every way out of the constructor below, a throw included.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int openOutput(const std::string &path) {
  const char *target = path.empty() ? "/dev/null" : path.c_str();
  int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace

Process::Process(const std::vector<std::string> &argv, const ProcessOptions &options) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::map<std::string, std::string> env;
  for (char **e = environ; *e; ++e) {
    const char *eq = std::strchr(*e, '=');
    // An entry without an equals sign is dropped. Only the first sign splits, so "A=b=c" gives A
    // the value "b=c".
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const auto &[name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto &[name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char *> envp;
  // The pointers are taken only once env_strings is complete: a later push_back could move the
  // strings and leave them dangling. The same holds for args below.
  for (auto &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char *> argp;
  for (auto &s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  const Fd null_in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const Fd out(openOutput(options.stdout_path));
  const Fd err(openOutput(options.stderr_path));
  const pid_t parent = getpid();
  const IdentityMaps maps = IdentityMaps::ForThisProcess();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Parent and child both set the group, as either may run first after the fork. Stop signals
    // the group, which must exist by the time the constructor returns.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal, so the child checks that it
    // still has the same parent.
    if (getppid() != parent) _exit(127);
    if (options.pass_fd3 >= 0) {
      if (options.pass_fd3 == 3) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared by hand. In the other branch the duplicate starts without the flag.
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(options.pass_fd3, 3);
      }
    }
    dup2(null_in.get(), 0);
    dup2(out.get(), 1);
    dup2(err.get(), 2);
    // Standard error is already redirected at this point, so the message lands in the child's log.
    // The exit codes tell the steps apart: 125 for the namespaces, 126 for the working directory,
    // 127 for a failed exec or a lost parent.
    if (options.private_x11 && !EnterPrivateX11(maps)) {
      constexpr char kFailed[] = "cannot enter a private network and mount namespace\n";
      (void)!write(2, kFailed, sizeof kFailed - 1);
      _exit(125);
    }
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    execvpe(argp[0], argp.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  pid_ = pid;
}

Process::Process(Process &&other) noexcept : pid_(other.pid_), status_(other.status_) {
  // A pid of -1 means that nothing is owned, so the moved-from object's destructor stops nothing.
  other.pid_ = -1;
}

Process &Process::operator=(Process &&other) noexcept {
  if (this != &other) {
    // The process owned so far is stopped before its pid is overwritten; otherwise nobody would
    // stop or reap it.
    if (pid_ > 0) Stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0) Stop();
}

bool Process::Running() {
  // A child can be reaped only once, so a stored status answers all later calls without another
  // waitpid.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  WaitUntil([&] { return !Running(); }, timeout);
  return status_;
}

void Process::Signal(int sig) {
  // After the child has been reaped its pid may be given to another process, hence the test of the
  // status.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!status_) {
    // A negative pid addresses the whole process group, so the child's own children get the signal
    // too, unless they moved to another group.
    kill(-pid_, SIGTERM);
    if (!Wait(grace)) {
      kill(-pid_, SIGKILL);
      int status = 0;
      // This wait has no time limit, as SIGKILL cannot be caught or ignored. It also reaps the
      // child, so no zombie stays.
      waitpid(pid_, &status, 0);
      status_ = status;
    }
  }
  // Whatever the child left in its group goes too.
  kill(-pid_, SIGKILL);
  pid_ = -1;
  return *status_;
}

int CommandResult::ExitCode() const {
  // The raw status packs exit code and signal together: exit code 3 arrives as 0x300 and comes out
  // as 3, while death by a signal or a time-out gives -1.
  return (!timed_out && WIFEXITED(wait_status)) ? WEXITSTATUS(wait_status) : -1;
}

CommandResult RunCommand(const std::vector<std::string> &argv, const ProcessOptions &options,
                         std::chrono::milliseconds timeout) {
  TempDir dir;
  ProcessOptions opts = options;
  // Output goes to files, not pipes, so a child that prints a lot cannot block on a full pipe
  // while this process only waits for its exit. These paths replace those in the caller's options.
  opts.stdout_path = dir.Sub("out");
  opts.stderr_path = dir.Sub("err");
  Process process(argv, opts);
  CommandResult result;
  if (auto status = process.Wait(timeout)) {
    result.wait_status = *status;
  } else {
    result.timed_out = true;
    result.wait_status = process.Stop();
  }
  result.out = ReadFile(opts.stdout_path);
  result.err = ReadFile(opts.stderr_path);
  return result;
}

std::vector<RunningProcess> Descendants(pid_t pid) {
  // Each process's parent and name, from /proc/PID/stat: "PID (NAME) STATE PPID ...",
  // where NAME may hold blanks and parentheses of its own.
  std::map<pid_t, std::vector<RunningProcess>> children;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string stat = ReadFile(entry.path() / "stat");
    // The name ends at the last closing parenthesis. "12 (a) b) S 1" gives the name "a) b", the
    // state S and the parent 1. A process that ended since the listing has no readable stat, finds
    // no parentheses and is skipped.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    children[parent].push_back({static_cast<pid_t>(std::stol(stat.substr(0, open))),
                                stat.substr(open + 1, close - open - 1)});
  }
  std::vector<RunningProcess> found;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    for (const RunningProcess &child : children[next]) {
      // A process enters the result before its pid goes on the stack, so it comes before its own
      // children.
      found.push_back(child);
      todo.push_back(child.pid);
    }
  }
  return found;
}

bool Exists(pid_t pid) {
  // Signal 0 only checks the target. EPERM means that the process is there but belongs to someone
  // this process may not signal.
  return kill(pid, 0) == 0 || errno == EPERM;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteSanitizerReportsTo(ProcessOptions &options, const std::string &dir,
                             const std::string &suppressions) {
  const std::string reports = "log_path=" + dir + "/sanitizer";
  options.env["ASAN_OPTIONS"] = reports + ":fast_unwind_on_malloc=0";
  options.env["UBSAN_OPTIONS"] = reports;
  options.env["LSAN_OPTIONS"] = "suppressions=" + suppressions + ":print_suppressions=0";
}

std::string SanitizerErrors(const std::string &dir) {
  std::string errors;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    // The sanitizer runtime appends a dot and the pid to log_path, so a program and its children
    // each write a file of their own.
    if (entry.path().filename().string().rfind("sanitizer.", 0) != 0) continue;
    const std::string report = ReadFile(entry.path());
    if (report.find("ERROR:") != std::string::npos ||
        report.find("runtime error") != std::string::npos) {
      errors += report;
    }
  }
  return errors;
}

void WriteFile(const std::string &path, const std::string &content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // Setting the mode afterwards makes it hold whatever the umask, and also for a file that existed
  // before.
  chmod(path.c_str(), mode);
}

}  // namespace qd::testing
