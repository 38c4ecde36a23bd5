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
#ifndef QV_07_STRATEGY_STRATEGY_TOOL_INPUT_H_
#define QV_07_STRATEGY_STRATEGY_TOOL_INPUT_H_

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
#include "06_records/asset/asset.h"
#include "06_records/chartutil/candle.h"
#include "06_records/chartutil/ticker.h"
#include "06_records/exchutil/options.h"
#include "06_records/exchutil/records.h"
#include "07_strategy/strategy/stratutil/node.h"
#include "07_strategy/strategy/stratutil/run_input.h"
#include "07_strategy/strategy/stratutil/value.h"

namespace qv::tool {

// The operations every node shares come from stratutil::RunInput; a tool
// input's SetContextData stores at "tools", the context id and the key.
class Input : public stratutil::RunInput {
 public:
  // What SetCacheData stored under the strategy, ns and key; nullopt when
  // nothing is stored (or it expired).
  virtual std::optional<stratutil::Value> CacheData(std::string_view ns, std::string_view key) = 0;
  // The newest n candles of the run's one fetch, oldest first, or the
  // fetch's error (the same error at every call; ErrNotEnoughCandles when
  // the exchange had fewer than declared). n lies between 0 and the count
  // the tools declared. The view stays valid for the whole run.
  virtual Result<std::span<const chartutil::Candle>> Candles(int64_t n) = 0;
  // The live run's start (UTC), or the opening time of a back-test frame's
  // newest candle.
  virtual Time ExecTime() const = 0;
  // Stores value under the strategy, ns and key with the cache's default
  // lifetime.
  virtual void SetCacheData(std::string_view ns, std::string_view key, stratutil::Value value) = 0;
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

using stratutil::SetterOf;

// 424 "not enough candles": the market has fewer candles than the run's
// tools need (a young listing, a short history). The runner's fetch and the
// tools fail with it; it is a routine refusal that a report shows as it is,
// not a fault for crash reporting.
extern const qv::Error ErrNotEnoughCandles;

}  // namespace qv::tool

#endif  // QV_07_STRATEGY_STRATEGY_TOOL_INPUT_H_
