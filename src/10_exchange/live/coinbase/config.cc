#include "10_exchange/live/coinbase/config.h"

#include <nlohmann/json.hpp>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/errutil/status_error.h"
#include "02_util/validation/is/is.h"
#include "02_util/validation/validation.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/coinbase/exchange.h"
#include "10_exchange/live/coinbase/token.h"
#include "10_exchange/live/internal/restutil/credentials.h"

namespace qv::coinbase {

namespace jf = chartutil::json_fields;
namespace restutil = live::restutil;
namespace v = validation;

namespace {

bool IsSecretText(std::string_view text) { return IsPEMText(text) || v::is::IsBase64(text); }

// PEM text as Coinbase hands it out, or Base64 of it as stored before.
const v::StringRule kSecretRule{&IsSecretText, v::is::ErrBase64};

// Far above what a stream address needs.
constexpr int64_t kMaxURLSize = 2048;

// Only what the stream client speaks: any other scheme would be handed to
// it as it is.
bool IsWSAddress(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return stringutil::EqualFoldASCII(scheme, "ws") || stringutil::EqualFoldASCII(scheme, "wss");
}
const v::ErrorObject kErrWSScheme{"validation_is_ws_url", "must be a ws or wss address"};
const v::StringRule kWSScheme{&IsWSAddress, kErrWSScheme};

}  // namespace

Error Config::Validate() const {
  // The key is decoded here already: a damaged one is the configuration's
  // fault, told now rather than by the 401s of every request later.
  return v::ValidateStruct(this, v::Field(&Key, v::Required, v::Length(0, restutil::kMaxKeySize)),
                           v::Field(&Secret, v::Required, v::Length(0, restutil::kMaxSecretSize),
                                    kSecretRule, v::By([this](const v::Value&) -> Error {
                                      Result<std::shared_ptr<const PrivateKey>> key =
                                          DecodeSecret(Secret);
                                      return key ? Error() : key.error();
                                    })),
                           v::Field(&UserStreamURL, v::Required, v::Length(0, kMaxURLSize),
                                    v::is::RequestURI, kWSScheme));
}

Result<std::string> Config::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["key"] = Key;
  j["secret"] = Secret;
  j["type"] = kType;
  return j.dump();
}

Result<std::shared_ptr<exchutil::Adapter>> Config::Produce(const exchutil::ProduceDeps& deps) {
  Result<std::shared_ptr<const PrivateKey>> key = DecodeSecret(Secret);
  // The configuration is at fault, not the program: a status the edge
  // shows as it is.
  if (!key) return Fail(errutil::NewStatus(400, key.error().Text()));
  return std::make_shared<Exchange>(*this, std::move(*key), deps);
}

Result<Config> ConfigFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("coinbase config"));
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
  // A configuration names no address: the key always goes to Coinbase.
  return {{"http", kRESTURL}, {"ws", kStreamURL}, {"ws_user", kUserStreamURL}};
}

}  // namespace qv::coinbase
