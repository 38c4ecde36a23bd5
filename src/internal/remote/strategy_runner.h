// What the remote access server needs of the strategy runner: decoding one
// strategy from its configuration form, validating it and back-testing it.
//
// The engine assembly hands the server a thin adapter over the strategy
// record (its JSON reader, Validate and ExecHistorical).
//
// Thread safety: a decoded strategy is used by the one request that decoded
// it; StrategyRunner takes calls from many request tasks at once.
#ifndef QV_INTERNAL_REMOTE_STRATEGY_RUNNER_H_
#define QV_INTERNAL_REMOTE_STRATEGY_RUNNER_H_

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/httpclient/client.h"
#include "internal/exchange/exchutil/adapter.h"
#include "internal/scout/hub.h"
#include "pkg/asset/asset.h"

namespace qv::remote {

// The input of one back-test. The run makes its own empty tool-data cache.
struct BacktestInput {
  asset::Symbol Symbol;
  std::shared_ptr<exchutil::Adapter> Exchange;  // the active exchange
  std::shared_ptr<scout::Accessor> Scout;       // without Telegram: 424 to any tool asking
  // What the strategy's web-hook tools call through; it refuses every
  // request when the caller may not run web hooks.
  std::shared_ptr<httpclient::Client> Client;
};

class BacktestStrategy {
 public:
  virtual ~BacktestStrategy() = default;
  // The strategy's validation errors (a validation error map where there
  // are field errors), or none.
  virtual Error Validate() const = 0;
  // Runs the tools over frames frames ending at end and returns the
  // back-test report's JSON form ("started_at", "completed_at", "exchange",
  // "frames"). Runs no outcome; failures of tools show in their reports.
  virtual Result<nlohmann::ordered_json> ExecHistorical(const Context& ctx, const BacktestInput& in,
                                                        const Time& end, uint64_t frames) = 0;
};

class StrategyRunner {
 public:
  virtual ~StrategyRunner() = default;
  // Reads one strategy in its configuration form; a failure is answered
  // 400 "invalid JSON body".
  virtual Result<std::shared_ptr<BacktestStrategy>> DecodeStrategy(const nlohmann::json& j) = 0;
};

}  // namespace qv::remote

#endif  // QV_INTERNAL_REMOTE_STRATEGY_RUNNER_H_
