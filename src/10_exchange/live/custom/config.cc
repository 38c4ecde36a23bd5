#include "10_exchange/live/custom/config.h"

#include <nlohmann/json.hpp>

#include "01_vocab/stringutil/ascii.h"
#include "02_util/validation/is/is.h"
#include "02_util/validation/validation.h"
#include "06_records/chartutil/json_fields.h"
#include "10_exchange/live/custom/exchange.h"
#include "10_exchange/live/internal/restutil/credentials.h"

namespace qv::custom {

namespace jf = chartutil::json_fields;
namespace restutil = live::restutil;
namespace v = validation;

namespace {

// Only what the connectors speak: any other scheme (file, gopher, ftp,
// dict, ...) would be handed to the HTTP client as it is.
bool HasScheme(std::string_view url, std::string_view plain, std::string_view secure) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  return stringutil::EqualFoldASCII(scheme, plain) || stringutil::EqualFoldASCII(scheme, secure);
}
bool IsHTTPAddress(std::string_view url) { return HasScheme(url, "http", "https"); }
bool IsWSAddress(std::string_view url) { return HasScheme(url, "ws", "wss"); }

const v::ErrorObject kErrHTTPScheme{"validation_is_http_url", "must be an http or https address"};
const v::ErrorObject kErrWSScheme{"validation_is_ws_url", "must be a ws or wss address"};
const v::StringRule kHTTPScheme{&IsHTTPAddress, kErrHTTPScheme};
const v::StringRule kWSScheme{&IsWSAddress, kErrWSScheme};

// Far above what an exchange's address needs.
constexpr int64_t kMaxURLSize = 2048;

}  // namespace

Error URLs::Validate() const {
  return v::ValidateStruct(
      this, v::Field(&http, v::Required, v::Length(0, kMaxURLSize), v::is::RequestURI, kHTTPScheme),
      v::Field(&ws, v::Length(0, kMaxURLSize), v::is::RequestURI, kWSScheme));
}

Error Config::Validate() const {
  return v::ValidateStruct(this, v::Field(&URL),
                           v::Field(&Key, v::Length(0, restutil::kMaxKeySize)),
                           v::Field(&Secret, v::Length(0, restutil::kMaxSecretSize)));
}

Result<std::string> Config::MarshalJSON() const {
  nlohmann::ordered_json url = nlohmann::ordered_json::object();
  url["http"] = URL.http;
  if (!URL.ws.empty()) url["ws"] = URL.ws;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["url"] = std::move(url);
  if (!Key.empty()) j["key"] = Key;
  if (!Secret.empty()) j["secret"] = Secret;
  j["type"] = kType;
  return j.dump();
}

Result<std::shared_ptr<exchutil::Adapter>> Config::Produce(const exchutil::ProduceDeps& deps) {
  return std::make_shared<Exchange>(*this, deps);
}

Result<Config> ConfigFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(jf::Invalid("custom config"));
  Config c;
  if (const nlohmann::json* url = jf::Member(j, "url")) {
    if (!url->is_object()) return Fail(jf::Invalid("url"));
    if (Error err = jf::ReadString(*url, "http", &c.URL.http)) return Fail(err);
    if (Error err = jf::ReadString(*url, "ws", &c.URL.ws)) return Fail(err);
  }
  if (Error err = restutil::ReadCredentials(j, &c.Key, &c.Secret)) return Fail(err);
  return c;
}

Result<std::shared_ptr<exchutil::Producer>> ReadProducer(const nlohmann::json& j) {
  Result<Config> c = ConfigFromJSON(j);
  if (!c) return Fail(c.error());
  return std::make_shared<Config>(std::move(*c));
}

nlohmann::json SecretTarget(const nlohmann::json& j) {
  URLs urls;
  if (const nlohmann::json* url = j.is_object() ? jf::Member(j, "url") : nullptr;
      url != nullptr && url->is_object()) {
    // A member of the wrong kind counts as absent: it fails validation anyway.
    (void)jf::ReadString(*url, "http", &urls.http);
    (void)jf::ReadString(*url, "ws", &urls.ws);
  }
  return {{"http", urls.http}, {"ws", urls.ws}};
}

}  // namespace qv::custom
