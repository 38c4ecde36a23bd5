/*
 * Looks up the initial root password afresh on each call, caching nothing.
 */
#include "08_storage/systemdb/root_user.h"

#include <cstdlib>

#include "02_util/buildinfo/settings.h"

namespace qv::systemdb {

std::string InitialRootPassword() {
  const char* v = std::getenv(kInitialRootPasswordEnv);
  // Returning std::string copies the value out of the environment's storage.
  if (v && *v) return v;
  return buildinfo::kInitialRootPassword;
}

}  // namespace qv::systemdb
