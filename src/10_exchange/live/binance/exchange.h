// The Binance spot connector: Binance's REST API (version 3), its market
// stream and the account's events over its WebSocket API.
//
// REST (every path below the REST base, ".../api/v3"; parameters in the
// query, form-encoded, keys in ascending order):
//   GET    /time                              Binance's clock (Init, and on -1021)
//   GET    /exchangeInfo                      trading rules (Init)
//   GET    /klines      symbol interval [endTime] limit
//   GET    /ticker/24hr [symbol]
//   GET    /account     (signed)              balances: Positions
//   GET    /openOrders  symbol (signed)
//   GET    /order       symbol orderId|origClientOrderId (signed)
//   POST   /order       symbol side type=LIMIT timeInForce=GTC price quantity (signed)
//   DELETE /order       symbol orderId (signed)
// Every request carries X-MBX-APIKEY, "Accept: application/json" and
// "Content-Type: application/x-www-form-urlencoded"; a signed one adds
// "recvWindow" 5000, "timestamp" (Unix milliseconds on Binance's clock:
// the local one plus the offset read from /time at Init) and last
// "signature" (signature.h). The requests that only read what every client
// may read (exchange information, the clock) are retried twice on a failed
// round trip or a reply of 500 and above; every other request goes out
// exactly once, whatever the caller's context carries, so that an order is
// never placed twice. A signed request refused with code -1021 (its
// timestamp outside the window) reads the clock again and, unless it is an
// order placement, goes out once more. Replies: 2xx is the result; 429 and 418 start the cool-down
// their Retry-After asks for (5 s when it cannot be read) and fail with 429 "exchange needs to cool
// down", as does every request while it lasts, without contacting Binance; 3xx fails with 502
// (Binance never redirects; a signed request never follows one); 4xx fails with that status and
// "binance: " and the reply's "msg" (the status text when empty), or, when
// the body is no error reply, with the parse error, reported as an
// internal error. Every request is counted and timed, endpoint the path.
//
// Symbols are Binance's "BASEQUOTE" texts of the synchronised rules;
// market data and orders of other symbols fail with 400 "invalid symbol".
// AccountInfo fails without a request: a Binance account has no single
// cash account, every balance is a position (Positions).
//
// Streams (stream.h): market topics ("btcusdt@kline_1h", "btcusdt@ticker",
// "!ticker@arr") are subscribed on the market stream while the event broker
// has subscribers for them; the account's balance and order events come
// over a second connection, to the WebSocket API, subscribed with a signed
// request on every (re)connection. The key and the secret appear in no log
// record and no error text.
//
// Lifecycle: Produce makes an idle connector; Init reads Binance's clock
// (a failure is logged and the offset stays), synchronises the trading
// rules (Binance's entries are added or overwritten, never removed), then
// opens the market stream and starts the account stream. The account
// stream is what order tracking needs, not what market data needs: when it
// cannot be set up Init still succeeds, the failure is logged at error
// level with its cause and the account stream tries again on its own every
// AccountRetry. Init may run again after a failure. Close removes the
// broker hooks, owes Binance every unsubscription and closes both streams;
// it never fails. REST operations do not depend on the streams and keep
// working after Close.
//
// Thread safety: every operation may be called from many tasks at once.
// The symbols and their rules have one reader/writer lock, written only by
// the synchronisation; the cool-down has its own; the clock offset is one
// atomic value; the streams' parts are guarded by locks held only to set
// them up or take them down. No lock is held while a request is in flight
// or while outside code runs.
#ifndef QV_10_EXCHANGE_LIVE_BINANCE_EXCHANGE_H_
#define QV_10_EXCHANGE_LIVE_BINANCE_EXCHANGE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "05_http/httpserver/header.h"
#include "06_records/exchutil/adapter.h"
#include "10_exchange/live/binance/config.h"
#include "10_exchange/live/binance/trading_rules.h"
#include "10_exchange/live/internal/restutil/cooldown.h"

namespace qv::live::wsutil {
class SubClient;
}  // namespace qv::live::wsutil

