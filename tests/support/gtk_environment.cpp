#include "tests/support/gtk_environment.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "tests/support/log_check.h"

namespace qd::testing {
namespace {

// The link that DBUS_SESSION_BUS_ADDRESS names; a SessionBus points it at its
// daemon's socket. Set while a GtkEnvironment is up.
std::string session_bus_link;

void makeDir(const std::string &path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0) throw std::runtime_error("cannot create " + path);
}

}  // namespace

SessionBus::SessionBus() : daemon_(DbusDaemon::Role::kSession) {
  if (session_bus_link.empty()) throw std::logic_error("a SessionBus needs a GtkEnvironment");
  // "unix:path=/some/dir/bus,guid=..."
  const std::string &address = daemon_.Address();
  const std::string prefix = "unix:path=";
  if (address.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected bus address " + address);
  const std::string socket = address.substr(prefix.size(), address.find(',') - prefix.size());
  if (symlink(socket.c_str(), session_bus_link.c_str()) != 0) {
    throw std::runtime_error("cannot link the session bus");
  }
}

SessionBus::~SessionBus() {
  Unlink();
}

void SessionBus::Unlink() {
  unlink(session_bus_link.c_str());
}

GtkEnvironment::GtkEnvironment(SessionBusLife bus) : bus_life_(bus) {}

void GtkEnvironment::SetUp() {
  root_ = std::make_unique<TempDir>();
  for (const char *dir : {"home", "config", "data", "cache"}) makeDir(Dir(dir), 0755);
  makeDir(Dir("runtime"), 0700);
  session_bus_link = Dir("session-bus");
  const std::pair<const char *, std::string> env[] = {
      {"HOME", Dir("home")},
      {"XDG_CONFIG_HOME", Dir("config")},
      {"XDG_DATA_HOME", Dir("data")},
      {"XDG_CACHE_HOME", Dir("cache")},
      {"XDG_RUNTIME_DIR", Dir("runtime")},
      // A bus of the tests' own, so that GLib never autolaunches one.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + session_bus_link},
      // The GTK file chooser dialog instead of a desktop portal's.
      {"GTK_USE_PORTAL", "0"},
      {"GSETTINGS_BACKEND", "memory"},
      {"GIO_USE_VFS", "local"},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"LC_ALL", "C.UTF-8"},
      {"LANGUAGE", "C"},
  };
  for (const auto &[name, value] : env) setenv(name, value.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  x_ = std::make_unique<XServer>();
  setenv("DISPLAY", x_->Display().c_str(), 1);
  if (bus_life_ == SessionBusLife::kWholeRun) bus_ = std::make_unique<SessionBus>();
  InstallLogCheck();
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("gtk_init failed");
}

// GTK keeps its display to the end of the process: closed here, GDK's objects
// for it would be left unreachable, and the leak checker would report them.
// Nothing reaches the X server after the tests.
void GtkEnvironment::TearDown() {
  bus_.reset();
  x_.reset();
  session_bus_link.clear();
  root_.reset();
}

}  // namespace qd::testing
