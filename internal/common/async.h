// Asynchronous operations on the thread's main context, and their blocking
// form. An operation here starts with a callback and reports exactly once,
// always from a later iteration of the thread-default main context of the
// thread that started it, never from inside the call that starts it.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace qd {

template <typename T>
using Callback = std::function<void(T)>;

// Runs `fn` from a later iteration of the thread-default main context, at
// default priority: a step of an operation that is ready goes before redraws
// and idle work, as a reply or a timer would.
void Defer(std::function<void()> fn);

// A pause on the thread-default main context: `fn` runs once after `delay`,
// unless the timer is stopped or destroyed first. Stopping it drops `fn` at
// once, so what `fn` captured goes with it.
class Timer {
 public:
  Timer() = default;
  ~Timer() { Stop(); }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;

  // `priority` orders the timer among sources that are ready at once.
  void Start(guint delay_ms, std::function<void()> fn, gint priority = G_PRIORITY_DEFAULT);
  void Stop();
  bool Pending() const { return source_ != nullptr; }

 private:
  // Held with a reference of ours while pending.
  GSource *source_ = nullptr;
};

// Turns the thread-default main context (nested, when called from inside it)
// until `done` holds, or until `deadline` has passed when one is given;
// returns whether `done` holds. Each blocking turn is bounded, so that the
// deadline is seen even when nothing else happens.
bool IterateUntil(const std::function<bool()> &done,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The blocking form of an asynchronous operation: runs `start` (which begins
// the operation and hands its result to the callback it is given) in a main
// context of its own, pushed as the thread's default, and iterates that
// context until the result has come. Other sources of the caller's context
// do not run meanwhile.
template <typename T>
T Await(const std::function<void(Callback<T>)> &start) {
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<T> result;
  start([&result](T value) { result.emplace(std::move(value)); });
  IterateUntil([&result] { return result.has_value(); });
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::move(*result);
}

}  // namespace qd
