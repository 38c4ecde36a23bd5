// The Coinbase Advanced Trade connector.
//
// REST (version 3, every path below ".../api/v3/brokerage"; JSON replies):
//   GET  /products?product_type=SPOT        the products and their increments
//   GET  /products?product_ids=...           tickers (price, 24 h change, volume)
//   GET  /products/<id>/candles?end&granularity&start
//   GET  /best_bid_ask?product_ids=...       first ask and bid of each product
//   GET  /accounts?cursor&limit=250          balances, paged
//   GET  /orders/historical/batch?...        open limit orders, paged; all
//                                            orders since a time (lookups)
//   GET  /orders/historical/<id>             one order (lookups)
//   POST /orders                             a good-till-cancelled limit order
//   POST /orders/batch_cancel                {"order_ids": [id]}
// Query keys go out in ascending order, a repeated key once per value in
// the order given. Every request carries "Authorization: Bearer <token>",
// an ES256 token (token.h) whose "uri" claim is the method, the REST host
// with "/api/v3/brokerage" and the path. Replies: 2xx is the result; 3xx
// (no redirect is followed, so that tokens reach Coinbase alone) fails with
// 400; 429 refuses every request for 5 s with 429 "exchange needs to cool
// down", as does every request while that lasts, without contacting
// Coinbase; other 4xx fail with that status and "coinbase: " and the reply's
// members ("name - value", joined by ", ") or its body; 5xx and transport
// failures come back as the HTTP client's error. Only GET requests are ever
// repeated (by a retry policy of the caller's context): an order or a
// cancellation goes out exactly once. Every request is counted and timed
// in the metrics, endpoint the path.
//
// Products that are online and fully tradable become the symbols (base and
// quote currency ids as Coinbase writes them) with their trading rules (an
// empty number is none; a product that cannot be read is skipped with a
// warning, never failing the sync);
// prices and quantities of orders are fitted to the increments, and bounds
// that Coinbase gives as zero are not applied. Account information is not
// offered (Coinbase has no cash account): AccountInfo fails with 424.
//
// Stream (stream.h): two connections, market data ("ticker" and
// "market_trades" while the event broker has subscribers) and the
// account's orders ("user" on a host of its own), each with "heartbeats"
// for its whole life; trades, ticker statistics and limit order updates
// are published to the broker. Polls: the first ask and bid of every followed
// ticker every 1.5 s, published as book updates (no request when nothing is
// followed; a result older than one already published is dropped), and the
// positions every 120 s and soon after every order update.
//
// Lifecycle: Produce makes an idle connector; Init syncs the products, opens
// both stream connections and starts both polls (a failure leaves the polls stopped and
// Init may run again); Close removes the broker hooks, closes the stream and
// stops the polls; it never fails. REST operations work without the stream.
//
// The key name, the private key and every token are secrets: no log record
// and no error text holds them.
//
// Thread safety: every operation may be called from many tasks at once. The
// products have a reader/writer lock (written only by the sync), the
// cool-down its own, the streams' parts one lock held only to set them up
// or take them down. No lock is held while a request is in flight.
#ifndef QV_10_EXCHANGE_LIVE_COINBASE_EXCHANGE_H_
#define QV_10_EXCHANGE_LIVE_COINBASE_EXCHANGE_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "01_vocab/base/decimal.h"
#include "01_vocab/base/mutex.h"
#include "02_util/supervisor/supervisor.h"
#include "05_http/httpserver/header.h"
#include "06_records/exchutil/adapter.h"
#include "10_exchange/live/coinbase/config.h"
#include "10_exchange/live/coinbase/token.h"
#include "10_exchange/live/internal/restutil/cooldown.h"
#include "10_exchange/live/internal/wsutil/keeper.h"

namespace qv::timeutil {
class PeriodicExec;
}  // namespace qv::timeutil

namespace qv::coinbase {

// The fixed cool-down after a rate-limit reply.
inline constexpr Duration kCooldown = 5 * kSecond;
inline constexpr Duration kBestBidAskPeriod = 1500 * kMillisecond;
inline constexpr Duration kBestBidAskCooldown = 500 * kMillisecond;
inline constexpr Duration kPositionsPeriod = 120 * kSecond;
inline constexpr Duration kPositionsCooldown = 2 * kSecond;

// The trading rules of one product.
struct SymbolData {
  std::string id{};  // the product id, "BTC-USDC"
  Decimal base_min{};
  Decimal base_max{};
  Decimal base_step{};
  Decimal price_step{};
};

// The products the sync found: symbols and product ids both ways. Shared
// with the stream's hooks and formatter, which may outlive a Close.
struct Products {
  mutable std::shared_mutex mu;  // guards both maps
  std::map<asset::Symbol, SymbolData> data;
  std::unordered_map<std::string, asset::Symbol> by_id;

