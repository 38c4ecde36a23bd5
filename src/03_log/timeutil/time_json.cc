/*
 * Defines the error TimeFromJSON gives for JSON of the wrong type.
 */
#include "03_log/timeutil/time_json.h"

namespace qv::timeutil {

const Error ErrInvalidTimeJSON = NewError("invalid time");

}  // namespace qv::timeutil
