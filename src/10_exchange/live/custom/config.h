// The configuration of a custom exchange: any server that speaks the
// system's own exchange protocol (REST, and optionally a WebSocket stream).
//
// JSON: {"url": {"http": <REST base address>, "ws": <stream address, left out
// when empty>}, "key": <left out when empty>, "secret": <left out when
// empty>, "type": "custom"}. "url"."http" is required and, like "url"."ws"
// when set, must be a valid request URI; field errors come under "url" and
// then "http" or "ws". "key" and "secret" are the secret members: the
// exchange layer empties them in what it hands out and carries stored ones
// over to an update only while both addresses stay the same (SecretTarget).
//
// Thread safety: a value; Produce may be called from any task.
#ifndef QV_10_EXCHANGE_LIVE_CUSTOM_CONFIG_H_
#define QV_10_EXCHANGE_LIVE_CUSTOM_CONFIG_H_

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "01_vocab/base/time.h"
#include "01_vocab/record/record.h"
#include "06_records/exchutil/adapter.h"

namespace qv::custom {

inline constexpr std::string_view kType = "custom";

struct URLs {
  std::string http;
  std::string ws;

  static constexpr auto kFields = record::Fields(record::FieldDecl("HTTP", "http", &URLs::http),
                                                 record::FieldDecl("WS", "ws", &URLs::ws));

  // "http": required, a request URI; "ws": a request URI when set.
  Error Validate() const;

  friend bool operator==(const URLs&, const URLs&) = default;
};

class Config final : public exchutil::Producer {
 public:
  URLs URL;
  std::string Key;
  std::string Secret;

  // Not configuration (never in JSON): the stream's watchdog, which tests
  // shorten. The protocol has no heartbeat, so the connector pings every
  // stream_ping_every and counts a ping without a pong for stream_pong_within
  // as a lost path; zero or less: 30 s and 10 s.
  Duration stream_ping_every{0};
  Duration stream_pong_within{0};

  static constexpr auto kFields = record::Fields(
      record::FieldDecl("URL", "url", &Config::URL), record::FieldDecl("Key", "key", &Config::Key),
      record::FieldDecl("Secret", "secret", &Config::Secret));

  Result<std::string> MarshalJSON() const override;
  // An idle connector (see exchange.h); contacts nobody and never fails.
  Result<std::shared_ptr<exchutil::Adapter>> Produce(const exchutil::ProduceDeps& deps) override;
  std::string Type() const override { return std::string(kType); }
  Error Validate() const override;
};

// Reads the members above; another JSON type than text (or an object for
// "url") fails with 400 "invalid <key>". Unknown members are ignored.
Result<Config> ConfigFromJSON(const nlohmann::json& j);
// ConfigFromJSON as a Producer, for the scheme's kind table.
Result<std::shared_ptr<exchutil::Producer>> ReadProducer(const nlohmann::json& j);
// Where the key and secret of a configuration object go: {"http", "ws"},
// its two addresses (empty when absent), for the scheme's kind table.
nlohmann::json SecretTarget(const nlohmann::json& j);

}  // namespace qv::custom

#endif  // QV_10_EXCHANGE_LIVE_CUSTOM_CONFIG_H_
