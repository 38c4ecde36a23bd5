/*
 * Checks the type of a value before its length, with or without a context: anything but a Duration
 * gets the type error at once, so the given rules only run on a Duration.
 */
#include "03_log/timeutil/duration_validation.h"

#include "02_util/validation/validation.h"

namespace qv::timeutil {

const Error ErrInvalidDurationType = NewError("invalid duration type");

Error DurationRule::Validate(const validation::Value& value) const {
  if (!value.IsType<Duration>()) return ErrInvalidDurationType;
  return validation::Validate(value, rules_);
}

Error DurationRule::ValidateWithContext(const Context& ctx, const validation::Value& value) const {
  if (!value.IsType<Duration>()) return ErrInvalidDurationType;
  return validation::ValidateWithContext(ctx, value, rules_);
}

}  // namespace qv::timeutil
