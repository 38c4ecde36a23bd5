/*
 * Tests the decimal comparator first by direct calls, then plugged into the threshold rules, where
 * its result decides whether a rule's message appears. In the direct calls the threshold comes
 * before the value.
 */
#include "02_util/mathutil/cmp_decimal.h"

#include <gtest/gtest.h>

#include "01_vocab/base/decimal.h"
#include "02_util/validation/validation.h"

namespace qv::mathutil {
namespace {

using validation::CmpOperator;
using validation::ToValue;

Decimal D(const char* text) { return *Decimal::Parse(text); }

TEST(CmpDecimalTest, Operators) {
  const Decimal five = D("5");
  const Decimal five_00 = D("5.00");
  const Decimal almost = D("4.99");
  // 5.00 and 5 compare as equal although they are written with different digits.
  EXPECT_TRUE(CmpDecimal(validation::kGreaterEqualThan, ToValue(five), ToValue(five_00)));
  EXPECT_FALSE(CmpDecimal(validation::kGreaterThan, ToValue(five), ToValue(five)));
  EXPECT_TRUE(CmpDecimal(validation::kLessEqualThan, ToValue(five), ToValue(almost)));
  EXPECT_TRUE(CmpDecimal(validation::kLessThan, ToValue(five), ToValue(almost)));
  // The number 7 matches no case and lands in the default branch; equal operands tell its "less
  // than or equal" from a plain "less than".
  EXPECT_TRUE(CmpDecimal(static_cast<CmpOperator>(7), ToValue(five), ToValue(five)));
  // A whole number on either side never passes.
  for (int op = 0; op <= 3; ++op) {
    // The numbers are equal, so operators that include equality would pass if the integer were
    // converted to a Decimal.
    EXPECT_FALSE(CmpDecimal(static_cast<CmpOperator>(op), ToValue(5), ToValue(five)));
    EXPECT_FALSE(CmpDecimal(static_cast<CmpOperator>(op), ToValue(five), ToValue(5)));
  }
}

TEST(CmpDecimalTest, ThresholdRules) {
  namespace v = validation;
  // A decimal is a record: never blank, even when zero.
  EXPECT_FALSE(v::Validate(Decimal(), v::Required));
  // Exclusive refuses the threshold itself, which is why the message below says "greater than" 0.
  auto positive = v::Min(Decimal()).Exclusive().CmpFunc(&CmpDecimal);
  EXPECT_FALSE(v::Validate(D("0.1"), positive));
  EXPECT_EQ(v::Validate(D("-0.5"), positive).Text(), "must be greater than 0");
  // The message prints the threshold in canonical form, so 1.50 appears as 1.5.
  EXPECT_EQ(v::Validate(D("2"), v::Max(D("1.50")).CmpFunc(&CmpDecimal)).Text(),
            "must be no greater than 1.5");
  // Without the comparator a decimal threshold is not supported.
  EXPECT_EQ(v::Validate(D("2"), v::Max(D("1"))).Text(), "type not supported: qv::Decimal");
  // In needs no comparator here and matches by numeric value: 2 equals 2.000.
  EXPECT_FALSE(v::Validate(D("2"), v::In(D("2.000"))));
}

}  // namespace
}  // namespace qv::mathutil
