/*
 * Tests that the rule refuses other types first and only then applies the given rules, both with
 * and without a context.
 */
#include "03_log/timeutil/duration_validation.h"

#include <gtest/gtest.h>

#include "02_util/validation/validation.h"

namespace qv::timeutil {
namespace {

namespace v = qv::validation;
using namespace std::chrono_literals;

std::string TextOf(const Error& err) { return err ? err.Text() : ""; }

TEST(DurationValidationTest, OnlyDurationsAndThenTheirRules) {
  auto rule = DurationValidation(v::Required, v::Min(Duration(1s)), v::Max(Duration(1h)));
  EXPECT_EQ(TextOf(v::Validate(Duration(2s), rule)), "");
  // Zero breaks both Required and the one-second minimum; the text shows that Required, given
  // first, is the one reported.
  EXPECT_EQ(TextOf(v::Validate(Duration(0s), rule)), "cannot be blank");
  // The expected text comes from Min run alone, so this does not depend on its wording.
  EXPECT_EQ(TextOf(v::Validate(Duration(500ms), rule)),
            TextOf(v::Validate(Duration(500ms), v::Min(Duration(1s)))));
  EXPECT_NE(TextOf(v::Validate(Duration(2h), rule)), "");

  for (const Error& err : {v::Validate(int64_t{2000000000}, rule),
                           v::Validate(std::string("2s"), rule), v::Validate(2.0, rule)}) {
    // Numbers and text are not converted, not even "2s"; the very same error object must come
    // back.
    EXPECT_TRUE(err == ErrInvalidDurationType) << TextOf(err);
    EXPECT_EQ(TextOf(err), "invalid duration type");
  }
  // Without rules every duration passes.
  EXPECT_EQ(TextOf(v::Validate(Duration(-5s), DurationValidation())), "");

  Context ctx;
  EXPECT_EQ(TextOf(v::ValidateWithContext(ctx, Duration(0s), rule)), "cannot be blank");
  EXPECT_EQ(TextOf(v::ValidateWithContext(ctx, 5, rule)), "invalid duration type");
}

}  // namespace
}  // namespace qv::timeutil
