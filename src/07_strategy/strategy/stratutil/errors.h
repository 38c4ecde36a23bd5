// The strategy kit's own errors, made once and recognised by identity.
//
// "interrupted", "unknown state" and "internal error" are plain errors: they
// stand in node reports for a run that was cut short, a run that ended
// without a verdict, and a failure whose text must not reach a user. The
// three decoding refusals carry status 400, since they reject a user's
// configuration.
//
// Thread safety: immutable values.
#ifndef QV_07_STRATEGY_STRATEGY_STRATUTIL_ERRORS_H_
#define QV_07_STRATEGY_STRATEGY_STRATUTIL_ERRORS_H_

#include "01_vocab/base/error.h"

namespace qv::stratutil {

// "interrupted": the run was cancelled or its deadline passed.
extern const qv::Error ErrInterrupted;
// "unknown state": a node run that has not reached a verdict.
extern const qv::Error ErrUnknownState;
// "internal error": what a report shows of a failure of status 500 or above.
extern const qv::Error ErrInternal;
// 400 "invalid context id".
extern const qv::Error ErrInvalidContextID;
// 400 "invalid sequence mode".
extern const qv::Error ErrInvalidSequenceMode;
// 400 "invalid sequence operator".
extern const qv::Error ErrInvalidSequenceOperator;
// "error": the failure of a binder told to fail.
extern const qv::Error ErrBind;

}  // namespace qv::stratutil

#endif  // QV_07_STRATEGY_STRATEGY_STRATUTIL_ERRORS_H_
