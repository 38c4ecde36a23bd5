// The configuration of a Binance spot account: its API key and secret.
//
// JSON: {"key", "secret", "type": "binance"}; both members are required
// ("cannot be blank", reported together) and both are secret: the exchange
// layer empties them in what it hands out and carries stored ones over to
// an update (SecretTarget: the addresses they are sent to, which are fixed
// in the program, so they always do).
//
// The addresses the connector speaks to are Binance's spot REST API, its
// market stream and its WebSocket API (the account's events); they never
// come from JSON. Options may point them elsewhere in
// code, which is how tests reach a stand-in on 127.0.0.1.
//
// Thread safety: a value; Produce may be called from any task.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_CONFIG_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_CONFIG_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/time.h"
#include "01_vocab/record/record.h"
#include "06_records/exchutil/adapter.h"

namespace qv::binance {

inline constexpr std::string_view kType = "binance";
// Binance's spot REST API (version 3), its market stream and its
// WebSocket API, which carries the account's events.
inline constexpr std::string_view kRESTURL = "https://api.binance.com/api/v3";
inline constexpr std::string_view kStreamURL = "wss://stream.binance.com:9443/ws";
inline constexpr std::string_view kAPIStreamURL = "wss://ws-api.binance.com:443/ws-api/v3";
// How long the account stream waits before it tries again after it could
// not be set up (a refused dial or a refused subscription).
inline constexpr Duration kAccountRetry = 30 * kSecond;

// What a connector is made with besides the credentials; set in code only.
struct ProduceOptions {
  std::string RESTURL = std::string(kRESTURL);
  std::string StreamURL = std::string(kStreamURL);
  std::string APIStreamURL = std::string(kAPIStreamURL);
  // More than zero.
  Duration account_retry = kAccountRetry;
  // How long a stream connection may stay without any frame (Binance pings
  // every 20 s) before it counts as lost; tests shorten it. Zero or less:
  // 60 s.
  Duration stream_silence{0};
};

class Config final : public exchutil::Producer {
 public:
  std::string Key;
  std::string Secret;
  // Never read from or written to JSON.
  ProduceOptions Options;

  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Key", "key", &Config::Key),
                     record::FieldDecl("Secret", "secret", &Config::Secret));

  Result<std::string> MarshalJSON() const override;
  // An idle connector (see exchange.h); contacts nobody and never fails.
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps& deps) override;
  std::string Type() const override { return std::string(kType); }
  Error Validate() const override;
};

// Reads "key" and "secret"; another JSON type than text fails with 400
// "invalid <key>". Unknown members are ignored.
Result<Config> ConfigFromJSON(const nlohmann::json& j);
// ConfigFromJSON as a Producer, for the scheme's kind table.
Result<std::shared_ptr<exchutil::Producer>> ReadProducer(const nlohmann::json& j);
// Where the key and secret of a configuration object go: {"rest",
// "account_stream"}, the program's fixed addresses, for the scheme's kind
// table.
nlohmann::json SecretTarget(const nlohmann::json& j);

}  // namespace qv::binance

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_CONFIG_H_
