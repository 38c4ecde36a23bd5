// The Binance spot connector: Binance's REST API (version 3) and the
// account's user-data stream.
//
// REST (every path below the REST base, ".../api/v3"; parameters in the
// query, form-encoded, keys in ascending order):
//   GET    /exchangeInfo                      trading rules (Init)
//   GET    /klines      symbol interval [endTime] limit
//   GET    /ticker/24hr [symbol]
//   GET    /account     (signed)              balances: Positions
//   GET    /openOrders  symbol (signed)
//   POST   /order       symbol side type=LIMIT timeInForce=GTC price quantity (signed)
//   DELETE /order       symbol orderId (signed)
//   POST   /userDataStream                    a listen key
//   PUT    /userDataStream listenKey          keeps it alive
// Every request carries X-MBX-APIKEY, "Accept: application/json" and
// "Content-Type: application/x-www-form-urlencoded"; a signed one adds
// "timestamp" (Unix milliseconds) and last "signature" (signature.h). The
// requests that only read what every client may read (exchange
// information, listen keys) are retried twice on a failed round trip or a
// reply of 500 and above; every other request goes out exactly once,
// whatever the caller's context carries, so that an order is never placed
// twice. Replies: 2xx is the result; 429 and 418 start the cool-down their
// Retry-After asks for (5 s when it cannot be read) and fail with 429
// "exchange needs to cool down", as does every request while it lasts,
// without contacting Binance; 3xx fails with 502 (Binance never redirects;
// a signed request never follows one); 4xx fails with that status and
// "binance: " and the reply's "msg" (the status text when empty), or, when
// the body is no error reply, with the parse error, reported as an
// internal error. Every request is counted and timed, endpoint the path.
//
// Symbols are Binance's "BASEQUOTE" texts of the synchronised rules;
// market data and orders of other symbols fail with 400 "invalid symbol".
// AccountInfo fails without a request: a Binance account has no single
// cash account, every balance is a position (Positions).
//
// Stream: Init gets a listen key and dials the stream base, "/" and the
// key; the account's balance and order events arrive for the whole life of
// the connection, market topics ("btcusdt@kline_1h", "btcusdt@ticker",
// "!ticker@arr") are subscribed while the event broker has subscribers for
// them (stream.h). The key is kept alive every 30 minutes while the
// connection is open; a key that cannot be kept alive, or a connection that
// cannot be reopened with it, is replaced by a new one, and the connection
// moves to the new address. The listen key, like the key and the secret,
// appears in no log record and no error text.
//
// Lifecycle: Produce makes an idle connector; Init synchronises the
// trading rules (Binance's entries are added or overwritten, never
// removed), then sets up the stream; Init may run again after a failure.
// Close removes the broker hooks, owes Binance every unsubscription and
// closes the stream; it never fails. REST operations do not depend on the
// stream and keep working after Close.
//
// Thread safety: every operation may be called from many tasks at once.
// The symbols and their rules have one reader/writer lock, written only by
// the synchronisation; the cool-down has its own; the stream's parts are
// guarded by one lock held only to set them up or take them down. No lock
// is held while a request is in flight or while outside code runs.
#ifndef QV_INTERNAL_EXCHANGE_LIVE_BINANCE_EXCHANGE_H_
#define QV_INTERNAL_EXCHANGE_LIVE_BINANCE_EXCHANGE_H_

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

#include "http/httpserver/header.h"
#include "internal/exchange/exchutil/adapter.h"
#include "internal/exchange/live/binance/config.h"
#include "internal/exchange/live/binance/trading_rules.h"
#include "internal/exchange/live/internal/restutil/cooldown.h"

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
  Result<std::string> DoReq(const Context& ctx, std::string_view method, std::string_view path,
                            const httpserver::Values* params, bool sign, bool retry);
  // Reports a reply that cannot be read as an internal error with message
  // and gives the error to return.
  Error Undecodable(std::string_view message, const Error& err) const;

  Error SyncSymbols(const Context& ctx);
  // The system's symbol of a Binance symbol text; 400 "invalid symbol".
  Result<asset::Symbol> FindSymbol(std::string_view raw) const;
  Result<TradingRules> RulesOf(const asset::Symbol& symbol) const;

  // Stream (stream.cc).
  Error InitWsClient(const Context& ctx);
  Result<std::string> CreateWsKey(const Context& ctx);
  Error RefreshWsKey(const Context& ctx, const std::string& key);
  // The refresh job: a key that cannot be kept alive is replaced.
  void KeepWsKey(const Context& ctx, Stream& stream);
  // After a failed reopening: a new key for the next dial.
  void RenewWsKey(const Context& ctx, Stream& stream);
  void SetupWs(const std::shared_ptr<Stream>& stream);
  void Read(std::string_view msg);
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
  const Duration key_refresh_;
  const Duration stream_silence_;  // the stream's watchdog
  const std::string key_;
  const std::string secret_;
  live::restutil::Cooldown cooldown_;

  mutable std::shared_mutex symbols_mu_;  // guards the three below
  std::unordered_map<asset::Symbol, TradingRules> rules_;
  std::map<std::string, asset::Symbol, std::less<>> raw_;  // Binance's text -> symbol
  exchutil::SymbolList symbols_;                           // raw_'s symbols

  std::mutex ws_mu_;  // guards ws_
  std::shared_ptr<Stream> ws_;
};

}  // namespace qv::binance

#endif  // QV_INTERNAL_EXCHANGE_LIVE_BINANCE_EXCHANGE_H_
