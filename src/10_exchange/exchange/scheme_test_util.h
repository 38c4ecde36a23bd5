// Stand-ins for the connector configurations, as the scheme sees them:
// "binance" and "coinbase" with a key and a secret both required,
// "custom" with a URL and optional credentials left out when empty.
#ifndef QV_06_RECORDS_EXCHANGE_TEST_UTIL_H_
#define QV_06_RECORDS_EXCHANGE_TEST_UTIL_H_

#include <nlohmann/json.hpp>

#include "02_util/errutil/status_error.h"
#include "06_records/exchange/scheme.h"
#include "10_exchange/exchange/kinds.h"
#include "10_exchange/exchtest/fakes.h"

namespace qv::exchange {

class KeyedConfig final : public exchutil::Producer {
 public:
  std::string type, key, secret, url;

  Result<std::string> MarshalJSON() const override {
    nlohmann::ordered_json j;
    if (type == "custom") {
      j["url"] = {{"http", url}, {"ws", url}};
      if (!key.empty()) j["key"] = key;
      if (!secret.empty()) j["secret"] = secret;
    } else {
      j["key"] = key;
      j["secret"] = secret;
    }
    j["type"] = type;
    return j.dump();
  }
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps&) override {
    return std::make_shared<exchtest::FakeAdapter>();
  }
  std::string Type() const override { return type; }
  Error Validate() const override {
    if (type != "custom" && (key.empty() || secret.empty())) {
      return NewError("key and secret are required");
    }
    return Error();
  }
};

inline std::shared_ptr<const exchange_scheme::ProducerKinds> TestKinds() {
  auto kinds = ConnectorKinds();
  for (const char* type : {"binance", "coinbase", "custom"}) {
    kinds->Add(type,
               [type](const nlohmann::json& j) -> Result<std::shared_ptr<exchutil::Producer>> {
                 auto c = std::make_shared<KeyedConfig>();
                 c->type = type;
                 c->key = j.value("key", "");
                 c->secret = j.value("secret", "");
                 if (auto u = j.find("url"); u != j.end() && u->is_object())
                   c->url = u->value("http", "");
                 return c;
               });
  }
  return kinds;
}

inline std::shared_ptr<const exchange_scheme::ProducerScheme> ReadScheme(std::string_view text) {
  auto s = std::make_shared<exchange_scheme::ProducerScheme>(TestKinds());
  Error err = s->UnmarshalJSON(text);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

inline nlohmann::json SchemeJSON(const sqlutil::Document& d) {
  return nlohmann::json::parse(*d.Value());
}

}  // namespace qv::exchange

#endif  // QV_06_RECORDS_EXCHANGE_TEST_UTIL_H_
