// quorvel-display-session: a login session that shows one virtual machine,
// the kiosk program under cage on Wayland or straight on an X display.
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <string>

#include "cmd/quorvel-display-session/machine.h"
#include "cmd/quorvel-display-session/session.h"
#include "cmd/quorvel-display-session/supervisor.h"
#include "internal/common/trim.h"

namespace {

using namespace qd::session;

constexpr char kName[] = "quorvel-display-session";

// One line on standard error, written at once: the journal takes it whole
// even while cage and the kiosk program write theirs.
void say(const std::string &text) {
  std::cerr << std::string(kName) + ": " + text + "\n";
}

// Gives the exit status 1, so a caller can report and leave in one statement.
int fail(const std::string &text) {
  say(text);
  return 1;
}

void usage() {
  std::cerr << "Usage: " << kName << " [MACHINE]\n";
}

// An unset variable and an empty one come out alike.
std::string variable(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The machine of the command line, nothing when none is given, or the exit
// status of a command line that is wrong or asks for help.
struct Arguments {
  std::optional<std::string> machine;
  std::optional<int> exit;
};

// Sorts words into options and names: -- ends the options, a lone dash counts as a name, and help
// gives status 0 where a wrong command line gives 2.
Arguments parse(std::span<char *const> args) {
  std::vector<std::string> positional;
  bool options = true;
  for (const char *arg : args) {
    const std::string_view a(arg);
    if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      if (a == "-h" || a == "-help" || a == "--help") {
        usage();
        return {std::nullopt, 0};
      }
      std::cerr << "flag provided but not defined: " << a << "\n";
      usage();
      return {std::nullopt, 2};
    } else {
      positional.emplace_back(a);
    }
  }
  if (positional.size() > 1) {
    say("one machine at most, not " + std::to_string(positional.size()));
    usage();
    return {std::nullopt, 2};
  }
  if (positional.empty()) return {};
  // A name of blanks only is refused here instead of being taken as no argument, which would send
  // the lookup on to the files.
  const std::string machine(qd::TrimSpace(positional.front()));
  if (machine.empty()) {
    usage();
    return {std::nullopt, 2};
  }
  return {machine, std::nullopt};
}

// The pipe to the session program that runs this one as its reporter, when
// it does.
std::optional<int> reportFd() {
  const std::string value = variable(kReportFdVariable);
  if (value.empty()) return std::nullopt;
  // Removed so that programs started later do not inherit it; value is a copy and stays usable.
  unsetenv(kReportFdVariable);
  int fd = -1;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), fd);
  struct stat st {};
  // The whole value must be a number, so 7x is refused, and it must name an open pipe above the
  // three standard descriptors. Otherwise the program goes on as an ordinary session.
  if (error != std::errc() || end != value.data() + value.size() || fd < 3 || fstat(fd, &st) != 0 ||
      !S_ISFIFO(st.st_mode)) {
    return std::nullopt;
  }
  return fd;
}

// The status passed on is 128 plus the signal number for a killed kiosk program, so SIGTERM, 15,
// gives 143; the signal is also named on standard error, since the status alone could be an
// ordinary exit.
int exitWith(const qd::Result<Ending> &ending) {
  if (!ending) return fail(ending.error().Text());
  if (ending->Signal != 0) {
    say(std::string("quorvel-display was killed by signal ") + std::to_string(ending->Signal) +
        " (" + strsignal(ending->Signal) + ")");
  }
  return ending->Status;
}

}  // namespace

int main(int argc, char **argv) {
  const std::span<char *const> args(argv + (argc > 0 ? 1 : 0),
                                    argc > 1 ? static_cast<size_t>(argc - 1) : 0);
  const Arguments arguments = parse(args);
  if (arguments.exit) return *arguments.exit;

  // The kernel's link gives the real path however the program was called; it serves both to find
  // the kiosk program beside it and to start this program again inside cage or dbus-run-session.
  g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
  if (self == nullptr) return fail("cannot find the program's own path");
  g_autofree char *dir = g_path_get_dirname(self);
  g_autofree char *kiosk = g_build_filename(dir, "quorvel-display", nullptr);

  // As the reporter, it has its machine from the outer run's command line, so the lookup and the
  // checks below are skipped.
  if (const auto fd = reportFd()) {
    if (!arguments.machine) return fail("no machine for quorvel-display");
    const auto ending = RunReported(*fd, KioskCommand(kiosk, *arguments.machine));
    if (!ending) return fail(ending.error().Text());
    return ending->Status;
  }

  if (variable("XDG_RUNTIME_DIR").empty()) {
    return fail("XDG_RUNTIME_DIR is not set: the login gave this session no runtime directory");
  }
  const auto machine = FindMachine(arguments.machine,
                                   ConfigFilesFor(std::getenv("XDG_CONFIG_HOME"), g_get_home_dir()),
                                   [](const qd::Error &fault) { say("ignoring " + fault.Text()); });
  if (!machine) return fail(machine.error().Text());
  say(Describe(*machine));

  const Display display =
      DisplayFor(variable("XDG_SESSION_TYPE"), variable("DISPLAY"), variable("WAYLAND_DISPLAY"));
  const bool has_bus = !variable("DBUS_SESSION_BUS_ADDRESS").empty();
  if (access(kiosk, X_OK) != 0) {
    return fail(std::string("cannot run ") + kiosk + ": " + std::strerror(errno));
  }
  // The two empty paths are filled in only under the conditions in which SessionCommand uses them.
  Programs programs{kiosk, "", "", self};
  auto find = [](const char *program, std::string &path) {
    g_autofree char *found = g_find_program_in_path(program);
    if (found == nullptr) return false;
    path = found;
    return true;
  };
  if (display == Display::kWayland) {
    if (!find("cage", programs.Cage)) return fail("cage is not installed (not found on PATH)");
    if (geteuid() == 0) {
      return fail(
          "cage does not run as root: run the session as the account that shows the "
          "machine");
    }
  }
  if (!has_bus && !find("dbus-run-session", programs.DbusRunSession)) {
    return fail("dbus-run-session is not installed (not found on PATH)");
  }
  const auto command = SessionCommand(display, has_bus, programs, machine->Name);
  // The first word is the kiosk program only on X11 with a bus. Supervise then has it as its
  // direct child; in the other cases it learns the ending through the report pipe.
  return exitWith(Supervise(command, command.front() != kiosk));
}
