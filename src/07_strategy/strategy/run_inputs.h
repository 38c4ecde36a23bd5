// The inputs of one strategy run: ToolInput serves the tools (and collects
// their candle need before the run), OutcomeInput serves the outcomes and
// adds order placing and cancelling.
//
// Both ask the Input's exchange with their current context (so the run's
// deadline bounds every call), always for the run's symbol whatever symbol
// the options name, and hand failures back as they are: nothing is retried
// or logged here. Both keep the run's context data, the tree the nodes
// publish into ("tools.<context id>.<key>" for tools,
// "outcomes.<context id>.<key>" for outcomes); the outcome input starts
// from the context the tools left, so outcomes read what tools published.
//
// The candles: Init fetches once, with the request the tools sized through
// SetCandleCount (a count of 0 asks for 1 candle). Candles(n) answers the
// newest n candles of the current window (the whole list in a live run,
// one frame in a back-test), or the fetch error; a count outside the
// window fails with tool::ErrNotEnoughCandles rather than reading outside
// the list.
//
// A ticker reply without the run's symbol is exchproxy::ErrInvalidFetchedTickers,
// never a ticker of zeros. Positions of assets the exchange does not list
// read as quantity 0.
//
// Thread safety: an input belongs to the one task that runs its strategy.
#ifndef QV_07_STRATEGY_STRATEGY_RUN_INPUTS_H_
#define QV_07_STRATEGY_STRATEGY_RUN_INPUTS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "01_vocab/base/context.h"
#include "01_vocab/base/error.h"
#include "01_vocab/base/time.h"
#include "07_strategy/strategy/input.h"
#include "07_strategy/strategy/outcome/input.h"
#include "07_strategy/strategy/report.h"
#include "07_strategy/strategy/tool/input.h"

namespace qv::strategy {

// The tool-data cache key of a node's entry: the strategy id, the node's
// namespace and the name, each followed by kCacheKeySeparator, a control
// character that ids, symbol codes and the kinds' names never hold, so two
// different triples never share a key.
inline constexpr char kCacheKeySeparator = '\x1f';
std::string CacheKey(std::string_view strategy_id, std::string_view ns, std::string_view name);

// The operations every node input shares (stratutil::RunInput).
template <class Base>
class RunInputBase : public Base {
 public:
  Result<exchutil::AccountInfo> AccountInfo() override;
  Result<exchutil::Position> BasePosition() override;
  qv::Context Context() const override { return ctx_; }
  std::optional<stratutil::Value> ContextData(std::string_view path) const override;
  std::shared_ptr<httpclient::Client> HTTPClient() const override { return in_.Client; }
  Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions& options) override;
  Result<exchutil::Position> QuotePosition() override;
  asset::Symbol Symbol() const override { return in_.Symbol; }
  Result<std::shared_ptr<telegram::Telegram>> Telegram() override;
  Result<chartutil::Ticker> Ticker() override;

  const strategy::Input& input() const { return in_; }

 protected:
  RunInputBase(qv::Context ctx, strategy::Input in) : ctx_(std::move(ctx)), in_(std::move(in)) {}

  // Stores value at root, the context id and key, joined by ".".
  void Publish(std::string_view root, const stratutil::ContextID& id, std::string_view key,
               stratutil::Value value);

  qv::Context ctx_;
  strategy::Input in_;

 private:
  std::string path_;  // Publish's buffer, kept to spare an allocation per value
  Result<exchutil::Position> PositionOf(const asset::Asset& asset);
};

class ToolInput final : public RunInputBase<tool::Input>, public tool::InputState {
 public:
  // ctx should carry the run's context data (with "symbol"); request is the
  // candle request the tools will size (its symbol and interval, end time
  // and exact-count flag).
  ToolInput(qv::Context ctx, std::string strategy_id, strategy::Input in, Time exec_time,
            exchutil::CandleOptions request);

  // ---- tool::Input ----
  std::optional<stratutil::Value> CacheData(std::string_view ns, std::string_view key) override;
  Result<std::span<const chartutil::Candle>> Candles(int64_t n) override;
  Time ExecTime() const override { return exec_time_; }
  void SetCacheData(std::string_view ns, std::string_view key, stratutil::Value value) override;
  void SetContextData(const stratutil::ContextID& id, std::string_view key,
                      stratutil::Value value) override;
  std::string UniqueID(std::string_view text) const override;

  // ---- tool::InputState ----
  void SetCandleCount(int64_t n) override;

  // The request as the tools sized it.
  const exchutil::CandleOptions& Request() const { return request_; }
  // Sets the request's count (the back-test asks for more than one window).
  void SetRequestLimit(int64_t n) { request_.Limit = n; }
  // Fetches the candles once (a count of 0 becomes 1) and keeps the list,
  // which becomes the window, or the error; returns the error.
  qv::Error Init();
  // The fetched list; null before Init and after a failed fetch.
  const CandleList& Fetched() const { return fetched_; }
  // A back-test frame: the window (a view of the fetched list) and the
  // frame's execution time.
  void SetFrame(std::span<const chartutil::Candle> window, Time exec_time);

 private:
  std::string strategy_id_;
  Time exec_time_;
  exchutil::CandleOptions request_;
  CandleList fetched_;
  qv::Error fetch_error_;
  std::span<const chartutil::Candle> window_;
};

class OutcomeInput final : public RunInputBase<outcome::Input> {
 public:
  // ctx: the context as the tools left it.
  OutcomeInput(qv::Context ctx, strategy::Input in);

  qv::Error CancelOrder(const exchutil::CancelOptions& options) override;
  Result<exchutil::Order> PlaceOrder(const exchutil::PlaceOrderOptions& options) override;
  void SetContextData(const stratutil::ContextID& id, std::string_view key,
                      stratutil::Value value) override;
};

// The run's context: a child of ctx with a new context-data tree holding
// "symbol" (the symbol's "_" code).
qv::Context RunContext(const qv::Context& ctx, const asset::Symbol& symbol);

}  // namespace qv::strategy

#endif  // QV_07_STRATEGY_STRATEGY_RUN_INPUTS_H_
