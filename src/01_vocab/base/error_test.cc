/*
 * Checks that errors form a chain searched from the outermost link inward: Is compares identity,
 * As looks for a record type. KindA is a custom link whose text hides its cause while Unwrap still
 * exposes it, so text and chain can be tested apart. The later tests pin the exact text of
 * aggregates and formatted errors.
 */
#include "01_vocab/base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

class KindA final : public ErrorRecord {
 public:
  explicit KindA(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return "kind a"; }
  Error Unwrap() const override { return cause_; }

 private:
  Error cause_;
};

TEST(ErrorTest, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(none.Is(NewError("x")));
}

TEST(ErrorTest, ChainsAndIdentity) {
  const Error sentinel = NewError("sentinel");
  const Error same_text = NewError("sentinel");
  Error wrapped = WrapError(sentinel, "outer");
  EXPECT_EQ(wrapped.Text(), "outer: sentinel");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(same_text));  // identity, not text

  Error kind = Error(std::make_shared<KindA>(wrapped));
  EXPECT_TRUE(kind.Is(sentinel));
  EXPECT_NE(kind.As<KindA>(), nullptr);
  // The search runs only towards causes: wrapped lies beneath kind, so it cannot find the record
  // above it.
  EXPECT_EQ(wrapped.As<KindA>(), nullptr);
  EXPECT_NE(WrapError(kind, "top").As<KindA>(), nullptr);
}

TEST(ErrorTest, AggregateText) {
  Error a = NewError("a");
  Error b = NewError("b");
  Error one = AppendError(Error(), a);
  EXPECT_EQ(one.Text(), "1 error occurred:\n\t* a\n\n");
  // The empty error in the list is dropped, so the count goes from 1 to 2, not 3.
  Error two = AppendErrors(one, {Error(), b});
  EXPECT_EQ(two.Text(), "2 errors occurred:\n\t* a\n\t* b\n\n");
  // Aggregated errors contribute their members.
  Error three = AppendErrors(NewError("c"), {two});
  EXPECT_EQ(three.Text(), "3 errors occurred:\n\t* c\n\t* a\n\t* b\n\n");
  EXPECT_TRUE(three.Is(b));
  EXPECT_FALSE(AppendErrors(Error(), {Error(), Error()}));
}

TEST(ErrorTest, FormattedErrors) {
  std::string outside = "{} %s";
  Error e = Errorf("bad value {}", outside);
  EXPECT_EQ(e.Text(), "bad value {} %s");
  EXPECT_EQ(Wrapf(e, "step {}", 2).Text(), "step 2: bad value {} %s");
  EXPECT_EQ(fmt::format("{}", e), "bad value {} %s");
}

}  // namespace
}  // namespace qv
