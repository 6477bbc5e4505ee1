// The call context: an optional deadline plus cancellation, handed to
// operations that wait on another program.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>

#include "internal/common/error.h"

namespace qd {

// The error of a context whose deadline has passed: "context deadline exceeded".
Error DeadlineExceeded();
// The error of a canceled context: "context canceled".
Error Canceled();

// A context is cheap to copy; copies share one state, so canceling one cancels
// all. A derived context (WithTimeout, WithDeadline) is canceled with its
// parent, never the other way round, and keeps the earlier of the two deadlines.
// The deadline is enforced through the time-out of each blocking call
// (DBusTimeout) rather than by a timer, since the launcher runs no main loop
// while it waits.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty context: no deadline, canceled only by Cancel().
  Context();

  static Context WithDeadline(const Context &parent, Clock::time_point deadline);
  static Context WithTimeout(const Context &parent, Clock::duration timeout);

  std::optional<Clock::time_point> Deadline() const;
  // Safe to call from any thread, any number of times.
  void Cancel() const;
  // Borrowed; lives as long as any copy of this context.
  GCancellable *Cancellable() const;

  // Success while the context is live, else Canceled() or DeadlineExceeded().
  Status Err() const;

  // The time-out argument for one GDBus call: G_MAXINT (no time-out) without
  // a deadline, else the time left, rounded up to whole milliseconds, so that
  // a call that times out has always reached the deadline.
  int DBusTimeout() const;

  // The error for a blocking call under this context that failed with `error`:
  // the context's own error when it has ended (or when the call stopped for a
  // cancellation or a time-out that only the context can have caused), else
  // nothing, meaning that the call's own error stands.
  std::optional<Error> ErrorFor(const GError *error) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace qd
