/*
 * Checks which errors count as an interruption, when a child context gets a deadline, and how a
 * joined context settles its value, deadline and end reason. The one real wait is for a 10 ms
 * time-out.
 */
#include "02_util/ctxutil/ctxutil.h"

#include <gtest/gtest.h>

namespace qv::ctxutil {
namespace {

using namespace std::chrono_literals;

TEST(CtxutilTest, IsInterrupted) {
  EXPECT_TRUE(IsInterrupted(ErrCanceled));
  EXPECT_TRUE(IsInterrupted(WrapError(ErrDeadlineExceeded, "fetch")));
  EXPECT_FALSE(IsInterrupted(NewError("context canceled")));  // identity, not text
  EXPECT_FALSE(IsInterrupted(Error()));
}

TEST(CtxutilTest, WithCancelTimeout) {
  auto [none, c1] = WithCancel(Context(), 0s);
  EXPECT_FALSE(none.Deadline().has_value());
  auto [neg, c2] = WithCancel(Context(), -1s);
  EXPECT_FALSE(neg.Deadline().has_value());
  auto before = std::chrono::steady_clock::now();
  auto [five, c3] = WithCancel(Context(), 5s);
  ASSERT_TRUE(five.Deadline().has_value());
  // The deadline is computed between two clock reads, so it can only be bounded: at least the
  // first read plus 5s, at most the second plus 5s.
  EXPECT_GE(*five.Deadline(), before + 5s);
  EXPECT_LE(*five.Deadline(), std::chrono::steady_clock::now() + 5s);
  c1();
  c2();
  c3();
}

TEST(CtxutilTest, MultiContext) {
  static const ContextKey<int> kKey;
  auto [timed, cancel_timed] = WithTimeout(WithValue(Context(), kKey, 2), 10ms);
  Context valued = WithValue(Context(), kKey, 1);
  auto [multi, cancel] = MultiContext({valued, timed});
  EXPECT_EQ(*multi.Value(kKey), 1);  // the first context that has the value
  // valued has no deadline, so the joined one is that of timed.
  EXPECT_EQ(multi.Deadline(), timed.Deadline());
  multi.WaitDone();
  EXPECT_EQ(multi.Err(), ErrDeadlineExceeded);
  cancel();  // the first reason stays
  EXPECT_EQ(multi.Err(), ErrDeadlineExceeded);

  auto [empty, cancel_empty] = MultiContext(std::span<const Context>());
  EXPECT_FALSE(empty.Done());
  EXPECT_FALSE(empty.Deadline().has_value());
  cancel_empty();
  EXPECT_EQ(empty.Err(), ErrCanceled);

  auto [a, cancel_a] = WithCancel(Context());
  auto [m2, cancel_m2] = MultiContext({Context(), a});
  cancel_a();
  // No wait comes before this check, so the cancellation must have reached m2 by the time cancel_a
  // returns.
  EXPECT_EQ(m2.Err(), ErrCanceled);
  cancel_m2();
  cancel_timed();
}

}  // namespace
}  // namespace qv::ctxutil
