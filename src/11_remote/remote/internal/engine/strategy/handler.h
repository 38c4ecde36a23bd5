// The back-test endpoint: one strategy run over past candles of the active
// exchange, without trading.
//
// The strategy is decoded from the body and never bound; the run gets a
// scout hub without Telegram (424 to any tool asking), a fresh tool-data
// cache and, for a caller who may write engine configurations, the shared
// HTTP client. Anyone else's run gets a client that refuses every request,
// so reading configurations never lets a user make the engine call out to
// an address of their choosing (web-hook tools do not call in a back-test
// today; this keeps it so). "frames" is bounded by kMaxFrames. A failed
// candle fetch is answered with the fetch's error (its status) instead of a
// report.
//
// Thread safety: every method may be called from any request task.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_

#include <cstdint>
#include <memory>

#include "03_log/logutil/logger.h"
#include "05_http/httpclient/client.h"
#include "05_http/httpserver/request.h"
#include "10_exchange/exchange/interfaces.h"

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
  Handler(logutil::Logger log, std::shared_ptr<exchange::Activer> exchanges,
          std::shared_ptr<httpclient::Client> client);

  void BacktestStrategy(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  logutil::Logger log_;
  std::shared_ptr<exchange::Activer> exchanges_;
  std::shared_ptr<httpclient::Client> client_;
  std::shared_ptr<httpclient::Client> refusing_client_;
};

}  // namespace qv::remote::strategies

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_
