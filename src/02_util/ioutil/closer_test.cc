/*
 * Exercises the closers with lambdas that return chosen errors, checking which closers run and the
 * exact text of the combined errors.
 */
#include "02_util/ioutil/closer.h"

#include <gtest/gtest.h>

namespace qv::ioutil {
namespace {

TEST(CloserTest, MultiCloser) {
  Error e1 = NewError("first"), e2 = NewError("second");
  int closed_second = 0;
  // Both lambdas capture the locals by reference, so the counter shows across calls whether the
  // second closer ran.
  auto make = [&] {
    return std::vector<std::shared_ptr<Closer>>{std::make_shared<CloserFunc>([&] { return e1; }),
                                                std::make_shared<CloserFunc>([&] {
                                                  closed_second++;
                                                  return e2;
                                                })};
  };
  EXPECT_EQ(MultiCloser(false, make())->Close(), e1);
  EXPECT_EQ(closed_second, 0);
  Error both = MultiCloser(true, make())->Close();
  EXPECT_EQ(closed_second, 1);
  EXPECT_EQ(both.Text(), "2 errors occurred:\n\t* first\n\t* second\n\n");
  // The nullptr makes an empty std::function, which counts as a successful close instead of
  // throwing bad_function_call.
  EXPECT_FALSE(MultiCloser(true, {std::make_shared<CloserFunc>(nullptr)})->Close());
}

TEST(CloserTest, AppendCloseErr) {
  Error given = NewError("given");
  CloserFunc ok([] { return Error(); });
  CloserFunc bad([] { return NewError("close failed"); });
  EXPECT_EQ(AppendCloseErr(ok, given), given);
  EXPECT_FALSE(AppendCloseErr(ok, Error()));
  EXPECT_EQ(AppendCloseErr(bad, given).Text(),
            "2 errors occurred:\n\t* given\n\t* close failed\n\n");
  // With no earlier error, the close error still comes back as an aggregate of one.
  EXPECT_EQ(AppendCloseErr(bad, Error()).Text(), "1 error occurred:\n\t* close failed\n\n");
}

}  // namespace
}  // namespace qv::ioutil
