// The configuration of a Coinbase Advanced Trade exchange.
//
// JSON: {"key": <API key name>, "secret": <the key's EC private key: the PEM
// text (SEC 1) as Coinbase hands it out, with real line breaks or "\n"
// escapes, or standard Base64 of that text>, "type": "coinbase"}. Both
// members are required; a "secret" that is neither PEM text nor Base64
// fails with "must be encoded in Base64" ("cannot be blank" when empty,
// keyed by the JSON names), and one that is, but holds no P-256 key whose
// private and public parts belong together, with the decoder's reason
// (DecodeSecret). Both are secret members: the exchange
// layer empties them in what it hands out and carries stored ones over to
// an update of the same kind (SecretTarget: the addresses they are sent to,
// which only code can change).
//
// The REST and stream addresses are Coinbase's own; they are members for
// tests (a stand-in on 127.0.0.1) and never read from or written to JSON.
// The account's orders come on a host of their own (UserStreamURL), apart
// from market data (StreamURL); the key goes to those three addresses only.
//
// Thread safety: a value; Produce may be called from any task.
#ifndef QV_10_EXCHANGE_LIVE_COINBASE_CONFIG_H_
#define QV_10_EXCHANGE_LIVE_COINBASE_CONFIG_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/time.h"
#include "01_vocab/record/record.h"
#include "06_records/exchutil/adapter.h"

namespace qv::coinbase {

inline constexpr std::string_view kType = "coinbase";
// Coinbase's REST base address (Advanced Trade, version 3), its market data
// stream and its stream of the account's orders.
inline constexpr std::string_view kRESTURL = "https://api.coinbase.com/api/v3/brokerage";
inline constexpr std::string_view kStreamURL = "wss://advanced-trade-ws.coinbase.com";
inline constexpr std::string_view kUserStreamURL = "wss://advanced-trade-ws-user.coinbase.com";

class Config final : public exchutil::Producer {
 public:
  std::string Key;
  std::string Secret;

  // Not configuration: where the connector goes (tests point them at a
  // stand-in). The REST address must end in "/api/v3/brokerage". The user
  // stream's address must be a ws or wss address of at most 2,048 bytes.
  std::string RESTURL{kRESTURL};
  std::string StreamURL{kStreamURL};
  std::string UserStreamURL{kUserStreamURL};
  // The poll periods (tests shorten them); zero or less: 1.5 s and 120 s.
  Duration best_bid_ask_period{0};
  Duration positions_period{0};
  // The first wait before a refused "user" channel is asked again (tests
  // shorten it); zero or less: 30 s.
  Duration user_retry{0};
  // How long a stream connection (either one) may stay without any message
  // (heartbeats come every second) before it counts as lost; zero or less:
  // 30 s.
  Duration stream_silence{0};

  // "user_stream_url" only names the field in validation errors.
  static constexpr auto kFields =
      record::Fields(record::FieldDecl("Key", "key", &Config::Key),
                     record::FieldDecl("Secret", "secret", &Config::Secret),
                     record::FieldDecl("UserStreamURL", "user_stream_url", &Config::UserStreamURL));

  // {"key", "secret", "type"}.
  Result<std::string> MarshalJSON() const override;
  // Decodes the secret's private key (a failure is 400 with the decoding
  // error's text and makes no connector) and gives an idle connector
  // (exchange.h); contacts nobody.
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps& deps) override;
  std::string Type() const override { return std::string(kType); }
  Error Validate() const override;
};

// Reads "key" and "secret"; another JSON type than text fails with 400
// "invalid <key>". Unknown members are ignored.
Result<Config> ConfigFromJSON(const nlohmann::json& j);
// ConfigFromJSON as a Producer, for the scheme's kind table.
Result<std::shared_ptr<exchutil::Producer>> ReadProducer(const nlohmann::json& j);
// Where the key and secret of a configuration object go: {"http", "ws",
// "ws_user"}, Coinbase's three addresses, the same for every configuration.
nlohmann::json SecretTarget(const nlohmann::json& j);

}  // namespace qv::coinbase

#endif  // QV_10_EXCHANGE_LIVE_COINBASE_CONFIG_H_
