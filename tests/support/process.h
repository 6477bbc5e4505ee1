// Child processes for tests: every process is stopped, with its whole process
// group, when its owner goes out of scope, so a failing test leaves nothing behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qd::testing {

// Polls `ready` every 20 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()> &ready, std::chrono::milliseconds timeout);

struct ProcessOptions {
  // Variables set (or, with std::nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // Files that receive the child's output; empty means /dev/null.
  std::string stdout_path;
  std::string stderr_path;
  std::string working_dir;
  // Descriptor of ours that the child gets as its fd 3 (e.g. a pipe's write end), or -1.
  int pass_fd3 = -1;
  // Runs the child in network and mount namespaces of its own (and a user
  // namespace that maps this process's user to itself, unless this process is
  // root), with a fresh tmpfs on /tmp/.X11-unix: the sockets of an X server
  // that it starts are seen by its own processes alone, and no other X server
  // of the machine can take them or leave stale ones in its way.
  bool private_x11 = false;
};

class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string> &argv, const ProcessOptions &options = {});
  Process(Process &&other) noexcept;
  Process &operator=(Process &&other) noexcept;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits for the exit and returns the raw wait status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM to the process group, SIGKILL after `grace`; returns the wait status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The outcome of a finished command.
struct CommandResult {
  int wait_status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
  // Exit code for a normal exit, else -1.
  int ExitCode() const;
};

// Runs a command to completion (killing it after `timeout`) and captures its output.
CommandResult RunCommand(const std::vector<std::string> &argv, const ProcessOptions &options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A process that runs now: its id and its command name (/proc/PID/comm).
struct RunningProcess {
  pid_t pid;
  std::string name;
};
// The processes below `pid` now, each before its own children.
std::vector<RunningProcess> Descendants(pid_t pid);
// Whether the process `pid` exists, a zombie included.
bool Exists(pid_t pid);

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &content, int mode = 0644);

// Has the sanitizer build of a program write its reports to files
// `dir`/sanitizer.<pid> rather than to its standard error, which tests read as
// the program's own words; `suppressions` lists the libraries' known leaks.
void WriteSanitizerReportsTo(ProcessOptions &options, const std::string &dir,
                             const std::string &suppressions);
// The reports in `dir` that tell of an error, one after another; empty when
// there is none. A warning is none: spice-gtk's coroutines switch stacks,
// which ASan warns of.
std::string SanitizerErrors(const std::string &dir);

}  // namespace qd::testing
