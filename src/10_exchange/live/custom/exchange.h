// The custom exchange connector: the client side of the system's own
// exchange protocol.
//
// REST (every path below the configured base address; bodies JSON):
//   GET    /traits     {"http_max_candles", "ws_trades_instead_of_candles",
//                       "candle_ttl", "ticker_ttl", "position_ttl",
//                       "account_info_ttl"} (durations as duration text)
//   GET    /intervals  [interval keyword, ...]
//   GET    /symbols    ["BTC_USDT", ...]
//   GET    /candles    ?end-time&interval&limit&symbol  -> [candle, ...]
//   GET    /tickers    ?symbols (repeated, in order)   -> {symbol: ticker}
//   GET    /account                                    -> {"cash": {...}}
//   GET    /positions                                  -> {asset: position}
//   GET    /orders     ?side&status=open&symbol        -> [order, ...]
//   POST   /orders     {"symbol","side","quantity","price"} -> order
//   DELETE /orders     ?ids&symbol
// Query keys go out in ascending order; "end-time" (only when set) is the
// time's default text form ("2024-02-19 11:41:00 +0000 UTC"). Every request
// carries Custom-Timestamp, and Custom-Key and Custom-Signature when a key
// and a secret are set (see httpclient/sign.h), and is sent exactly once:
// signed requests follow no redirect and are never repeated. Replies: 2xx
// is the result; 429 starts the cool-down its Retry-After asks for (5 s
// when it cannot be read) and fails with 429 "exchange needs to cool down",
// as does every request while the cool-down lasts, without contacting the
// server; 4xx fails with that status and "custom: " and the reply's
// "message" (the status text when there is none); 5xx and transport
// failures come back as the HTTP client's error. A reply that does not
// decode fails with the decoding error, reported as an internal error.
// Every request is counted and timed in the metrics, endpoint the path.
//
// Stream (when "url"."ws" is set): Init dials it with the same signed
// headers, made afresh for every dial, and keeps the subscriptions that the
// event broker's subscribers want ("update@candles.BTC_USDT.1hour",
// "update@trades.<symbol>", "update@tickers[.<symbol>]", "update@account",
// "update@positions", "update@orders[.<status>.<symbol>]") through a solo
// keeper and the subscription client: {"topic": "sub~<topic>", "id": n},
// {"topic": "unsub~<topic>", "id": n}, answered {"id": n, "success": ...}.
// Pushed events {"topic": "[<descriptor>~]update@<path>", "payload": ...}
// for known symbols, intervals and statuses are counted and published to
// the broker; everything else is dropped with a warning (or silently, for
// symbols, intervals and statuses the connector does not have). The
// protocol has no heartbeat: the connector pings every 30 s, and a ping
// without a pong within 10 s marks the connection lost, to be reopened.
//
// Lifecycle: Produce makes an idle connector; Init runs the three syncs at
// once (a failure of any stores nothing of its own and fails Init with all
// failures aggregated, before any stream is set up), then sets up the
// stream; Init may run again after a failure. Close removes the broker
// hooks, owes the server every unsubscription, and closes the stream; it
// never fails. REST operations do not depend on the stream.
//
// Thread safety: every operation may be called from many tasks at once.
// Traits, symbols and intervals have a reader/writer lock each, written only
// by the syncs; the cool-down has its own; the stream's parts are guarded by
// one lock held only to set them up or take them down. No lock is held
// while a request is in flight or while outside code runs.
#ifndef QV_10_EXCHANGE_LIVE_CUSTOM_EXCHANGE_H_
#define QV_10_EXCHANGE_LIVE_CUSTOM_EXCHANGE_H_

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "05_http/httpserver/header.h"
#include "06_records/exchutil/adapter.h"
#include "10_exchange/live/custom/config.h"
#include "10_exchange/live/internal/restutil/cooldown.h"

namespace qv::live::wsutil {
class SoloSubKeeper;
class SubClient;
}  // namespace qv::live::wsutil

namespace qv::custom {

// The prefix of the signed headers (Custom-Timestamp, Custom-Key,
// Custom-Signature).
inline constexpr std::string_view kSignPrefix = "CUSTOM";

class Exchange final : public exchutil::Adapter {
 public:
  Exchange(const Config& config, const exchutil::ProduceDeps& deps);
  ~Exchange() override;  // Close()
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) override;
  Error CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) override;
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override;
  Error Close() override;
  Error Init(const Context& ctx) override;
  exchutil::IntervalList Intervals() override;
  // Only open orders: any other status fails with 400 "invalid order status"
  // without a request. Start, end and limit are not sent.
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override;
  // An empty order on any failure.
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override;
  Result<exchutil::Positions> Positions(const Context& ctx) override;
  exchutil::SymbolList Symbols() override;
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override;
  // All zero before the first successful Init.
  exchutil::Traits Traits() override;

 private:
  struct Stream;

  // One REST request and its reply body (see the file comment).
  Result<std::string> SendReq(const Context& ctx, std::string_view method, std::string_view path,
                              const httpserver::Values* query, const std::string* body);
  Result<std::string> DoReq(const Context& ctx, std::string_view method, std::string_view path,
                            const httpserver::Values* query, const std::string* body);
  // GET of path decoded as a JSON document; what names the payload in the
  // critical report of a reply that does not decode.
  Result<nlohmann::json> GetJSON(const Context& ctx, std::string_view path,
                                 const httpserver::Values* query, std::string_view what);
  Error Undecodable(std::string_view what, const Error& err) const;

  Error SyncTraits(const Context& ctx);
  Error SyncIntervals(const Context& ctx);
  Error SyncSymbols(const Context& ctx);

  Error InitWsClient(const Context& ctx);
  void SetupWs(const std::shared_ptr<Stream>& stream);
  void Dispatch(std::string_view msg);
  void HandleCandle(std::span<const std::string> path, const nlohmann::json& payload);
  void HandleTrade(std::span<const std::string> path, const nlohmann::json& payload);
  void HandleTicker(std::span<const std::string> path, const nlohmann::json& payload);
  void HandleAccountInfo(const nlohmann::json& payload);
  void HandlePositions(const nlohmann::json& payload);
  void HandleOrder(std::span<const std::string> path, const nlohmann::json& payload);
  // The symbol of a topic element when the connector has it.
  std::optional<asset::Symbol> KnownSymbol(std::string_view text);
  std::optional<chartutil::Interval> KnownInterval(std::string_view text);

  const logutil::Logger log_;
  const std::shared_ptr<exchutil::EventPublisher> events_;
  const std::shared_ptr<exchutil::MetricsCollector> mc_;
  const std::shared_ptr<const httpclient::Client> http_;
  const std::string http_url_;
  const std::string ws_url_;
  const Duration ping_every_;  // the stream's watchdog
  const Duration pong_within_;
  const std::string key_;
  const std::string secret_;
  live::restutil::Cooldown cooldown_;

  mutable std::shared_mutex traits_mu_;  // guards traits_
  exchutil::Traits traits_;
  mutable std::shared_mutex symbols_mu_;  // guards symbols_
  exchutil::SymbolList symbols_;
  mutable std::shared_mutex intervals_mu_;  // guards intervals_
  exchutil::IntervalList intervals_;

  std::mutex ws_mu_;  // guards ws_
  std::shared_ptr<Stream> ws_;
};

}  // namespace qv::custom

#endif  // QV_10_EXCHANGE_LIVE_CUSTOM_EXCHANGE_H_
