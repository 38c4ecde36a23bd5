/*
 * Answers the tools' requests from public fields a test fills in, and records what the tools asked
 * for. FakeInput serves a run: PrepareExec raises candle_count through SetCandleCount, and Candles
 * then refuses more than that. FakeBindInput serves binding and gathers subscriptions and
 * clean-ups without acting on them.
 */
#include "07_strategy/strategy/tool/tooltest/fake_input.h"

#include <utility>

#include "02_util/errutil/status_error.h"
#include "07_strategy/strategy/stratutil/context_data.h"

namespace qv::tooltest {

FakeInput::FakeInput(asset::Symbol s, qv::Context ctx)
    : FakeRunInput(std::move(s), std::move(ctx), "tools") {}

std::vector<std::string> FakeInput::PublishedKeys(std::string_view context_id) const {
  // The closing dot keeps id "a" from matching "tools.ab.permit". For id "t", "tools.t.error"
  // gives "error".
  const std::string prefix = "tools." + std::string(context_id) + ".";
  std::vector<std::string> keys;
  for (const auto& [path, value] : published) {
    if (path.starts_with(prefix)) keys.push_back(path.substr(prefix.size()));
  }
  return keys;
}

std::optional<stratutil::Value> FakeInput::CacheData(std::string_view ns, std::string_view key) {
  // Must be joined exactly as in SetCacheData, or stored values are not found. A changed
  // strategy_id hides the earlier entries.
  auto it = cache.find(strategy_id + std::string(ns) + std::string(key));
  if (it == cache.end()) return std::nullopt;
  return it->second;
}

void FakeInput::SetCacheData(std::string_view ns, std::string_view key, stratutil::Value value) {
  cache[strategy_id + std::string(ns) + std::string(key)] = std::move(value);
}

// Counts the call even when it fails. With 5 candles and candle_count 30, n = 3 skips 5 - 3 = 2
// and gives the last three, while n = 7 fails. The span points into candles, so it must not
// outlive a change to that vector.
Result<std::span<const chartutil::Candle>> FakeInput::Candles(int64_t n) {
  ++candle_calls;
  if (candles_error) return Fail(candles_error);
  if (n < 0 || n > candle_count || n > static_cast<int64_t>(candles.size())) {
    return Fail(tool::ErrNotEnoughCandles);
  }
  std::span<const chartutil::Candle> all(candles);
  return all.subspan(all.size() - static_cast<std::size_t>(n));
}

Result<std::vector<exchutil::Order>> FakeInput::Orders(const exchutil::OrderOptions& options) {
  ++order_calls;
  exchutil::OrderOptions o = options;
  // Overrides whatever symbol the tool asked for. The options are recorded before the error check,
  // so a failing request can be inspected too.
  o.Symbol = symbol;
  last_order_options = o;
  if (orders_error) return Fail(orders_error);
  return orders;
}

std::string FakeInput::UniqueID(std::string_view text) const {
  return std::string(text) + symbol.String();
}

void FakeInput::SetCandleCount(int64_t n) {
  // Keeps the maximum, so the order in which tools declare their needs does not matter; zero
  // changes nothing.
  if (n > candle_count) candle_count = n;
}

FakeBindInput::FakeBindInput(asset::Symbol s, qv::Context ctx) : symbol(std::move(s)) {
  // Reads the member, because the parameter s has already been moved from.
  ctx_ = stratutil::AddToContext(ctx, "symbol", symbol.String());
}

void FakeBindInput::CollectWaste(std::vector<stratutil::CleanUp> cleanups) {
  for (auto& c : cleanups) waste.push_back(std::move(c));
}

std::optional<stratutil::Value> FakeBindInput::ContextData(std::string_view path) const {
  return stratutil::FromContext(ctx_, path);
}

Result<std::shared_ptr<telegram::Telegram>> FakeBindInput::Telegram() {
  if (!telegram) return Fail(ErrTelegramNotConfigured);
  return telegram;
}

std::string FakeBindInput::UniqueID(std::string_view text) const {
  return std::string(text) + symbol.String();
}

void FakeBindInput::Subscribe(std::string kind) {
  // Two calls with "candle" count as 2 here but leave one entry in the set.
  ++subscribe_calls;
  subscriptions.insert(std::move(kind));
}

std::vector<chartutil::Candle> Closes(const std::vector<Decimal>& closes, Time end) {
  std::vector<chartutil::Candle> out;
  out.reserve(closes.size());
  const int64_t n = static_cast<int64_t>(closes.size());
  for (int64_t i = 0; i < n; ++i) {
    chartutil::Candle c;
    // With three closes the offsets from end are -2, -1 and 0 minutes, so the last candle opens
    // exactly at end.
    c.OpenedAt = end.Add(-(n - 1 - i) * kMinute);
    c.Open = c.High = c.Low = c.Close = closes[static_cast<std::size_t>(i)];
    c.Volume = Decimal::FromInt(1);
    out.push_back(c);
  }
  return out;
}

std::vector<chartutil::Candle> Closes(std::initializer_list<int64_t> closes, Time end) {
  std::vector<Decimal> values;
  for (int64_t c : closes) values.push_back(Decimal::FromInt(c));
  return Closes(values, end);
}

}  // namespace qv::tooltest
