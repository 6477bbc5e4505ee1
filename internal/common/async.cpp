#include "internal/common/async.h"

namespace qd {

namespace {

using Closure = std::function<void()>;

gboolean runOnce(gpointer data) {
  (*static_cast<Closure *>(data))();
  return G_SOURCE_REMOVE;
}

void deleteClosure(gpointer data) {
  delete static_cast<Closure *>(data);
}

// Attaches `source`, which runs `fn` once, to the thread-default context;
// the caller keeps the reference that came with `source`.
GSource *attach(GSource *source, Closure fn) {
  g_source_set_callback(source, runOnce, new Closure(std::move(fn)), deleteClosure);
  g_source_attach(source, g_main_context_get_thread_default());
  return source;
}

}  // namespace

void Defer(std::function<void()> fn) {
  GSource *source = g_idle_source_new();
  // An idle source's own priority would leave the step behind every pending
  // redraw of a window, tens of milliseconds each.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_unref(attach(source, std::move(fn)));
}

void Timer::Start(guint delay_ms, std::function<void()> fn, gint priority) {
  Stop();
  GSource *timeout = g_timeout_source_new(delay_ms);
  g_source_set_priority(timeout, priority);
  // The timer is no longer pending when `fn` runs, so that `fn` may start it
  // again, or destroy it.
  source_ = attach(timeout, [this, fn = std::move(fn)] {
    g_source_unref(std::exchange(source_, nullptr));
    fn();
  });
}

void Timer::Stop() {
  if (source_ == nullptr) return;
  GSource *source = std::exchange(source_, nullptr);
  g_source_destroy(source);
  g_source_unref(source);
}

bool IterateUntil(const std::function<bool()> &done,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (done()) return true;
  GMainContext *context = g_main_context_ref_thread_default();
  // Without a deadline nothing needs waking: whatever makes `done` hold
  // comes from a source of the context. The tick only wakes the wait; below
  // every other source, it never keeps one of them from running.
  GSource *tick = nullptr;
  if (deadline) {
    tick = g_timeout_source_new(10);
    g_source_set_priority(tick, G_PRIORITY_LOW);
    g_source_set_callback(
        tick, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
    g_source_attach(tick, context);
  }
  bool held = false;
  while (!(held = done()) && (!deadline || std::chrono::steady_clock::now() < *deadline)) {
    g_main_context_iteration(context, TRUE);
  }
  if (tick != nullptr) {
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  g_main_context_unref(context);
  return held;
}

}  // namespace qd
