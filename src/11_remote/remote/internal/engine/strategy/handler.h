// The back-test endpoint: one strategy run over past candles of the active
// exchange, without trading.
//
// The strategy is decoded from the body and never bound; the run gets a
// scout hub without Telegram (424 to any tool asking), a fresh tool-data
// cache and, for a caller who may write engine configurations, the shared
// HTTP client. Anyone else's run gets a client that refuses every request,
// so reading configurations never lets a user make the engine call out to
// an address of their choosing (web-hook tools do not call in a back-test
// today; this keeps it so).
//
// What one back-test may take is bounded whoever asks, each bound refused
// with a 400 before the work it guards: "frames" by kMaxFrames, the candles
// (frames plus what the tools look back) by kMaxBacktestCandles before the
// fetch, the tool reports (tools times frames) by kMaxBacktestReports after
// the first frame, and the answer's text by kMaxBacktestBytes. At most
// kMaxBacktests run at once; one more is answered 429. Together they keep a
// back-test within some hundred MiB however it is written. A failed
// candle fetch is answered with the fetch's error (its status) instead of a
// report.
//
// Thread safety: every method may be called from any request task.
#ifndef QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_
#define QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "03_log/logutil/logger.h"
#include "05_http/httpclient/client.h"
#include "05_http/httpserver/request.h"
#include "10_exchange/exchange/interfaces.h"

namespace qv::remote::strategies {

// The most frames one back-test may ask for.
inline constexpr uint64_t kMaxFrames = 10000;
// The most candles one back-test fetches.
inline constexpr uint64_t kMaxBacktestCandles = 50000;
// The most tool reports of all frames of one back-test (about 130 bytes
// each in the answer).
inline constexpr uint64_t kMaxBacktestReports = 200000;
// The longest answer of one back-test.
inline constexpr std::size_t kMaxBacktestBytes = 64u << 20;
// How many back-tests may run at once.
inline constexpr int kMaxBacktests = 2;

extern const Error ErrInvalidEndTime;              // 400 "invalid end time"
extern const Error ErrInvalidFrameCount;           // 400 "invalid frame count"
extern const Error ErrExchangeConfigNotActivated;  // 403 "exchange config not activated"
extern const Error ErrTooManyBacktests;            // 429 "too many back-tests running"
// 400 "back-test report too large", with {"max_bytes": kMaxBacktestBytes}.
extern const Error ErrBacktestTooLarge;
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
  std::atomic<int> running_{0};
};

}  // namespace qv::remote::strategies

#endif  // QV_11_REMOTE_REMOTE_INTERNAL_ENGINE_STRATEGY_HANDLER_H_
