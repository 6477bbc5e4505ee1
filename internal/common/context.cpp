#include "internal/common/context.h"

#include <algorithm>

#include "internal/common/gref.h"

namespace qd {

Error DeadlineExceeded() {
  return Error("context deadline exceeded");
}
Error Canceled() {
  return Error("context canceled");
}

struct Context::State {
  GRef<GCancellable> cancellable = AdoptGRef(g_cancellable_new());
  std::optional<Clock::time_point> deadline;
  // Kept so that the parent's cancellable outlives our handler on it.
  std::shared_ptr<State> parent;
  gulong parent_handler = 0;

  State() = default;
  State(const State &) = delete;
  State &operator=(const State &) = delete;
  ~State() {
    if (parent_handler != 0) g_cancellable_disconnect(parent->cancellable.get(), parent_handler);
  }
};

namespace {

void onParentCancelled(GCancellable *, gpointer child) {
  g_cancellable_cancel(G_CANCELLABLE(child));
}

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::derive(const Context &parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<State>();
  state->deadline = parent.state_->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  state->parent = parent.state_;
  // g_cancellable_connect runs the callback at once when the parent is
  // already canceled, and then returns 0.
  state->parent_handler =
      g_cancellable_connect(parent.state_->cancellable.get(), G_CALLBACK(onParentCancelled),
                            g_object_ref(state->cancellable.get()), g_object_unref);
  return Context(std::move(state));
}

Context Context::WithCancel(const Context &parent) {
  return derive(parent, std::nullopt);
}

Context Context::WithDeadline(const Context &parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

Context Context::WithTimeout(const Context &parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state_->deadline;
}

void Context::Cancel() const {
  g_cancellable_cancel(state_->cancellable.get());
}

GCancellable *Context::Cancellable() const {
  return state_->cancellable.get();
}

Status Context::Err() const {
  if (g_cancellable_is_cancelled(state_->cancellable.get())) return std::unexpected(Canceled());
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return std::unexpected(DeadlineExceeded());
  }
  return {};
}

int Context::DBusTimeout() const {
  if (!state_->deadline) return G_MAXINT;
  const auto left = *state_->deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // G_MAXINT itself would mean "no time-out".
  return static_cast<int>(std::min<long long>(ms, G_MAXINT - 1));
}

std::optional<Error> Context::ErrorFor(const GError *error) const {
  if (auto status = Err(); !status) return status.error();
  if (error == nullptr) return std::nullopt;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return Canceled();
  if (state_->deadline && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return DeadlineExceeded();
  }
  return std::nullopt;
}

namespace detail {

EndWatch::EndWatch(const Context &ctx, std::function<void(Error)> ended)
    : ended_(std::move(ended)) {
  if (auto deadline = ctx.Deadline()) {
    // Rounded up, so that the deadline has passed when the timer fires.
    const auto left = std::max(*deadline - Context::Clock::now(), Context::Clock::duration::zero());
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Below the operations' own completions: when the thread was busy past
    // the deadline, an operation that finished in time is ready to report
    // together with the timer, and its result wins.
    deadline_.Start(
        static_cast<guint>(std::min<long long>(ms, G_MAXUINT)),
        [this] { fire(DeadlineExceeded()); }, G_PRIORITY_DEFAULT + 1);
  }
  // A source rather than a handler of the cancellable's signal: Cancel may
  // come from any thread, and `ended` belongs to this one.
  canceled_ = g_cancellable_source_new(ctx.Cancellable());
  g_source_set_callback(canceled_, G_SOURCE_FUNC(onCanceled), this, nullptr);
  g_source_attach(canceled_, g_main_context_get_thread_default());
}

EndWatch::~EndWatch() {
  stop();
}

gboolean EndWatch::onCanceled(GCancellable *, gpointer self) {
  static_cast<EndWatch *>(self)->fire(Canceled());
  return G_SOURCE_REMOVE;
}

void EndWatch::fire(Error error) {
  stop();
  // `ended` may destroy the watch.
  auto ended = std::move(ended_);
  ended_ = nullptr;
  if (ended) ended(std::move(error));
}

void EndWatch::stop() {
  deadline_.Stop();
  if (canceled_ == nullptr) return;
  GSource *source = std::exchange(canceled_, nullptr);
  g_source_destroy(source);
  g_source_unref(source);
}

}  // namespace detail

}  // namespace qd
