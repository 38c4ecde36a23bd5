/*
 * Defines the refusal for unknown node types and the start-up check that prints a registration
 * error before aborting.
 */
#include "07_strategy/strategy/stratutil/kind_registry.h"

#include <cstdio>
#include <cstdlib>

#include "02_util/errutil/status_error.h"

namespace qv::stratutil {

const qv::Error ErrUnknownType = errutil::NewStatus(400, "unknown type");

void MustRegister(const qv::Error& err) {
  if (!err) return;
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  std::abort();
}

}  // namespace qv::stratutil
