// Deadlines and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/context.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_EQ(bg.deadline(), kNoDeadline);
  EXPECT_FALSE(bg.err());
  // On a default-constructed Context cancel() does nothing, which canCancel() lets callers find
  // out beforehand.
  bg.cancel();
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.canCancel());
}

TEST(Context, DeadlineAndCancel) {
  Context ctx = Context::withTimeout(Context(), 50ms);
  EXPECT_FALSE(ctx.err());
  // Nobody calls cancel() here; the passing of the deadline is enough for err() to report Timeout.
  // sleep_for waits at least 60ms, so the 50ms are over.
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(ctx.err().is(ErrKind::Timeout));
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");

  Context c2 = Context::withCancel(Context());
  c2.cancel();
  EXPECT_TRUE(c2.err().is(ErrKind::Canceled));
  EXPECT_EQ(c2.err().message(), "context canceled");
}

TEST(Context, ChildrenFollowTheirParent) {
  Context parent = Context::withTimeout(Context(), 1h);
  Context child = Context::withTimeout(parent, 2h);
  EXPECT_EQ(child.deadline(), parent.deadline());  // the earlier deadline wins
  Context shorter = Context::withTimeout(parent, 1min);
  EXPECT_LT(shorter.deadline(), parent.deadline());

  int fired = 0;
  Context::Hook h = child.onCancel([&] { ++fired; });
  // One cancel reaches both children, and the hook registered on the child fires through its
  // parent.
  parent.cancel();
  EXPECT_TRUE(child.err().is(ErrKind::Canceled));
  EXPECT_TRUE(shorter.err().is(ErrKind::Canceled));
  EXPECT_EQ(fired, 1);
  // The child has already ended, so cancelling it again must not run the hook a second time.
  child.cancel();
  EXPECT_EQ(fired, 1);

  // Cancelling a child leaves the parent alone.
  Context p2 = Context::withCancel(Context());
  Context c2 = Context::withCancel(p2);
  c2.cancel();
  EXPECT_FALSE(p2.err());
}

TEST(Context, Hooks) {
  Context ctx = Context::withCancel(Context());
  int a = 0, b = 0;
  {
    // The Hook object owns the registration: its destructor at the closing brace removes the
    // callback.
    Context::Hook gone = ctx.onCancel([&] { ++a; });
  }
  Context::Hook kept = ctx.onCancel([&] { ++b; });
  ctx.cancel();
  EXPECT_EQ(a, 0);  // removed before the cancel
  EXPECT_EQ(b, 1);
  int c = 0;
  Context::Hook late = ctx.onCancel([&] { ++c; });  // already cancelled: runs at once
  EXPECT_EQ(c, 1);
}

TEST(Context, HookRemovalWaitsForARunningHook) {
  Context ctx = Context::withCancel(Context());
  std::atomic<bool> running{false}, finished{false};
  // The Hook lives on the heap so that reset() can destroy it at a chosen moment, while the
  // callback is still sleeping. Waiting in the destructor is what lets a callback capture locals
  // by reference.
  auto hook = std::make_unique<Context::Hook>(ctx.onCancel([&] {
    running = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  // cancel() runs the hook on the calling thread, so it needs a thread of its own for the removal
  // to overlap it.
  std::thread t([&] { ctx.cancel(); });
  while (!running) std::this_thread::yield();
  hook.reset();  // must not return while the hook still runs
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace tavrin
