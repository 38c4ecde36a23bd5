// The error values of the indicator library.
//
// They are plain errors without a status (the calling tool decides that),
// made once at start-up and recognised by identity. A zero divisor that no
// rule of the library defines a value for is qv::ErrDivideByZero.
#ifndef QV_02_UTIL_INDICATORS_ERRORS_H_
#define QV_02_UTIL_INDICATORS_ERRORS_H_

#include "01_vocab/base/error.h"

namespace qv::indicators {

// Calc of an object that no accepting constructor made.
inline const Error ErrInvalidIndicator = NewError("invalid indicator");
// A length below 1 (or one whose value count cannot be represented).
inline const Error ErrInvalidLength = NewError("invalid length");
// A value list whose size is not the object's Count.
inline const Error ErrInvalidDataSize = NewError("invalid data size");
inline const Error ErrInvalidMovingAverage = NewError("invalid moving average");
inline const Error ErrInvalidTrend = NewError("invalid trend");
inline const Error ErrInvalidBand = NewError("invalid band");
// A band-width multiplier of zero or less.
inline const Error ErrInvalidStandardDeviation = NewError("invalid standard deviation");

}  // namespace qv::indicators

#endif  // QV_02_UTIL_INDICATORS_ERRORS_H_
