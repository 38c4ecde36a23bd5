// A validation rule for Duration fields.
//
//   v::Field(&Config::Timeout, timeutil::DurationValidation(v::Min(kSecond)))
//
// The rule accepts only a Duration value, failing otherwise with the plain
// error "invalid duration type", and then checks the length against the
// given rules.
//
// Thread safety: rules are immutable and may be shared.
#ifndef QV_03_LOG_TIMEUTIL_DURATION_VALIDATION_H_
#define QV_03_LOG_TIMEUTIL_DURATION_VALIDATION_H_

#include <utility>
#include <vector>

#include "01_vocab/base/context.h"
#include "02_util/validation/rules.h"

namespace qv::timeutil {

// "invalid duration type" (compared by identity).
extern const Error ErrInvalidDurationType;

class DurationRule {
 public:
  explicit DurationRule(std::vector<validation::Rule> rules) : rules_(std::move(rules)) {}
  Error Validate(const validation::Value& value) const;
  Error ValidateWithContext(const Context& ctx, const validation::Value& value) const;

 private:
  std::vector<validation::Rule> rules_;
};

template <class... R>
DurationRule DurationValidation(R&&... rules) {
  return DurationRule(std::vector<validation::Rule>{validation::Rule(std::forward<R>(rules))...});
}

}  // namespace qv::timeutil

#endif  // QV_03_LOG_TIMEUTIL_DURATION_VALIDATION_H_
