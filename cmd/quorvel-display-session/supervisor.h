// The session's processes: the session program stays the parent of all of
// them, so that the session ends when the kiosk program does, with its
// status, and leaves nothing behind.
//
// When cage or dbus-run-session stand between the session program and the
// kiosk program, the session program runs once more as their innermost child
// (the reporter), with a pipe to the outer one named in kReportFdVariable.
// The reporter runs the kiosk program, tells its process id, passes on the
// signals it gets, and tells how it ended: "pid N", then "exit N" or
// "signal N", one line each. The outer one forwards SIGTERM, SIGHUP and
// SIGINT to the kiosk program alone: cage 0.1.4 aborts on SIGTERM, and
// dbus-run-session dies of it and leaves its bus behind. Before the kiosk
// program runs they go to the whole session, and five seconds after such a
// signal what is left gets SIGKILL: cage that waits for a seat it cannot
// have neither starts its child nor ends on SIGTERM.
#pragma once

#include <string>
#include <vector>

#include "internal/common/error.h"

namespace qd::session {

inline constexpr char kReportFdVariable[] = "QUORVEL_DISPLAY_SESSION_REPORT_FD";

// How the kiosk program ended.
struct Ending {
  // Its exit status, or 128 plus the signal's number when a signal ended it,
  // as shells and dbus-run-session report it.
  int Status = 0;
  // The signal that ended it, or 0.
  int Signal = 0;
};

// Runs `argv` (an absolute path first) as the session's child in a process
// group of its own, the kiosk program itself or, with `reported`, what runs
// the reporter, and waits until every process of the session is gone: the
// session program adopts its orphans (a child subreaper), and those left once
// the child has ended get SIGTERM, then SIGKILL. Fails when the child cannot
// be started, or when a reporter was wanted and never told how the kiosk
// program ended (cage or dbus-run-session failed first); the error then says
// how the child ended.
Result<Ending> Supervise(const std::vector<std::string> &argv, bool reported);

// The reporter: runs `argv` and writes its id and its end to `report_fd`.
Result<Ending> RunReported(int report_fd, const std::vector<std::string> &argv);

}  // namespace qd::session
