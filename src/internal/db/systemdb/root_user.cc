/*
 * Takes the initial root password from the environment, or the built-in one when the variable is
 * unset or empty.
 */
#include "internal/db/systemdb/root_user.h"

#include <cstdlib>

#include "internal/buildinfo/settings.h"

namespace qv::systemdb {

std::string InitialRootPassword() {
  const char* v = std::getenv(kInitialRootPasswordEnv);
  if (v && *v) return v;
  return buildinfo::kInitialRootPassword;
}

}  // namespace qv::systemdb
