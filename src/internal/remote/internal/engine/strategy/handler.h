// The back-test endpoint: one strategy run over past candles of the active
// exchange, without trading.
//
// The run gets a scout hub without Telegram (424 to any tool asking) and,
// for a caller who may write engine configurations, the shared HTTP client;
// anyone else's run gets a client that refuses every request, so reading
// configurations does not let a user make the engine call out to any
// address. "frames" is bounded by kMaxFrames.
//
// Thread safety: every method may be called from any request task.
#ifndef QV_INTERNAL_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_
#define QV_INTERNAL_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_

#include <cstdint>
#include <memory>

#include "http/httpclient/client.h"
#include "http/httpserver/server.h"
#include "internal/remote/exchange_manager.h"
#include "internal/remote/strategy_runner.h"
#include "util/logutil/logger.h"

namespace qv::remote::strategies {

// The most frames one back-test may ask for.
inline constexpr uint64_t kMaxFrames = 10000;

extern const Error ErrInvalidEndTime;              // 400 "invalid end time"
extern const Error ErrInvalidFrameCount;           // 400 "invalid frame count"
extern const Error ErrExchangeConfigNotActivated;  // 403 "exchange config not activated"
// 403 "web hooks need the engine-configs-write permission": what a refused
// web-hook call of a back-test reports.
extern const Error ErrWebHooksNotPermitted;

class Handler {
 public:
  Handler(logutil::Logger log, std::shared_ptr<ExchangeActivator> exchanges,
          std::shared_ptr<StrategyRunner> runner, std::shared_ptr<httpclient::Client> client);

  void BacktestStrategy(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  logutil::Logger log_;
  std::shared_ptr<ExchangeActivator> exchanges_;
  std::shared_ptr<StrategyRunner> runner_;
  std::shared_ptr<httpclient::Client> client_;
  std::shared_ptr<httpclient::Client> refusing_client_;
};

}  // namespace qv::remote::strategies

#endif  // QV_INTERNAL_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_