  // 400 "invalid symbol" when unknown.
  Result<asset::Symbol> FindSymbol(std::string_view product_id) const;
  Result<std::string> FindProductID(const asset::Symbol& symbol) const;
  Result<SymbolData> Rules(const asset::Symbol& symbol) const;
  std::vector<asset::Symbol> All() const;
};

// The key name and private key, signing tokens.
struct Credentials {
  std::string key;
  std::shared_ptr<const PrivateKey> secret;

  // A REST token when method, host_path and path are given; without them
  // a stream token (no "uri").
  Result<std::string> Token(std::string_view method = {}, std::string_view host_path = {},
                            std::string_view path = {}) const;
};

class Exchange final : public exchutil::Adapter {
 public:
  Exchange(const Config& config, std::shared_ptr<const PrivateKey> key,
           const exchutil::ProduceDeps& deps);
  ~Exchange() override;  // Close()
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // 424 "coinbase: account information is not available": Coinbase keeps
  // no cash account, and an empty one would read as no funds.
  Result<exchutil::AccountInfo> AccountInfo(const Context& ctx) override;
  Error CancelOrder(const Context& ctx, const exchutil::CancelOptions& opts) override;
  Result<std::vector<chartutil::Candle>> Candles(const Context& ctx,
                                                 const exchutil::CandleOptions& opts) override;
  Error Close() override;
  Error Init(const Context& ctx) override;
  // "1min", "5mins", "15mins", "30mins", "1hour", "2hours", "6hours", "1day".
  exchutil::IntervalList Intervals() override;
  // Only open orders ("invalid order status" otherwise, without a request);
  // start, end and limit are not sent.
  Result<std::vector<exchutil::Order>> Orders(const Context& ctx,
                                              const exchutil::OrderOptions& opts) override;
  Result<exchutil::Order> PlaceOrder(const Context& ctx,
                                     const exchutil::PlaceOrderOptions& opts) override;
  // Coinbase cannot be asked by client order id (Get Order's parameter is
  // deprecated), and a repeated create would place the order anew: the
  // product's orders of every status from 5 minutes before placed_at are
  // listed, 20 pages at most, and searched. Absent from a complete listing:
  // exchutil::ErrNoSuchOrder; a listing cut short fails.
  Result<exchutil::OrderLookup> OrderByClientID(const Context& ctx, const asset::Symbol& symbol,
                                                std::string_view client_order_id,
                                                Time placed_at) override;
  // GET /orders/historical/<id>, the order of symbol's product; 404 is
  // exchutil::ErrNoSuchOrderID. FILLED is filled; CANCELLED, EXPIRED and
  // FAILED are cancelled, the filled size kept.
  Result<exchutil::OrderLookup> OrderByID(const Context& ctx, const asset::Symbol& symbol,
                                          std::string_view id) override;
  Result<exchutil::Positions> Positions(const Context& ctx) override;
  exchutil::SymbolList Symbols() override;
  Result<exchutil::TickerMap> Tickers(const Context& ctx,
                                      std::span<const asset::Symbol> symbols) override;
  exchutil::Traits Traits() override;

  // The product id and the options with quantity and price fitted to the
  // product's increments, checked against its bounds (400 "price is too
  // low", "quantity is too low", "quantity is too high").
  Result<std::pair<std::string, exchutil::PlaceOrderOptions>> PrepareOrder(
      const exchutil::PlaceOrderOptions& opts) const;

  enum class Connection { kMarket, kUser };
  // Where a subscription of a connection stands (tests and diagnostics);
  // absent without a stream. The "user" channel's symbol is AllSymbols
  // (stream.h).
  live::wsutil::SubState StreamSubscription(Connection conn, std::string_view channel,
                                            const asset::Symbol& symbol) const;
  // "user" on the user connection, every other channel on the market one.
  live::wsutil::SubState StreamSubscription(std::string_view channel,
                                            const asset::Symbol& symbol) const;
  // The symbol whose product the "heartbeats" channel follows (on both
  // connections).
  asset::Symbol HeartbeatSymbol() const;

