/*
 * Reads the key and then the secret from a connector's JSON; a bad key returns early, leaving
 * *secret untouched.
 */
#include "10_exchange/live/internal/restutil/credentials.h"

#include <nlohmann/json.hpp>

#include "06_records/chartutil/json_fields.h"

namespace qv::live::restutil {

Error ReadCredentials(const nlohmann::json& j, std::string* key, std::string* secret) {
  namespace jf = chartutil::json_fields;
  if (Error err = jf::ReadString(j, "key", key)) return err;
  return jf::ReadString(j, "secret", secret);
}

}  // namespace qv::live::restutil
