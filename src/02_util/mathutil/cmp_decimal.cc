/*
 * Unpacks both values as Decimal and turns their three-way comparison into the operator's yes or
 * no.
 */
#include "02_util/mathutil/cmp_decimal.h"

#include "01_vocab/base/decimal.h"

namespace qv::mathutil {

bool CmpDecimal(validation::CmpOperator op, const validation::Value& threshold,
                const validation::Value& value) {
  const Decimal* t = threshold.As<Decimal>();
  const Decimal* v = value.As<Decimal>();
  if (t == nullptr || v == nullptr) return false;
  // The value stands on the left: 4.99 against a threshold of 5 gives a negative c.
  int c = v->Cmp(*t);
  switch (op) {
    case validation::kGreaterThan:
      return c > 0;
    case validation::kGreaterEqualThan:
      return c >= 0;
    case validation::kLessThan:
      return c < 0;
    default:
      return c <= 0;
  }
}

}  // namespace qv::mathutil
