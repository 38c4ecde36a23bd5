#include "01_vocab/base/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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

// Whether ctx ends within a bound far past any deadline below (a missed
// deadline fails the test instead of hanging it).
bool EndsEventually(const Context& ctx) {
  std::promise<void> ended;
  std::future<void> f = ended.get_future();
  DoneCallback cb(ctx, [&] { ended.set_value(); });
  return f.wait_for(30s) == std::future_status::ready;
}

TEST(ContextTest, DeadlinesFireWhateverTheTimerThreadWaitsFor) {
  // The timer thread sleeps until the earliest deadline it knows of and is
  // woken only for an earlier one: each of these must still fire.
  auto [far, cancel_far] = WithTimeout(Context(), 1h);
  auto [soon, cancel_soon] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(EndsEventually(soon)) << "earlier than the one waited for";
  cancel_far();
  {
    auto [removed, cancel_removed] = WithTimeout(Context(), 30ms);
    cancel_removed();
    auto [later, cancel_later] = WithTimeout(Context(), 60ms);
    EXPECT_TRUE(EndsEventually(later)) << "later than one removed meanwhile";
    EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
    // A loaded machine may pass its 30 ms before the cancel: either way it
    // ended, and the later one still fired.
    EXPECT_TRUE(removed.Done());
  }
  // Timers added and removed in numbers (their entries are used again):
  // the ones left fire at their own times and no others.
  {
    std::vector<CancelFunc> cancels;
    for (int i = 0; i < 600; ++i) {
      auto [c, cancel] = WithTimeout(Context(), (1 + i % 7) * 1h).Release();
      if (i % 3 == 0) cancel();
      cancels.push_back(std::move(cancel));
    }
    for (auto& cancel : cancels) cancel();
    auto [again, cancel_again] = WithTimeout(Context(), 20ms);
    auto [stays, cancel_stays] = WithTimeout(Context(), 1h);
    EXPECT_TRUE(EndsEventually(again)) << "after many removed";
    EXPECT_EQ(again.Err(), ErrDeadlineExceeded);
    EXPECT_FALSE(stays.Done());
    cancel_again();
    cancel_stays();
  }
  // With no timers left the thread sleeps without end; a new one wakes it.
  std::this_thread::sleep_for(50ms);
  auto [fresh, cancel_fresh] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(EndsEventually(fresh)) << "after every timer had gone";
  cancel_soon();
  cancel_fresh();
}

