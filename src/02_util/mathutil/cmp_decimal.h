// The comparator of threshold rules on decimals.
#ifndef QV_02_UTIL_MATHUTIL_CMP_DECIMAL_H_
#define QV_02_UTIL_MATHUTIL_CMP_DECIMAL_H_

#include "02_util/validation/rules.h"
#include "02_util/validation/value.h"

namespace qv::mathutil {

// A CmpFunc: compares value with threshold by the operator (anything past
// kLessThan means "less than or equal"). False when either is not a Decimal,
// so the threshold rule then reports its own message. Never fails.
bool CmpDecimal(validation::CmpOperator op, const validation::Value& threshold,
                const validation::Value& value);

}  // namespace qv::mathutil

#endif  // QV_02_UTIL_MATHUTIL_CMP_DECIMAL_H_