  struct Stream;

 private:
  Result<std::string> SendReq(const Context& ctx, std::string_view method, std::string_view path,
                              const httpserver::Values* params, const std::string* body);
  Result<std::string> DoReq(const Context& ctx, std::string_view method, std::string_view path,
                            const httpserver::Values* params, const std::string* body);
  // The reply of a GET as a JSON document; what names the payload in the
  // critical report of a reply that does not parse.
  Result<nlohmann::json> GetJSON(const Context& ctx, std::string_view path,
                                 const httpserver::Values* params, std::string_view what);
  // Reports a reply that cannot be read as critical and gives its error.
  Error Undecodable(std::string_view what, const Error& err) const;

  Error SyncSymbols(const Context& ctx);
  Result<nlohmann::json> BestBidAsk(const Context& ctx, const httpserver::Values& params);
  void SyncBestBidAsk(const Context& ctx);
  void SyncPositions(const Context& ctx);
  void StartPolls();
  void StopPolls();

  Error InitWsClient(const Context& ctx);
  // One connection's keeper and client, dialled, nothing subscribed yet.
  Result<std::shared_ptr<Stream>> OpenStream(const Context& ctx, Connection conn);
  void SetupWs(const std::shared_ptr<Stream>& stream);
  void CloseStream(Stream& stream);
  // The current market or user connection; null without one.
  std::shared_ptr<Stream> CurrentStream(Connection conn = Connection::kMarket) const;

  // The stream's handlers (stream.cc), run per accepted message.
  void HandleMessage(const Stream& stream, const nlohmann::json& msg, std::string_view channel);
  void HandleConfirmations(const Stream& stream, const nlohmann::json& msg);
  void HandleMarketTrades(const Stream& stream, const nlohmann::json& msg);
  void HandleTicker(const Stream& stream, const nlohmann::json& msg);
  void HandleOrder(const nlohmann::json& msg);
  // The symbol of a product id read on a market channel (see
  // MarketProductSymbol).
  std::optional<asset::Symbol> StreamSymbol(const Stream& stream, std::string_view channel,
                                            std::string_view product_id) const;

  const logutil::Logger log_;
  const std::shared_ptr<exchutil::EventPublisher> events_;
  const std::shared_ptr<exchutil::MetricsCollector> mc_;
  const std::shared_ptr<const httpclient::Client> http_;
  const std::string rest_url_;
  const std::string rest_host_path_;  // the REST host and base path, for "uri"
  const std::string stream_url_;
  const std::string user_stream_url_;
  const Duration user_retry_;      // the first wait after a refused "user" channel
  const Duration stream_silence_;  // the stream's watchdog
  const std::shared_ptr<const Credentials> credentials_;
  const std::shared_ptr<Products> products_;
  Clock* const clock_;  // of the cool-down and the user channel's back-off
  live::restutil::Cooldown cooldown_;

  // The polls: made by the constructor, started by the first successful
  // Init, stopped by Close.
  std::shared_ptr<timeutil::PeriodicExec> best_bid_ask_poll_;
  std::shared_ptr<timeutil::PeriodicExec> positions_poll_;
  std::mutex polls_mu_;  // guards polls_started_
  bool polls_started_ = false;
  supervisor::Supervisor poll_loops_;
  // Best bid/ask runs are numbered as they start; a run's result is
  // published only when no later run has published.
  std::atomic<uint64_t> best_bid_ask_runs_{0};
  std::mutex best_bid_ask_mu_;  // guards best_bid_ask_published_
  uint64_t best_bid_ask_published_ = 0;

  std::mutex init_mu_;  // one Init at a time
  mutable Mutex ws_mu_;
  std::shared_ptr<Stream> ws_ GUARDED_BY(ws_mu_);       // market data
  std::shared_ptr<Stream> user_ws_ GUARDED_BY(ws_mu_);  // the account's orders; set with ws_
};

// The Coinbase granularity of an interval keyword ("ONE_HOUR" for "1hour");
// empty for an interval Coinbase does not offer.
std::string_view Granularity(const chartutil::Interval& interval);

}  // namespace qv::coinbase

#endif  // QV_10_EXCHANGE_LIVE_COINBASE_EXCHANGE_H_
