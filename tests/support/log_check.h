// The warning check of GTK test programs: a warning or critical that goes
// through the GLib logger fails the running test, unless an ExpectedLog
// allows it.
#pragma once

#include <string>

namespace qd::testing {

enum class LogMatch {
  kWhole,  // the message is exactly the text
  kPart,   // the message contains the text
};

// Allows matching warnings (and criticals) while it lives, and counts them.
class ExpectedLog {
 public:
  // `domain` is null for the default domain.
  ExpectedLog(const char *domain, std::string text, LogMatch match = LogMatch::kWhole);
  ~ExpectedLog();
  ExpectedLog(const ExpectedLog &) = delete;
  ExpectedLog &operator=(const ExpectedLog &) = delete;
  // How many logged messages it allowed so far.
  int Count() const;

 private:
  int id_;
};

// Installs the check as the GLib log writer; messages still reach the default
// writer. GtkEnvironment installs it before anything logs.
void InstallLogCheck();

}  // namespace qd::testing
