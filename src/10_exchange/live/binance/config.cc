/*
 * Turns a JSON object into a producer of Binance connectors. ReadProducer wraps what
 * ConfigFromJSON reads, and Produce hands the configuration to a new Exchange. Reading checks only
 * the form, so an object without credentials is accepted here and refused by Validate, which must
 * be called separately.
 */
#include "10_exchange/live/binance/config.h"

#include <nlohmann/json.hpp>

#include "02_util/validation/validation.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/binance/exchange.h"
#include "10_exchange/live/internal/restutil/credentials.h"

namespace qv::binance {

namespace jf = chartutil::json_fields;
namespace restutil = live::restutil;
namespace v = validation;

Error Config::Validate() const {
  // The minimum length of 0 leaves blank values to Required, so a missing key gives one message.
  return v::ValidateStruct(this, v::Field(&Key, v::Required, v::Length(0, restutil::kMaxKeySize)),
                           v::Field(&Secret, v::Required, v::Length(0, restutil::kMaxSecretSize)));
}

Result<std::string> Config::MarshalJSON() const {
  // ordered_json keeps insertion order, so the text comes out as key, secret, type.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["key"] = Key;
  j["secret"] = Secret;
  j["type"] = kType;
  return j.dump();
}

Result<std::shared_ptr<exchutil::Adapter>> Config::Produce(const exchutil::ProduceDeps& deps) {
  return std::make_shared<Exchange>(*this, deps);
}

Result<Config> ConfigFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("binance config"));
  Config c;
  if (Error err = restutil::ReadCredentials(j, &c.Key, &c.Secret)) return Fail(err);
  return c;
}

Result<std::shared_ptr<exchutil::Producer>> ReadProducer(const nlohmann::json& j) {
  Result<Config> c = ConfigFromJSON(j);
  if (!c) return Fail(c.error());
  return std::make_shared<Config>(std::move(*c));
}

nlohmann::json SecretTarget(const nlohmann::json&) {
  // No member of the configuration moves them: they go where they went.
  return {{"rest", kRESTURL}, {"account_stream", kAPIStreamURL}};
}

}  // namespace qv::binance
