#include "01_vocab/base/context.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, RootNeverEnds) {
  Context root;
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(root.CanEnd());
  EXPECT_FALSE(root.Deadline().has_value());
  EXPECT_TRUE(root.SleepFor(1ms));
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [other, cancel_other] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(other.Err(), ErrCanceled);
  // The first reason stays.
  cancel_other();
  EXPECT_EQ(other.Err(), ErrCanceled);
  // A child of an ended context starts ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  (void)cancel_late;
}

TEST(ContextTest, DeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ctx.WaitDone();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  auto [past, cancel_past] = WithDeadline(Context(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  // A child inherits the earlier deadline of its parent.
  auto [far, cancel_far] = WithTimeout(Context(), 1h);
  auto [near, cancel_near] = WithTimeout(far, 2h);
  EXPECT_EQ(near.Deadline(), far.Deadline());
  cancel();
  cancel_past();
  cancel_far();
  cancel_near();
}

TEST(ContextTest, ValuesFollowTheChain) {
  static const ContextKey<std::string> kName;
  static const ContextKey<int> kCount;
  Context a = WithValue(Context(), kName, std::string("alpha"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kCount, 7);
  ASSERT_NE(c.Value(kName), nullptr);
  EXPECT_EQ(*c.Value(kName), "alpha");
  EXPECT_EQ(*c.Value(kCount), 7);
  EXPECT_EQ(a.Value(kCount), nullptr);
  cancel();
  EXPECT_TRUE(c.Done());  // value nodes end with their parent
}

TEST(ContextTest, WaitWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::condition_variable_any cv;
  std::latch waiting(1);
  bool result = true;
  std::thread waiter([&, ctx = ctx] {
    std::unique_lock lock(mu);
    waiting.count_down();
    result = ctx.Wait(lock, cv, [] { return false; });
  });
  waiting.wait();
  cancel();
  waiter.join();
  EXPECT_FALSE(result);
}

TEST(ContextTest, DoneCallbackRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  int calls = 0;
  {
    DoneCallback cb(ctx, [&] { calls++; });
  }
  DoneCallback kept(ctx, [&] { calls += 10; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 10);
  DoneCallback after(ctx, [&] { calls += 100; });  // runs at once
  EXPECT_EQ(calls, 110);
}

}  // namespace
}  // namespace qv
