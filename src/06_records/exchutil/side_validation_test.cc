/*
 * Runs the side rule through Validate over a table of values, flags and wanted errors.
 */
#include "06_records/exchutil/side_validation.h"

#include <gtest/gtest.h>

#include "02_util/validation/validation.h"
#include "06_records/exchutil/records.h"

namespace qv::exchutil {
namespace {

TEST(SideValidationTest, Table) {
  struct Case {
    validation::Value value;
    bool empty_allowed;
    Error want;
  };
  const std::string buy = "buy", sell = "sell", none, upper = "BUY", other = "short";
  // Empty text appears with both flags because only there does the flag change the result. The
  // number 5 and the empty Value are not text, so they fail by kind even when empty is allowed.
  const Case cases[] = {
      {validation::ToValue(buy), false, Error()},
      {validation::ToValue(sell), true, Error()},
      {validation::ToValue(none), true, Error()},
      {validation::ToValue(none), false, ErrInvalidSide},
      {validation::ToValue(upper), true, ErrInvalidSide},
      {validation::ToValue(other), true, ErrInvalidSide},
      {validation::ToValue(5), true, ErrInvalidSideType},
      {validation::Value(), true, ErrInvalidSideType},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validation::Validate(
                  c.value, std::span<const validation::Rule>({SideValidation(c.empty_allowed)})),
              c.want);
  }
  EXPECT_EQ(ErrInvalidSideType.Text(), "invalid side type");
}

}  // namespace
}  // namespace qv::exchutil
