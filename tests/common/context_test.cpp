#include "internal/common/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "internal/common/gref.h"
#include "tests/support/main_loop.h"

namespace qd {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, EmptyContextHasNoDeadlineAndStaysLive) {
  Context ctx;
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.DBusTimeout(), G_MAXINT);
  EXPECT_FALSE(g_cancellable_is_cancelled(ctx.Cancellable()));
}

TEST(ContextTest, CancelEndsTheContextAndItsCopies) {
  Context ctx;
  Context copy = ctx;
  copy.Cancel();
  copy.Cancel();
  ASSERT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Err().error().Text(), "context canceled");
  EXPECT_TRUE(g_cancellable_is_cancelled(ctx.Cancellable()));
}

TEST(ContextTest, DeadlineEndsTheContext) {
  // Live until the deadline, whenever the test gets to look.
  const auto deadline = Clock::now() + 1h;
  Context live = Context::WithDeadline(Context(), deadline);
  ASSERT_EQ(live.Deadline(), deadline);
  EXPECT_TRUE(live.Err());
  EXPECT_GT(live.DBusTimeout(), 0);
  EXPECT_LE(live.DBusTimeout(), 3'600'000);

  // Ended from the moment the clock reaches it.
  Context ctx = Context::WithTimeout(Context(), 30ms);
  std::this_thread::sleep_until(*ctx.Deadline());
  ASSERT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Err().error().Text(), "context deadline exceeded");
  EXPECT_EQ(ctx.DBusTimeout(), 0);
}

TEST(ContextTest, DBusTimeoutRoundsUpToTheDeadline) {
  // A time-out that ends before the deadline would report a deadline error
  // while the deadline is still ahead.
  const auto deadline = Clock::now() + 1500us;
  Context ctx = Context::WithDeadline(Context(), deadline);
  const int ms = ctx.DBusTimeout();
  EXPECT_GE(Clock::now() + std::chrono::milliseconds(ms), deadline);
  EXPECT_EQ(Context::WithTimeout(Context(), 1000h).DBusTimeout(), G_MAXINT - 1);
}

TEST(ContextTest, DerivedContextKeepsTheEarlierDeadline) {
  Context near = Context::WithTimeout(Context(), 1s);
  EXPECT_EQ(Context::WithTimeout(near, 1h).Deadline(), near.Deadline());
  Context far = Context::WithTimeout(Context(), 1h);
  Context child = Context::WithTimeout(far, 1s);
  EXPECT_LT(*child.Deadline(), *far.Deadline());
}

TEST(ContextTest, CancelingTheParentCancelsTheChildOnly) {
  Context parent;
  Context child = Context::WithTimeout(parent, 1h);
  child.Cancel();
  EXPECT_TRUE(parent.Err());

  Context child2 = Context::WithTimeout(parent, 1h);
  parent.Cancel();
  EXPECT_EQ(child2.Err().error().Text(), "context canceled");
  // Derived from a context that is already canceled.
  EXPECT_EQ(Context::WithTimeout(parent, 1h).Err().error().Text(), "context canceled");
}

TEST(ContextTest, ChildMayOutliveItsParentsCopies) {
  std::optional<Context> child;
  {
    Context parent;
    child = Context::WithTimeout(parent, 1h);
  }
  EXPECT_TRUE(child->Err());
  child->Cancel();
  EXPECT_FALSE(child->Err());
}

TEST(ContextTest, ErrorForNamesTheContextsReason) {
  g_autoptr(GError) timed_out =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
  g_autoptr(GError) cancelled =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "Operation was cancelled");
  g_autoptr(GError) other =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");

  Context plain;
  EXPECT_FALSE(plain.ErrorFor(other));
  EXPECT_FALSE(plain.ErrorFor(nullptr));
  // Without a deadline a time-out is the call's own error.
  EXPECT_FALSE(plain.ErrorFor(timed_out));
  EXPECT_EQ(plain.ErrorFor(cancelled)->Text(), "context canceled");

  Context bounded = Context::WithTimeout(plain, 1h);
  EXPECT_EQ(bounded.ErrorFor(timed_out)->Text(), "context deadline exceeded");
  EXPECT_FALSE(bounded.ErrorFor(other));
  bounded.Cancel();
  EXPECT_EQ(bounded.ErrorFor(other)->Text(), "context canceled");
}

