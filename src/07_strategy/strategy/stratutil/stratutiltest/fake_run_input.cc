/*
 * Defines the error once, so a test can compare with the very object the fake returns.
 */
#include "07_strategy/strategy/stratutil/stratutiltest/fake_run_input.h"

#include "02_util/errutil/status_error.h"

namespace qv::stratutiltest {

const qv::Error ErrTelegramNotConfigured = errutil::NewStatus(424, "telegram is not configured");

}  // namespace qv::stratutiltest
