// Schemes shared by the engine configuration tests.
#ifndef QV_07_STRATEGY_CONFIG_CONFIG_TEST_UTIL_H_
#define QV_07_STRATEGY_CONFIG_CONFIG_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "06_records/asset/asset.h"
#include "07_strategy/config/config.h"
#include "07_strategy/config/scheme.h"

namespace qv::config::testing {

// Keys and symbols the tests of this package share.
inline const asset::Symbol kBTC("BTC", "USDT");
inline const asset::Symbol kETH("ETH", "USDT");
inline const asset::Symbol kSOL("SOL", "USDT");

// A valid scheme with every kind of secret: the Telegram token and web-hook
// keys and secrets in a tool, a tool nested in a sequence and an outcome.
inline nlohmann::json FullScheme() {
  return nlohmann::json::parse(R"({
    "build_info": {"env": "prod", "name": "other", "version": "0.1.0", "commit": "x",
                   "timestamp": "2020-01-01T00:00:00Z"},
    "engine": {
      "cycle": {"cooldown": "10s", "timeout": "1m"},
      "symbol": {
        "lineup": {"ETH_USDT": false, "BTC_USDT": true},
        "default": {"timeout": "5s", "exec": ["dip"]},
        "dedicated": {"ETH_USDT": {"max_cycles": 3, "max_uptime": "1h", "exec": ["hook", "dip"]}}
      }
    },
    "strategies": {
      "dip": {"candle_interval": "1min", "tools": [{"type": "placeholder", "permit": true}],
              "outcomes": [{"type": "placeholder"}]},
      "hook": {"candle_interval": "1min",
               "tools": [{"type": "custom", "url": "https://hooks.example/t", "key": "tool-key",
                          "secret": "tool-secret"},
                         {"type": "sequence", "operator": "and", "mode": "full-serial",
                          "tools": [{"type": "placeholder", "permit": true},
                                    {"type": "custom", "url": "https://hooks.example/n",
                                     "key": "nested-key", "secret": "nested-secret"}]}],
               "outcomes": [{"type": "custom", "url": "https://hooks.example/o", "key": "outcome-key",
                             "secret": "outcome-secret"}]}
    },
    "scouts": {"telegram": {"token": "123:tg-token"}}
  })");
}

// A valid scheme: lineup {symbol: true}, every symbol runs "s", which binds
// and permits.
inline nlohmann::json PlainScheme(const std::string& symbol = "BTC_USDT") {
  nlohmann::json j = nlohmann::json::parse(R"({
    "engine": {"cycle": {"cooldown": "1s"}, "symbol": {"default": {"exec": ["s"]}}},
    "strategies": {"s": {"candle_interval": "1min",
                         "tools": [{"type": "placeholder", "permit": true}],
                         "outcomes": [{"type": "placeholder"}]}}
  })");
  j["engine"]["symbol"]["lineup"][symbol] = true;
  return j;
}

inline std::shared_ptr<const Scheme> MustScheme(const nlohmann::json& j) {
  Result<Scheme> s = Scheme::FromJSON(j);
  EXPECT_TRUE(s.has_value()) << j.dump() << ": " << s.error().Text();
  return std::make_shared<const Scheme>(s ? *std::move(s) : Scheme());
}

inline Config MustConfig(const std::string& name, const nlohmann::json& scheme) {
  Result<Config> c = New(name, MustScheme(scheme));
  EXPECT_TRUE(c.has_value()) << name << ": " << c.error().Text();
  return c ? *std::move(c) : Config();
}

// The written scheme of a record.
inline nlohmann::json WrittenScheme(const Config& c) {
  Result<nlohmann::ordered_json> j = ConfigToJSON(c);
  EXPECT_TRUE(j.has_value());
  return j ? nlohmann::json::parse(j->at("scheme").dump()) : nlohmann::json();
}

}  // namespace qv::config::testing

#endif  // QV_07_STRATEGY_CONFIG_CONFIG_TEST_UTIL_H_
