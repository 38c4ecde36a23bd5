// The validation rule for sides in configured records (the order-matcher
// tool, the order-placing and order-cancelling outcomes).
//
// Thread safety: the rule is immutable and may be shared.
#ifndef QV_06_RECORDS_EXCHUTIL_SIDE_VALIDATION_H_
#define QV_06_RECORDS_EXCHUTIL_SIDE_VALIDATION_H_

#include "01_vocab/base/error.h"
#include "02_util/validation/rules.h"

namespace qv::exchutil {

// The plain error "invalid side type": the value is not a side.
extern const Error ErrInvalidSideType;

// Passes "buy" and "sell", and the empty side only when empty_allowed; any
// other text fails with ErrInvalidSide, a value that is no text with
// ErrInvalidSideType.
validation::Rule SideValidation(bool empty_allowed);

}  // namespace qv::exchutil

#endif  // QV_06_RECORDS_EXCHUTIL_SIDE_VALIDATION_H_
