/*
 * Forwards what the nodes ask to the run's exchange, the tool-data cache or the context tree. The
 * shared base owns ctx_, which Publish replaces with each stored value, so later reads and
 * exchange calls carry the newer context. A tool input is used in a fixed order: SetCandleCount
 * sizes the request, Init fetches with it, and Candles then cuts views from the window that Init
 * or SetFrame left. An outcome input is built from the tool input's context once the tools have
 * run.
 */
#include "07_strategy/strategy/run_inputs.h"

#include <utility>

#include "07_strategy/exchproxy/validators.h"
#include "07_strategy/strategy/stratutil/context_data.h"

namespace qv::strategy {

// The 3 in the reservation is the three separators: "s1", "latchBTC_USDT" and "until" take 2 + 13
// + 5 + 3 = 23 bytes, so the key is built in one allocation.
std::string CacheKey(std::string_view strategy_id, std::string_view ns, std::string_view name) {
  std::string key;
  key.reserve(strategy_id.size() + ns.size() + name.size() + 3);
  key.append(strategy_id).push_back(kCacheKeySeparator);
  key.append(ns).push_back(kCacheKeySeparator);
  key.append(name).push_back(kCacheKeySeparator);
  return key;
}

// The new tree has to be in place before the symbol is added; the other way round the fresh tree
// would hide the symbol.
qv::Context RunContext(const qv::Context& ctx, const asset::Symbol& symbol) {
  return stratutil::AddToContext(stratutil::NewContextData(ctx), "symbol", symbol.String());
}

// ---- RunInputBase ----

template <class Base>
Result<exchutil::AccountInfo> RunInputBase<Base>::AccountInfo() {
  return in_.Exchange->AccountInfo(ctx_);
}

template <class Base>
Result<exchutil::Position> RunInputBase<Base>::PositionOf(const asset::Asset& asset) {
  // Each call asks for all positions anew. A failed fetch returns before the lookup, so it can't
  // pass for an asset that is not held.
  Result<exchutil::Positions> positions = in_.Exchange->Positions(ctx_);
  if (!positions) return Fail(positions.error());
  auto it = positions->find(asset);
  if (it == positions->end()) return exchutil::Position{};
  return it->second;
}

template <class Base>
Result<exchutil::Position> RunInputBase<Base>::BasePosition() {
  return PositionOf(in_.Symbol.Base());
}

template <class Base>
Result<exchutil::Position> RunInputBase<Base>::QuotePosition() {
  return PositionOf(in_.Symbol.Quote());
}

template <class Base>
std::optional<stratutil::Value> RunInputBase<Base>::ContextData(std::string_view path) const {
  return stratutil::FromContext(ctx_, path);
}

template <class Base>
Result<std::vector<exchutil::Order>> RunInputBase<Base>::Orders(
    const exchutil::OrderOptions& options) {
  // The caller's options are const, so the symbol is replaced in a copy; limit, side and status go
  // through as given.
  exchutil::OrderOptions o = options;
  o.Symbol = in_.Symbol;
  return in_.Exchange->Orders(ctx_, o);
}

template <class Base>
Result<std::shared_ptr<telegram::Telegram>> RunInputBase<Base>::Telegram() {
  if (in_.Scout == nullptr) return Fail(scout::ErrTelegramNotConfigured);
  return in_.Scout->Telegram();
}

template <class Base>
Result<chartutil::Ticker> RunInputBase<Base>::Ticker() {
  Result<exchutil::TickerMap> tickers =
      in_.Exchange->Tickers(ctx_, std::span<const asset::Symbol>(&in_.Symbol, 1));
  if (!tickers) return Fail(tickers.error());
  auto it = tickers->find(in_.Symbol);
  // Zeros would look like a real quote to a condition or an order placer.
  if (it == tickers->end()) return Fail(exchproxy::ErrInvalidFetchedTickers);
  return it->second;
}

template <class Base>
void RunInputBase<Base>::Publish(std::string_view root, const stratutil::ContextID& id,
                                 std::string_view key, stratutil::Value value) {
  // assign drops the previous path but keeps the buffer. Root "tools", id "rsi1" and key "value"
  // give "tools.rsi1.value"; an empty id leaves an empty segment, as in "tools..permit".
  path_.assign(root).push_back('.');
  path_.append(id.String()).push_back('.');
  path_.append(key);
  ctx_ = stratutil::AddToContext(ctx_, path_, std::move(value));
}

// The members are defined in this source file, so each base in use must be instantiated here;
// another base without its own line would fail to link.
template class RunInputBase<tool::Input>;
template class RunInputBase<outcome::Input>;

// ---- ToolInput ----

ToolInput::ToolInput(qv::Context ctx, std::string strategy_id, strategy::Input in, Time exec_time,
                     exchutil::CandleOptions request)
    : RunInputBase(std::move(ctx), std::move(in)),
      strategy_id_(std::move(strategy_id)),
      exec_time_(exec_time),
      request_(std::move(request)) {
  request_.Symbol = in_.Symbol;
}

std::optional<stratutil::Value> ToolInput::CacheData(std::string_view ns, std::string_view key) {
  if (in_.Cache == nullptr) return std::nullopt;
  ToolDataCache::ItemPtr item = in_.Cache->Get(CacheKey(strategy_id_, ns, key));
  if (item == nullptr) return std::nullopt;
  return item->Value();
}

void ToolInput::SetCacheData(std::string_view ns, std::string_view key, stratutil::Value value) {
  if (in_.Cache == nullptr) return;
  in_.Cache->Set(CacheKey(strategy_id_, ns, key), std::move(value), Duration::zero());
}

Result<std::span<const chartutil::Candle>> ToolInput::Candles(int64_t n) {
  // Tested before the count, because a failed fetch also empties the window and would otherwise be
  // reported as too few candles.
  if (fetch_error_) return Fail(fetch_error_);
  if (n < 0 || static_cast<uint64_t>(n) > window_.size()) return Fail(tool::ErrNotEnoughCandles);
  // With 200 candles and n = 5 the view starts at index 195. It borrows the list's memory, so it
  // must not outlive that list.
  return window_.subspan(window_.size() - static_cast<std::size_t>(n));
}

void ToolInput::SetContextData(const stratutil::ContextID& id, std::string_view key,
                               stratutil::Value value) {
  Publish("tools", id, key, std::move(value));
}

std::string ToolInput::UniqueID(std::string_view text) const {
  return std::string(text) + in_.Symbol.String();
}

void ToolInput::SetCandleCount(int64_t n) {
  if (n > request_.Limit) request_.Limit = n;
}

qv::Error ToolInput::Init() {
  if (request_.Limit <= 0) request_.Limit = 1;
  Result<std::vector<chartutil::Candle>> got = in_.Exchange->Candles(ctx_, request_);
  if (!got) {
    // List and window are dropped together, so no view of an earlier list stays behind the error.
    fetched_ = nullptr;
    window_ = {};
    fetch_error_ = got.error();
    return fetch_error_;
  }
  fetched_ = std::make_shared<const std::vector<chartutil::Candle>>(*std::move(got));
  window_ = std::span<const chartutil::Candle>(*fetched_);
  fetch_error_ = {};
  return {};
}

// The window is taken unchecked and its candles must outlive its use. A fetch error, the cache and
// the context data all carry over from frame to frame.
void ToolInput::SetFrame(std::span<const chartutil::Candle> window, Time exec_time) {
  window_ = window;
  exec_time_ = exec_time;
}

// ---- OutcomeInput ----

OutcomeInput::OutcomeInput(qv::Context ctx, strategy::Input in)
    : RunInputBase(std::move(ctx), std::move(in)) {}

qv::Error OutcomeInput::CancelOrder(const exchutil::CancelOptions& options) {
  // Starts from fresh options and takes only the ID from the caller, where PlaceOrder copies
  // everything and replaces the symbol.
  exchutil::CancelOptions o;
  o.Symbol = in_.Symbol;
  o.ID = options.ID;
  return in_.Exchange->CancelOrder(ctx_, o);
}

Result<exchutil::Order> OutcomeInput::PlaceOrder(const exchutil::PlaceOrderOptions& options) {
  exchutil::PlaceOrderOptions o = options;
  o.Symbol = in_.Symbol;
  return in_.Exchange->PlaceOrder(ctx_, o);
}

void OutcomeInput::SetContextData(const stratutil::ContextID& id, std::string_view key,
                                  stratutil::Value value) {
  Publish("outcomes", id, key, std::move(value));
}

}  // namespace qv::strategy
