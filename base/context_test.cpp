#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  auto [grandchild, gc_cancel] = WithTimeout(child, 1h);
  std::atomic<int> calls{0};
  grandchild->OnCancel([&] { calls++; });
  EXPECT_FALSE(grandchild->Done());
  EXPECT_FALSE(grandchild->Err());
  cancel();
  cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err().Message(), "context canceled");
  EXPECT_TRUE(Is(grandchild->Err(), kCanceled));
  EXPECT_EQ(calls.load(), 1);
  // Registering on a finished context runs the callback at once.
  EXPECT_EQ(grandchild->OnCancel([&] { calls++; }), 0u);
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ChildCancelLeavesParentRunning) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, child_cancel] = WithCancel(parent);
  child_cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_FALSE(parent->Done());
  cancel();
}

TEST(Context, DeadlineFiresWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  std::atomic<bool> fired{false};
  ctx->OnCancel([&] { fired = true; });
  EXPECT_TRUE(ctx->WaitFor(5s));
  // Waiters wake as soon as the context is done; its callbacks run right
  // after, on the timer's thread.
  for (int i = 0; i < 500 && !fired.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx->Err(), kDeadlineExceeded));
  // A child made after the deadline is done at once with the parent's error.
  auto [child, cc] = WithCancel(ctx);
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(Is(child->Err(), kDeadlineExceeded));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, cancel] = WithTimeout(Background(), 10ms);
  auto [child, cc] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child->Deadline().has_value());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_TRUE(Is(child->Err(), kDeadlineExceeded));
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  auto st = SleepCtx(ctx, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_TRUE(SleepCtx(Background(), 1ms).has_value());
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Background());
  for (int i = 0; i < 1000; i++) {
    auto [c, cc] = WithTimeout(parent, 1h);
    cc();
  }
  // Ending each child removed its registration; a cancel still works.
  cancel();
  EXPECT_TRUE(parent->Done());
}

}  // namespace
}  // namespace base