// An operation under Bound that never heeds its cancellable: it reports only
// when the test makes it.
struct Stubborn {
  GRef<GCancellable> cancellable;
  Callback<Result<int>> report;
  int started = 0;
  std::shared_ptr<std::optional<Result<int>>> outcome =
      std::make_shared<std::optional<Result<int>>>();

  void Run(const Context &ctx) {
    Bound<int>(
        ctx,
        [this](GCancellable *c, Callback<Result<int>> r) {
          ++started;
          cancellable = GRef<GCancellable>(c);
          report = std::move(r);
        },
        [outcome = outcome](Result<int> r) { outcome->emplace(std::move(r)); });
  }
  bool Done() const { return outcome->has_value(); }
  std::string Text() const { return **outcome ? "ok" : (*outcome)->error().Text(); }
};

TEST(BoundTest, EndsWithItsContextWithoutWaitingForTheOperation) {
  Context parent;
  struct Case {
    const char *name;
    Context ctx;
    std::function<void(const Context &)> end;
    std::string want;
  } cases[] = {
      {"deadline", Context::WithTimeout(Context(), 50ms), [](const Context &) {},
       "context deadline exceeded"},
      {"canceled", Context(), [](const Context &ctx) { ctx.Cancel(); }, "context canceled"},
      {"parent canceled", Context::WithTimeout(parent, 1h),
       [&](const Context &) { parent.Cancel(); }, "context canceled"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Stubborn op;
    op.Run(c.ctx);
    ASSERT_EQ(op.started, 1);
    EXPECT_FALSE(op.Done());
    c.end(c.ctx);
    ASSERT_TRUE(testing::Pump([&] { return op.Done(); }));
    EXPECT_EQ(op.Text(), c.want);
    // The operation was told, and what it reports after the end is dropped.
    EXPECT_TRUE(g_cancellable_is_cancelled(op.cancellable.get()));
    op.report(7);
    testing::DrainMainLoop();
    EXPECT_EQ(op.Text(), c.want);
  }
}

TEST(BoundTest, DeadlineLeavesTheCallersContextUncanceled) {
  Context ctx = Context::WithTimeout(Context(), 50ms);
  Stubborn op;
  op.Run(ctx);
  ASSERT_TRUE(testing::Pump([&] { return op.Done(); }));
  EXPECT_FALSE(g_cancellable_is_cancelled(ctx.Cancellable()));
  EXPECT_EQ(ctx.Err().error().Text(), "context deadline exceeded");
}

TEST(BoundTest, TheOperationsResultBeforeTheEnd) {
  Context ctx = Context::WithTimeout(Context(), 1h);
  Stubborn op;
  op.Run(ctx);
  op.report(7);
  EXPECT_EQ(op.Text(), "ok");
  EXPECT_EQ(***op.outcome, 7);
  // The context ending later changes nothing.
  ctx.Cancel();
  testing::DrainMainLoop();
  EXPECT_EQ(op.Text(), "ok");
}

// The operation finished in time, its result waiting on the main context as
// GIO's worker threads leave one, while this thread was busy until after the
// deadline: the result is what counts, not the timer that is due beside it.
TEST(BoundTest, AResultInBeforeTheDeadlineWinsOverABusyThread) {
  Context ctx = Context::WithTimeout(Context(), 50ms);
  Stubborn op;
  op.Run(ctx);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        static_cast<Stubborn *>(data)->report(7);
        return G_SOURCE_REMOVE;
      },
      &op, nullptr);
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(testing::Pump([&] { return op.Done(); }));
  EXPECT_EQ(op.Text(), "ok");
}

TEST(BoundTest, NothingStartsUnderAnEndedContext) {
  Context ctx;
  ctx.Cancel();
  Stubborn op;
  op.Run(ctx);
  // Reported from the main context, never from inside the call.
  EXPECT_FALSE(op.Done());
  ASSERT_TRUE(testing::Pump([&] { return op.Done(); }));
  EXPECT_EQ(op.Text(), "context canceled");
  EXPECT_EQ(op.started, 0);
}

}  // namespace
}  // namespace qd
