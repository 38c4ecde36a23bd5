// What a tool may use during one strategy run. The strategy runner
// implements both interfaces with one object per run (or per back-test
// frame); tests use tooltest::FakeInput.
//
// Tools reach market and account data only through the Input, and each
// other only through the run's context data: a tool publishes its report
// values (SetContextData) before the next tool starts. A tool record is
// shared by every symbol's task at once, so everything a run changes lives
// in its Input.
//
// Order of calls in a run: PrepareExec of every tool (each declares its
// candle need with SetCandleCount), one candle fetch by the runner, then
// Exec (live) or ExecHistorical (back-test frame) of every tool.
//
// Thread safety: an Input belongs to the one task that runs its strategy.
#ifndef QV_INTERNAL_ENGINE_STRATEGY_TOOL_INPUT_H_
#define QV_INTERNAL_ENGINE_STRATEGY_TOOL_INPUT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "internal/engine/strategy/stratutil/node.h"
#include "internal/engine/strategy/stratutil/value.h"
#include "internal/exchange/chartutil/candle.h"
#include "internal/exchange/chartutil/ticker.h"
#include "internal/exchange/exchutil/options.h"
#include "internal/exchange/exchutil/records.h"
#include "pkg/asset/asset.h"

namespace qv::httpclient {
class Client;
}
namespace qv::telegram {
class Telegram;
}

namespace qv::tool {

class Input {
 public:
  virtual ~Input() = default;

  // The active exchange's account data, asked anew at each call.
  virtual Result<exchutil::AccountInfo> AccountInfo() = 0;
  // The position of the symbol's base asset (quantity 0 for an asset the
  // exchange does not list), asked anew at each call.
  virtual Result<exchutil::Position> BasePosition() = 0;
  // What SetCacheData stored under the strategy, ns and key; nullopt when
  // nothing is stored (or it expired).
  virtual std::optional<stratutil::Value> CacheData(std::string_view ns, std::string_view key) = 0;
  // The newest n candles of the run's one fetch, oldest first, or the
  // fetch's error (the same error at every call; ErrNotEnoughCandles when
  // the exchange had fewer than declared). n lies between 0 and the count
  // the tools declared. The view stays valid for the whole run.
  virtual Result<std::span<const chartutil::Candle>> Candles(int64_t n) = 0;
  // The run's context: cancellation, deadline and the context-data tree.
  virtual qv::Context Context() const = 0;
  // FromContext of the run's current context.
  virtual std::optional<stratutil::Value> ContextData(std::string_view path) const = 0;
  // The live run's start (UTC), or the opening time of a back-test frame's
  // newest candle.
  virtual Time ExecTime() const = 0;
  // The process's shared HTTP client.
  virtual std::shared_ptr<httpclient::Client> HTTPClient() const = 0;
  // The exchange's orders of the run's symbol (the options' own symbol is
  // ignored), in the order given.
  virtual Result<std::vector<exchutil::Order>> Orders(const exchutil::OrderOptions& options) = 0;
  // As BasePosition, for the symbol's quote asset.
  virtual Result<exchutil::Position> QuotePosition() = 0;
  // Stores value under the strategy, ns and key with the cache's default
  // lifetime.
  virtual void SetCacheData(std::string_view ns, std::string_view key, stratutil::Value value) = 0;
  // Stores value at "tools", the context id and the key joined by ".".
  virtual void SetContextData(const stratutil::ContextID& id, std::string_view key,
                              stratutil::Value value) = 0;
  virtual asset::Symbol Symbol() const = 0;
  // The active configuration's Telegram client, or 424 "telegram is not
  // configured".
  virtual Result<std::shared_ptr<telegram::Telegram>> Telegram() = 0;
  // The symbol's ticker, asked anew at each call.
  virtual Result<chartutil::Ticker> Ticker() = 0;
  // text followed by the symbol's code ("x" on ETH/BTC: "xETH_BTC").
  virtual std::string UniqueID(std::string_view text) const = 0;
};

// The run's candle need (the same object as the run's Input).
class InputState {
 public:
  virtual ~InputState() = default;
  // Raises the run's candle count to n when n is larger.
  virtual void SetCandleCount(int64_t n) = 0;
};

// A setter that publishes into in's context data (SetContextData).
stratutil::ContextSetter SetterOf(Input& in);

// 424 "not enough candles": the market has fewer candles than the run's
// tools need (a young listing, a short history). The runner's fetch and the
// tools fail with it; it is a routine refusal that a report shows as it is,
// not a fault for crash reporting.
extern const qv::Error ErrNotEnoughCandles;

}  // namespace qv::tool

#endif  // QV_INTERNAL_ENGINE_STRATEGY_TOOL_INPUT_H_
