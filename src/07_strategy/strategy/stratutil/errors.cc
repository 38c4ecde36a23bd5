/*
 * Defines the kit's shared error values, one object each for all users of the header; the three
 * that refuse configuration are built with status 400, the others from a text alone.
 */
#include "07_strategy/strategy/stratutil/errors.h"

#include "02_util/errutil/status_error.h"

namespace qv::stratutil {

const qv::Error ErrInterrupted = qv::NewError("interrupted");
const qv::Error ErrUnknownState = qv::NewError("unknown state");
const qv::Error ErrInternal = qv::NewError("internal error");
const qv::Error ErrInvalidContextID = errutil::NewStatus(400, "invalid context id");
const qv::Error ErrInvalidSequenceMode = errutil::NewStatus(400, "invalid sequence mode");
const qv::Error ErrInvalidSequenceOperator = errutil::NewStatus(400, "invalid sequence operator");
const qv::Error ErrBind = qv::NewError("error");

}  // namespace qv::stratutil