// The owner of a child ends it when it goes, whichever way; a released or
// moved-from one leaves that to whoever took it.
TEST(ContextTest, ScopedChildEndsWithItsOwner) {
  Context kept;
  {
    auto [ctx, cancel] = WithCancel(Context());
    kept = ctx;
    EXPECT_FALSE(kept.Done());
  }
  EXPECT_EQ(kept.Err(), ErrCanceled);

  // Each With function's owner, for a deadline far off: the end is the
  // owner's, not the timer's.
  const std::function<ScopedContext()> makers[] = {
      [] { return WithCancel(Context()); },
      [] { return WithTimeout(Context(), 1h); },
      [] { return WithDeadline(Context(), std::chrono::steady_clock::now() + 1h); },
      [] {
        const Context none[] = {Context()};
        return WithAnyOf(none);
      },
  };
  for (const auto& make : makers) {
    Context c;
    {
      ScopedContext owner = make();
      c = owner.ctx();
      EXPECT_FALSE(c.Done());
    }
    EXPECT_EQ(c.Err(), ErrCanceled);
  }

  // Moved: the new owner ends it, the old one nothing.
  ScopedContext outer;
  Context moved;
  {
    ScopedContext inner = WithCancel(Context());
    moved = inner.ctx();
    outer = std::move(inner);
  }
  EXPECT_FALSE(moved.Done());
  // Taking another ends the one held before.
  outer = WithCancel(Context());
  EXPECT_EQ(moved.Err(), ErrCanceled);
  Context second = outer.ctx();
  EXPECT_FALSE(second.Done());
  outer.Cancel();
  EXPECT_EQ(second.Err(), ErrCanceled);

  // Released: it lives on until its cancel is called.
  CancelFunc cancel_released;
  Context released;
  std::tie(released, cancel_released) = WithCancel(Context()).Release();
  EXPECT_FALSE(released.Done());
  cancel_released();
  EXPECT_EQ(released.Err(), ErrCanceled);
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

// A context that is cancelled lets go of its parents. What it already
// holds stays: its reason, its values, its own children's end.
TEST(ContextTest, CancelledChildOutlivesItsParentsEnd) {
  static const ContextKey<std::string> kName;
  Context named = WithValue(Context(), kName, std::string("alpha"));
  auto [parent, cancel_parent] = WithCancel(named);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  Context valued = WithValue(child, kName, std::string("beta"));
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(valued.Done());
  cancel_parent();
  cancel_child();  // again: nothing left to do
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  ASSERT_NE(child.Value(kName), nullptr);
  EXPECT_EQ(*child.Value(kName), "alpha");
  EXPECT_EQ(*valued.Value(kName), "beta");
  cancel_grandchild();
}

// A child that cancels itself drops its links while its parent, ending on
// another thread, may be running one of them: neither waits for the other
// for good, and the child ends either way (run under the sanitizers too).
TEST(ContextTest, ChildAndParentCancelledAtOnce) {
  for (int i = 0; i < 300; ++i) {
    auto [parent, cancel_parent] = WithCancel(Context());
    auto [other, cancel_other] = WithCancel(Context());
    Context sources[] = {parent, other};
    auto [either, cancel_either] = WithAnyOf(sources);
    auto [child, cancel_child] = WithTimeout(either, 1h);
    auto [grandchild, cancel_grandchild] = WithCancel(child);
    std::latch go(3);
    std::thread a([&] {
      go.arrive_and_wait();
      cancel_parent();
    });
    std::thread b([&] {
      go.arrive_and_wait();
      cancel_either();
    });
    go.arrive_and_wait();
    cancel_child();
    a.join();
    b.join();
    EXPECT_TRUE(child.Done());
    EXPECT_TRUE(grandchild.Done());
    EXPECT_TRUE(either.Done());
    cancel_grandchild();
    cancel_other();
  }
}

// An owner's context takes a deadline after it was handed out as a child
// made with it would have had it, and only when it has none yet.
TEST(ContextTest, OwnerSetsTheDeadlineLater) {
  {
    ContextOwner own{Context()};
    Context before = WithValue(own.ctx(), ContextKey<int>(), 1);
    auto [earlier_child, cancel_earlier] = WithCancel(own.ctx());
    EXPECT_FALSE(own.ctx().Deadline());
    SteadyTime at = std::chrono::steady_clock::now() + 20ms;
    ASSERT_TRUE(own.SetDeadline(at));
    EXPECT_EQ(own.ctx().Deadline(), at);
    EXPECT_FALSE(own.SetDeadline(at - 10ms)) << "a second deadline";
    EXPECT_EQ(own.ctx().Deadline(), at);
    auto [later_child, cancel_later] = WithTimeout(own.ctx(), 1h);
    EXPECT_EQ(later_child.Deadline(), at) << "the earlier deadline wins";
    EXPECT_TRUE(EndsEventually(own.ctx()));
    EXPECT_EQ(own.ctx().Err(), ErrDeadlineExceeded);
    // Children made before keep no deadline of their own but end with it.
    // The parent's callbacks may run before its children are ended: wait.
    EXPECT_FALSE(earlier_child.Deadline());
    EXPECT_TRUE(EndsEventually(earlier_child));
    EXPECT_EQ(earlier_child.Err(), ErrDeadlineExceeded);
    EXPECT_TRUE(EndsEventually(later_child));
    EXPECT_EQ(later_child.Err(), ErrDeadlineExceeded);
    EXPECT_TRUE(EndsEventually(before));
    own.Cancel();  // after the deadline: the reason stays
    EXPECT_EQ(own.ctx().Err(), ErrDeadlineExceeded);
    cancel_earlier();
    cancel_later();
  }
  struct Case {
    std::string name;
    std::function<void(const ContextOwner&)> before;  // what happens to it first
    Duration deadline;                                // from now
    bool taken;
    Error err;  // right after SetDeadline
  };
  auto [parent, cancel_parent] = WithTimeout(Context(), 1h);
  std::vector<Case> cases = {
      {"passed already", nullptr, -1 * kSecond, true, ErrDeadlineExceeded},
      {"cancelled first", [](const ContextOwner& o) { o.Cancel(); }, 1 * kHour, true, ErrCanceled},
      {"far", nullptr, 1 * kHour, true, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextOwner own{Context()};
    if (c.before) c.before(own);
    EXPECT_EQ(own.SetDeadline(std::chrono::steady_clock::now() + c.deadline), c.taken);
    EXPECT_EQ(own.ctx().Err(), c.err);
    own.Cancel();
    EXPECT_EQ(own.ctx().Err(), c.err ? c.err : ErrCanceled) << "Cancel releases the deadline";
  }
  // A deadline from the parent is one already.
  ContextOwner under(parent);
  EXPECT_EQ(under.ctx().Deadline(), parent.Deadline());
  EXPECT_FALSE(under.SetDeadline(std::chrono::steady_clock::now() + 1ms));
  EXPECT_EQ(under.ctx().Deadline(), parent.Deadline());
  cancel_parent();
  EXPECT_EQ(under.ctx().Err(), ErrCanceled) << "it ends with its parent";
  EXPECT_FALSE(ContextOwner().SetDeadline(std::chrono::steady_clock::now() + 1h))
      << "an empty owner holds the root";
}

// The deadline is set on one thread while others read it, cancel and make
// children (run under the sanitizers too).
TEST(ContextTest, OwnerDeadlineRacesReadersAndCancel) {
  for (int i = 0; i < 200; ++i) {
    ContextOwner own{Context()};
    SteadyTime at = std::chrono::steady_clock::now() + 1h;
    std::latch go(3);
    std::optional<SteadyTime> seen;
    std::thread reader([&] {
      go.arrive_and_wait();
      auto [child, cancel_child] = WithCancel(own.ctx());
      seen = child.Deadline();
      cancel_child();
    });
    std::thread canceller([&] {
      go.arrive_and_wait();
      own.Cancel();
    });
    go.arrive_and_wait();
    EXPECT_TRUE(own.SetDeadline(at));
    reader.join();
    canceller.join();
    if (seen) {
      EXPECT_EQ(*seen, at);  // either none yet or the whole deadline
    }
    EXPECT_EQ(own.ctx().Deadline(), at);
    EXPECT_EQ(own.ctx().Err(), ErrCanceled);
  }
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
