// The call context: an optional deadline plus cancellation, handed to
// operations that wait on another program.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/common/async.h"
#include "internal/common/error.h"

namespace qd {

// The error of a context whose deadline has passed: "context deadline exceeded".
Error DeadlineExceeded();
// The error of a canceled context: "context canceled".
Error Canceled();

// A context is cheap to copy; copies share one state, so canceling one cancels
// all. A derived context (WithCancel, WithTimeout, WithDeadline) is canceled
// with its parent, never the other way round, and keeps the earlier of the two
// deadlines. The deadline is enforced by whatever waits under the context: a
// D-Bus call through its time-out (DBusTimeout), any other operation through
// Bound below.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty context: no deadline, canceled only by Cancel().
  Context();

  static Context WithCancel(const Context &parent);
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
  static Context derive(const Context &parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

namespace detail {

// The end of a context as the thread-default main context sees it: `ended`
// runs once from there, with DeadlineExceeded() when the deadline passes or
// Canceled() when the context is canceled, unless the watch is destroyed
// first.
class EndWatch {
 public:
  EndWatch(const Context &ctx, std::function<void(Error)> ended);
  ~EndWatch();
  EndWatch(const EndWatch &) = delete;
  EndWatch &operator=(const EndWatch &) = delete;

 private:
  static gboolean onCanceled(GCancellable *, gpointer self);
  void fire(Error error);
  void stop();

  std::function<void(Error)> ended_;
  Timer deadline_;
  // Held with a reference of ours while pending.
  GSource *canceled_ = nullptr;
};

}  // namespace detail

// Runs under `ctx` an operation that takes a cancellable but has no time-out
// of its own, such as opening a connection. `start` begins it with a
// cancellable that is canceled when `ctx` ends, its deadline included, and
// `done` gets the operation's result or the context's error, whichever comes
// first: from the moment the context has ended, an operation that is slow to
// heed its cancellable is not waited for, and what it reports later is
// dropped. Under a context that has ended already nothing starts. The
// deadline's timer runs on the thread-default main context.
template <typename T>
void Bound(const Context &ctx,
           const std::function<void(GCancellable *, Callback<Result<T>>)> &start,
           Callback<Result<T>> done) {
  if (auto live = ctx.Err(); !live) {
    Defer([done = std::move(done), error = live.error()] { done(std::unexpected(error)); });
    return;
  }
  struct Race {
    // The operation's own, so that ending it leaves the caller's context be.
    Context op;
    Callback<Result<T>> done;
    std::unique_ptr<detail::EndWatch> watch;

    void finish(Result<T> result) {
      if (!done) return;
      watch.reset();
      std::exchange(done, nullptr)(std::move(result));
    }
  };
  auto race = std::make_shared<Race>(Race{Context::WithCancel(ctx), std::move(done), nullptr});
  race->watch =
      std::make_unique<detail::EndWatch>(ctx, [weak = std::weak_ptr<Race>(race)](Error error) {
        auto race = weak.lock();
        if (!race) return;
        race->op.Cancel();
        race->finish(std::unexpected(std::move(error)));
      });
  start(race->op.Cancellable(), [race](Result<T> result) { race->finish(std::move(result)); });
}

}  // namespace qd