namespace qv::binance {

// What AccountInfo answers: 400 "binance: the account has no cash
// account; its balances are positions".
extern const Error ErrNoCashAccount;

class Exchange final : public exchutil::Adapter {
 public:
  Exchange(const Config& config, const exchutil::ProduceDeps& deps);
  ~Exchange() override;  // Close()
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // ErrNoCashAccount, without a request.
  Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) override;
  Error CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) override;
  // In the order of the reply; the limit is always sent.
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override;
  Error Close() override;
  Error Init(const Context& ctx) override;
  exchutil::IntervalList Intervals() override;
  // Only open orders: any other status fails with 400 "invalid order status"
  // without a request. Start, end and limit are not sent.
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override;
  // A limit order, good till cancelled, rounded and checked by the
  // symbol's trading rules (trading_rules.h) before it is sent.
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override;
  // GET /order by origClientOrderId; Binance's "Order does not exist."
  // (-2013) is exchutil::ErrNoSuchOrder. placed_at is not needed.
  Result<exchutil::OrderLookup> OrderByClientID(const Context& ctx, const asset::Symbol& symbol,
                                                std::string_view client_order_id,
                                                Time placed_at) override;
  // GET /order by orderId; -2013 is exchutil::ErrNoSuchOrderID. CANCELED,
  // REJECTED, EXPIRED and EXPIRED_IN_MATCH are cancelled, the executed
  // quantity kept; an unknown status fails as an unreadable reply.
  Result<exchutil::OrderLookup> OrderByID(const Context& ctx, const asset::Symbol& symbol,
                                          std::string_view id) override;
  // One position per balance, its free quantity.
  Result<exchutil::Positions> Positions(const Context& ctx) override;
  exchutil::SymbolList Symbols() override;
  // 1 to 39 symbols: one request each, at once, all or nothing; none or 40
  // and more: one request for every symbol, giving every known one.
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override;
  // Fixed: 1000 candles a request, candles in the stream, lifetimes of
  // 40 s (candles, tickers) and 60 s (positions, account data).
  exchutil::Traits Traits() override;

 private:
  struct Stream;

  // One REST request and its reply body (see the file comment).
  Result<std::string> SendReq(const Context& ctx, std::string_view method, std::string_view path,
                              const httpserver::Values* params, bool sign, bool retry);
  // One try; *code is Binance's error code of a refusal (0 otherwise).
  Result<std::string> TimedReq(const Context& ctx, std::string_view method, std::string_view path,
                               const httpserver::Values* params, bool sign, bool retry,
                               int64_t* code);
  Result<std::string> DoReq(const Context& ctx, std::string_view method, std::string_view path,
                            const httpserver::Values* params, bool sign, bool retry, int64_t* code);
  // GET /order by key (orderId or origClientOrderId); -2013 fails with
  // not_found.
  Result<exchutil::OrderLookup> QueryOrder(const Context& ctx, const asset::Symbol& symbol,
                                           std::string_view key, std::string_view value,
                                           const Error& not_found);
  // Reads Binance's clock into the offset of signed timestamps.
  Error SyncClock(const Context& ctx);
  // Now on Binance's clock, in Unix milliseconds.
  int64_t StampMilli() const;
  // Reports a reply that cannot be read as an internal error with message
  // and gives the error to return.
  Error Undecodable(std::string_view message, const Error& err) const;

  Error SyncSymbols(const Context& ctx);
  // The system's symbol of a Binance symbol text; 400 "invalid symbol".
  Result<asset::Symbol> FindSymbol(std::string_view raw) const;
  Result<TradingRules> RulesOf(const asset::Symbol& symbol) const;

  // Streams (stream.cc).
  Error InitWsClient(const Context& ctx);
  void SetupWs(const std::shared_ptr<Stream>& stream);
  // Tries to set up the account stream once; false (logged) when it fails.
  bool DialAccount(const Context& ctx, Stream& stream);
  // Tries again every AccountRetry until it works or ctx ends.
  void RetryAccount(const Context& ctx, const std::weak_ptr<Stream>& weak);
  // Read off the market stream (client) and the account stream's.
  void Read(live::wsutil::SubClient& client, std::string_view msg);
  void ReadAccount(live::wsutil::SubClient& client, std::string_view msg);
  // A "serverShutdown" notice came on client: move it to a new connection.
  void ShutdownNotice(live::wsutil::SubClient& client, std::string_view stream);
  void Dispatch(const nlohmann::json& event);
  void HandleCandle(const nlohmann::json& event);
  void HandleTicker(const nlohmann::json& event);
  void HandlePositions(const nlohmann::json& event);
  void HandleOrder(const nlohmann::json& event);

  const logutil::Logger log_;
  const std::shared_ptr<exchutil::EventPublisher> events_;
  const std::shared_ptr<exchutil::MetricsCollector> mc_;
  const std::shared_ptr<const httpclient::Client> http_;
  const std::string rest_url_;
  const std::string stream_url_;
  const std::string api_stream_url_;
  const Duration account_retry_;
  const Duration stream_silence_;  // the stream's watchdog
  const std::string key_;
  const std::string secret_;
  live::restutil::Cooldown cooldown_;
  std::atomic<int64_t> clock_offset_ms_{0};  // Binance's clock minus ours

  mutable std::shared_mutex symbols_mu_;  // guards the three below
  std::unordered_map<asset::Symbol, TradingRules> rules_;
  std::map<std::string, asset::Symbol, std::less<>> raw_;  // Binance's text -> symbol
  exchutil::SymbolList symbols_;                           // raw_'s symbols

  std::mutex ws_mu_;  // guards ws_
  std::shared_ptr<Stream> ws_;
};

}  // namespace qv::binance

#endif  // QV_10_EXCHANGE_LIVE_BINANCE_EXCHANGE_H_
