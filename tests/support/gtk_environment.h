// The environment of a test program that runs GTK in-process (the viewer's
// and its tools' tests), and the main-loop helpers such tests share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/main_loop.h"
#include "tests/support/servers.h"
#include "tests/support/tempdir.h"

namespace qd::testing {

// A private session bus at the address the whole test process uses
// (GtkEnvironment points DBUS_SESSION_BUS_ADDRESS at it): the process has a
// session bus exactly while one of these lives. Needs a GtkEnvironment.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus &) = delete;
  SessionBus &operator=(const SessionBus &) = delete;
  // The daemon's own address, for programs started beside the test.
  const std::string &Address() const { return daemon_.Address(); }
  // Takes the bus away from the test process; the daemon keeps running.
  void Unlink();

 private:
  DbusDaemon daemon_;
};

// Set up once per test program, before any test, because GTK opens its
// display once per process and GLib reads the home directory once: a private
// home with its XDG directories and runtime directory, a plain C.UTF-8
// locale, settings in memory, no accessibility bus and no desktop portals, an
// X server with a window manager, GTK on it, and the warning check of
// log_check.h.
class GtkEnvironment : public ::testing::Environment {
 public:
  enum class SessionBusLife {
    kWholeRun,  // one session bus for every test
    kPerTest,   // none, unless a test starts a SessionBus
  };
  explicit GtkEnvironment(SessionBusLife bus);
  void SetUp() override;
  void TearDown() override;

  // A fresh directory that lives as long as the environment.
  std::string Dir(const std::string &name) const { return root_->Sub(name); }

 private:
  SessionBusLife bus_life_;
  std::unique_ptr<TempDir> root_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<SessionBus> bus_;
};

}  // namespace qd::testing
